#pragma once

// Search on the online sound library: one result page fetched and scraped for clip links.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "online/http.h"

namespace tamberlync::online {

// One clip link found on a result page.
struct SearchHit {
  std::string name;  // the link's label with six entities resolved; may be empty
  std::string slug;  // "a"-"z", "0"-"9" and "-", exactly as the page has it
  bool operator==(const SearchHit&) const = default;
};
// {"name": ..., "slug": ...}
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SearchHit, name, slug)

// Finds one hit: group 1 is the slug, group 2 the raw label.
inline constexpr std::string_view SEARCH_PATTERN = R"re(href="/sound/([a-z0-9-]+)"[^>]*aria-label="([^"]*)")re";
static_assert(SEARCH_PATTERN.size() == 51);

// The query reduced to runs of ASCII letters and digits after full Unicode lower-casing, joined
// with "-". Empty when the query holds no such character.
std::string query_words(std::string_view query);

// Fetches SEARCH_BASE + words + "&page=" + page and answers the hits in page order, duplicates
// kept. No words: an empty list and no request. Errors are the HTTP helper's texts.
std::expected<std::vector<SearchHit>, std::string> search_site(std::string_view query, std::uint32_t page);
// The same against another site (tests, local servers).
std::expected<std::vector<SearchHit>, std::string> search_site(std::string_view query, std::uint32_t page,
                                                               std::string_view search_base,
                                                               const HttpOptions& options = {});

// Every match of SEARCH_PATTERN in a page, leftmost-first and non-overlapping.
std::vector<SearchHit> scrape_hits(std::string_view page);

// Resolves &quot; &#039; &#39; &lt; &gt; and then &amp;, each pass over the previous one's output.
std::string unescape_name(std::string_view label);

}  // namespace tamberlync::online
