#include "online/search.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

#include "fatal.h"
#include "online/sites.h"

namespace tamberlync::online {

namespace {

bool ascii_alnum(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Compiled on first use; the function-local static makes concurrent first callers share one
// initialisation. RE2 objects are safe to match from many threads at once.
const RE2& search_pattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    // Pages are valid UTF-8 by the time they are scanned and every delimiter is ASCII, so bytes
    // give the same spans as characters, and the byte automaton is smaller and faster.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2(re2::StringPiece(SEARCH_PATTERN.data(), SEARCH_PATTERN.size()), options);
  }();
  ensure(pattern.ok(), "search pattern does not compile");
  return pattern;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  std::size_t found = text.find(from);
  if (found == std::string::npos) return;
  out.reserve(text.size());
  while (found != std::string::npos) {
    out.append(text, start, found - start);
    out.append(to);
    start = found + from.size();
    found = text.find(from, start);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string query_words(std::string_view query) {
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), static_cast<int32_t>(query.size())));
  lowered.toLower(icu::Locale::getRoot());
  std::string words;
  bool in_piece = false;
  for (int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
    const UChar32 c = lowered.char32At(i);
    if (!ascii_alnum(c)) {
      in_piece = false;
      continue;
    }
    if (!in_piece && !words.empty()) words += '-';
    in_piece = true;
    words += static_cast<char>(c);
  }
  return words;
}

std::string unescape_name(std::string_view label) {
  std::string name(label);
  replace_all(name, "&quot;", "\"");
  replace_all(name, "&#039;", "'");
  replace_all(name, "&#39;", "'");
  replace_all(name, "&lt;", "<");
  replace_all(name, "&gt;", ">");
  replace_all(name, "&amp;", "&");
  return name;
}

std::vector<SearchHit> scrape_hits(std::string_view page) {
  const RE2& pattern = search_pattern();
  std::vector<SearchHit> hits;
  const re2::StringPiece text(page.data(), page.size());
  re2::StringPiece whole;
  // Every match starts with this literal, so skipping to it first saves the automaton the plain
  // stretches of markup between links.
  constexpr std::string_view lead = R"(href="/sound/)";
  static_assert(SEARCH_PATTERN.starts_with(lead));
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = page.find(lead, pos);
    if (start == std::string_view::npos) break;
    // A link that matches where its literal stands, the usual case, costs one anchored pass. Where
    // it does not, one unanchored search finds the next match in a single pass: retrying the later
    // literal places one by one would rescan the rest of the tag for each of them, which is
    // quadratic on a page of link starts with no label and no ">". Asking only for the overall
    // span keeps RE2 on its DFA.
    if (!pattern.Match(text, start, text.size(), RE2::ANCHOR_START, &whole, 1) &&
        !pattern.Match(text, start, text.size(), RE2::UNANCHORED, &whole, 1)) {
      break;
    }
    const std::string_view match(whole.data(), whole.size());
    // The groups follow from the span: the slug runs from the lead to the first quote (its
    // class holds no quote), and the label, which holds no quote either, runs from the last
    // quote before the closing one to the closing one.
    const std::size_t slug_end = match.find('"', lead.size());
    const std::size_t label_start = match.rfind('"', match.size() - 2) + 1;
    hits.push_back(SearchHit{unescape_name(match.substr(label_start, match.size() - 1 - label_start)),
                             std::string(match.substr(lead.size(), slug_end - lead.size()))});
    // Matches are never empty, so this always moves forward; the next match starts after this one.
    pos = static_cast<std::size_t>(whole.data() - page.data()) + match.size();
  }
  return hits;
}

std::expected<std::vector<SearchHit>, std::string> search_site(std::string_view query, std::uint32_t page,
                                                               std::string_view search_base,
                                                               const HttpOptions& options) {
  const std::string words = query_words(query);
  if (words.empty()) return std::vector<SearchHit>{};
  // The query part is glued to the path as the site expects: no "?" and nothing escaped.
  std::string address(search_base);
  address += words;
  address += "&page=";
  address += std::to_string(page);
  auto response = http_get(address, options);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = read_body_text(std::move(*response));
  if (!body) return std::unexpected(std::move(body.error()));
  return scrape_hits(*body);
}

std::expected<std::vector<SearchHit>, std::string> search_site(std::string_view query, std::uint32_t page) {
  return search_site(query, page, SEARCH_BASE);
}

}  // namespace tamberlync::online
