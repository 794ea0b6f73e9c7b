// Sound search: query words, the result-page address, scraping and label unescaping, against a
// local stand-in of the library site.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local_server.h"
#include "online/search.h"

namespace tamberlync::online {

// Prints a hit through its JSON conversion, so a failed comparison shows both name and slug.
void PrintTo(const SearchHit& hit, std::ostream* out) { *out << nlohmann::json(hit).dump(); }

namespace {

using testing::LibraryServer;
using testing::ProxyEnvironment;

TEST(QueryWords, LowerCasedRunsOfAsciiLettersAndDigitsJoinedWithHyphens) {
  struct Case {
    std::string query;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"    ", ""},
      {"!!!", ""},
      {"\xC3\x84\xC3\x96\xC3\x9C", ""},                // ÄÖÜ
      {"  BIG--bass__Drop  ", "big-bass-drop"},
      {"C3PO", "c3po"},
      {"Air Horn!", "air-horn"},
      {"Stra\xC3\x9F" "e", "stra-e"},                  // the sharp s splits the word
      {"\xC4\xB0", "i"},                               // U+0130 lower-cases to i + combining dot
      {"\xE2\x84\xAA", "k"},                           // the Kelvin sign lower-cases to k
      {"x\xE2\x84\xAAy", "xky"},
      {"\xCE\xA3\xCE\x91\xCE\xA3 wow", "wow"},         // Greek, final sigma and all
      {"caf\xC3\xA9 au lait", "caf-au-lait"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", ""},                // full-width letters are not ASCII
      {"a\tb\nc", "a-b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_words(c.query), c.words) << c.query;
}

// Exactly six entities are decoded. "&lt;&amp;gt;" gives "<&gt;", so &amp; is decoded after &lt;
// and &gt; and its output is not decoded again. &#x27;, &nbsp; and &apos; are left as written.
TEST(UnescapeName, SixPassesInOrderEachEntityResolvedOnce) {
  struct Case {
    std::string label;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&amp;lt;", "&lt;"},
      {"&amp;amp;", "&amp;"},
      {"&quot;Hi&quot; &#039;a&#39; &lt;b&gt;", "\"Hi\" 'a' <b>"},
      {"&#x27; &nbsp; &apos;", "&#x27; &nbsp; &apos;"},
      {"&lt;&amp;gt;", "<&gt;"},
      {"", ""},
      {"  spaced  ", "  spaced  "},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_name(c.label), c.name) << c.label;
}

// Only some links yield hits: the label must follow a lower-case href to /sound/ in the same tag,
// and the slug must use only lower-case letters, digits and hyphens. Duplicates are kept, an empty
// label is allowed, the last of two labels wins, and a label may span lines.
TEST(ScrapeHits, MatchesInPageOrderWithTheRulesOfTheLinkPattern) {
  const std::string page =
      "<a href=\"/sound/air-horn\" class=\"x\" aria-label=\"Air Horn\">1</a>\n"
      "<a aria-label=\"Label first\" href=\"/sound/label-first\">2</a>\n"
      "<a href=\"/sound/Upper\" aria-label=\"Upper case slug\">3</a>\n"
      "<a href=\"/sound/under_score\" aria-label=\"Bad slug\">4</a>\n"
      "<a href=\"/sound/empty\" aria-label=\"\">5</a>\n"
      "<a href=\"/sound/air-horn\" aria-label=\"Air Horn\">6</a>\n"
      "<a href=\"/sound/multi\"\n   data-x=\"1\"\n   aria-label=\"Across\nlines\">7</a>\n"
      "<a href=\"/sound/two-labels\" aria-label=\"first\" aria-label=\"last\">8</a>\n"
      "<a href=\"/sound/ended\">9</a><b aria-label=\"elsewhere\">\n"
      "<a href=\"/sound/tom\" aria-label=\"Tom &amp; Jerry &amp;lt;3\">10</a>\n"
      "<a href=\"/sounds/plural\" aria-label=\"plural path\">11</a>\n"
      "<a HREF=\"/sound/shouting\" aria-label=\"upper-case attribute\">12</a>\n"
      "<a href=\"/sound/9-\" aria-label=\"caf\xC3\xA9\">13</a>";
  // Links 2, 3, 4, 9, 11 and 12 drop out: label first, upper-case slug, underscore, tag already
  // ended, plural path, HREF.
  const std::vector<SearchHit> expected = {
      {"Air Horn", "air-horn"},
      {"", "empty"},
      {"Air Horn", "air-horn"},
      {"Across\nlines", "multi"},
      {"last", "two-labels"},
      {"Tom & Jerry &lt;3", "tom"},
      {"caf\xC3\xA9", "9-"},
  };
  EXPECT_EQ(scrape_hits(page), expected);
  EXPECT_TRUE(scrape_hits("no links here").empty());
}

// `piece` repeated up to `size` bytes, then `tail`.
std::string repeated(std::string_view piece, std::size_t size, std::string_view tail = "") {
  std::string page;
  page.reserve(size + tail.size());
  while (page.size() + piece.size() <= size) page += piece;
  page += tail;
  return page;
}

// Each shape is built at 1 MiB and at BODY_LIMIT, so inputs that make a match scan far ahead are
// tried at the largest page a search accepts.
TEST(ScrapeHits, CraftedPagesUpToTheBodyLimitGiveTheirHits) {
  struct Case {
    const char* shape;
    std::string_view piece;
    std::string_view tail;
    std::vector<SearchHit> hits;
  };
  const std::vector<Case> cases = {
      // Link starts with no label and no ">" to end their tag: nothing matches.
      {"no label, no end of tag", R"(href="/sound/a" )", "", {}},
      // The same before one real link: the gap runs from the first link start to the only label.
      {"one label at the end", R"(href="/sound/a" )", R"(<a href="/sound/end" aria-label="End">)", {{"End", "a"}}},
      // Labels that are never closed: each runs to the next link's quote, and the last usable one wins.
      {"labels never closed", R"(href="/sound/a" aria-label=")", "", {{"href=", "a"}}},
      // Slugs that never end.
      {"slug never closed", R"(href="/sound/aaaaaaaa)", "", {}},
  };
  for (const std::size_t size : {std::size_t{1} << 20, BODY_LIMIT}) {
    for (const Case& c : cases) {
      EXPECT_EQ(scrape_hits(repeated(c.piece, size, c.tail)), c.hits) << c.shape << ", " << size << " bytes";
    }
  }
}

// The matches as RE2 finds them one after another, each search resuming where the previous match ended.
std::vector<SearchHit> reference_hits(std::string_view page) {
  // Latin1 makes RE2 match bytes rather than UTF-8 characters, so any byte sequence can be
  // searched.
  const RE2 pattern(re2::StringPiece(SEARCH_PATTERN.data(), SEARCH_PATTERN.size()), RE2::Latin1);
  re2::StringPiece rest(page.data(), page.size());
  std::string slug;
  std::string label;
  std::vector<SearchHit> hits;
  while (RE2::FindAndConsume(&rest, pattern, &slug, &label)) hits.push_back({unescape_name(label), slug});
  return hits;
}

TEST(ScrapeHits, SameHitsAsAPlainSearchOnMixedMarkup) {
  // Pages stitched from the pieces that decide a match, in random order.
  const std::vector<std::string> pieces = {
      R"(<a href="/sound/a-1")", R"(href="/sound/x")", R"(href="/sound/Bad")", R"(href="/sound/)", R"( aria-label="L")",
      R"( aria-label=")", R"( aria-label="&amp;lt;")", ">", "\"", " ", "\n", "</a>", "z9-", R"(<b aria-label="b">)"};
  // The fixed seed builds the same 3000 pages on every run, each of 0 to 60 pieces, so any failure
  // repeats.
  std::mt19937 random(16);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 60);
  for (int n = 0; n < 3000; ++n) {
    std::string page;
    for (int i = length(random); i > 0; --i) page += pieces[pick(random)];
    // ASSERT stops at the first page that differs and prints it.
    ASSERT_EQ(scrape_hits(page), reference_hits(page)) << page;
  }
}

// env is declared before server, so the proxy variables are cleared before the server starts and
// restored only after it has been stopped.
class SearchTest : public ::testing::Test {
 protected:
  std::string base() const { return server.url("/sounds/"); }
  ProxyEnvironment env;
  LibraryServer server;
};

// Queries without words return an empty success without contacting the server, so its request log
// stays empty.
TEST_F(SearchTest, QueriesWithoutWordsMakeNoRequest) {
  for (const std::string query : {"", "   ", "!!!", "\xC3\x84\xC3\x96\xC3\x9C"}) {
    const auto hits = search_site(query, 1, base());
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

// No route is set, so the server answers 404. The logged targets show that page 0 and the largest
// uint32 pass into the address unchanged.
TEST_F(SearchTest, AddressGluesWordsAndPageToTheBase) {
  for (const std::uint32_t page : {0u, 2u, 4294967295u}) {
    const auto hits = search_site("Air Horn!", page, base());
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error(), "http status: 404");
  }
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/sounds/air-horn&page=0", "/sounds/air-horn&page=2",
                                                        "/sounds/air-horn&page=4294967295"}));
}

// Here a link whose slug contains byte 0xFF is skipped, while a 0xFF byte inside a label comes
// back as "?".
TEST_F(SearchTest, ResultPageAnswersItsHitsInOrderWithDuplicates) {
  server.route("/sounds/bruh&page=1", 200, "text/html; charset=utf-8",
               "<html><body>\n"
               "<a href=\"/sound/bruh\" aria-label=\"Bruh\">x</a>\n"
               "<a href=\"/sound/bruh-2\" title=\"t\" aria-label=\"Bruh &quot;2&quot;\">x</a>\n"
               "<a href=\"/sound/bruh\" aria-label=\"Bruh\">x</a>\n"
               "<a href=\"/sound/bad\xFF\" aria-label=\"broken slug\">x</a>\n"
               "<a href=\"/sound/odd\" aria-label=\"odd \xFF byte\">x</a>\n"
               "</body></html>");
  // "BRUH" is lower-cased to the word bruh, which selects the route "/sounds/bruh&page=1".
  const auto hits = search_site("BRUH", 1, base());
  ASSERT_TRUE(hits) << hits.error();
  const std::vector<SearchHit> expected = {
      {"Bruh", "bruh"}, {"Bruh \"2\"", "bruh-2"}, {"Bruh", "bruh"}, {"odd ? byte", "odd"}};
  EXPECT_EQ(*hits, expected);
  // The answer the pages get: members in name order.
  EXPECT_EQ(nlohmann::json(*hits)[1].dump(), R"({"name":"Bruh \"2\"","slug":"bruh-2"})");
}

TEST_F(SearchTest, FailuresAndLimitsOfTheResultPage) {
  // The 302 is followed to its Location, so the hits are those of the target page.
  server.route("/sounds/moved&page=1", 302, "text/plain", "", {{"Location", "/sounds/target&page=1"}});
  server.route("/sounds/target&page=1", 200, "text/html", "<a href=\"/sound/t\" aria-label=\"T\">");
  // The same kind of byte that became "?" above fails this whole search with the UTF-8 error.
  server.route("/sounds/binary&page=1", 200, "application/octet-stream", "<a href=\"/sound/b\" aria-label=\"\xFF\">");
  server.route("/sounds/empty&page=1", 200, "text/html", "<p>nothing found</p>");
  EXPECT_EQ(search_site("moved", 1, base()), (std::vector<SearchHit>{{"T", "t"}}));
  EXPECT_EQ(search_site("binary", 1, base()), std::unexpected(std::string("io: stream did not contain valid UTF-8")));
  EXPECT_EQ(search_site("empty", 1, base()), std::vector<SearchHit>{});
  EXPECT_EQ(search_site("missing", 1, base()), std::unexpected(std::string("http status: 404")));

  // A page of exactly the limit is read and scanned; one byte more is refused.
  const std::string link = "<a href=\"/sound/end\" aria-label=\"End\">";
  // exact plus link is BODY_LIMIT bytes in total; "over" adds one space, so it is BODY_LIMIT + 1.
  const std::string exact(BODY_LIMIT - link.size(), ' ');
  server.route("/sounds/exact&page=1", 200, "text/html", exact + link);
  server.route("/sounds/over&page=1", 200, "text/html", exact + " " + link);
  EXPECT_EQ(search_site("exact", 1, base()), (std::vector<SearchHit>{{"End", "end"}}));
  EXPECT_EQ(search_site("over", 1, base()),
            std::unexpected(std::string("the response body is larger than request limit: 10485760")));
}

TEST_F(SearchTest, ConcurrentSearchesEachGetTheirOwnPage) {
  constexpr int searches = 8;
  for (int i = 0; i < searches; ++i) {
    server.route("/sounds/q" + std::to_string(i) + "&page=1", 200, "text/html",
                 "<a href=\"/sound/s" + std::to_string(i) + "\" aria-label=\"n" + std::to_string(i) + "\">");
  }
  // Sized before the threads start, so each thread writes only its own slot and the vector never
  // reallocates; all threads are joined before it is read.
  std::vector<std::expected<std::vector<SearchHit>, std::string>> answers(searches);
  std::vector<std::thread> threads;
  for (int i = 0; i < searches; ++i) {
    threads.emplace_back([&, i] { answers[i] = search_site("q" + std::to_string(i), 1, base()); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < searches; ++i) {
    EXPECT_EQ(answers[i], (std::vector<SearchHit>{{"n" + std::to_string(i), "s" + std::to_string(i)}})) << i;
  }
}

}  // namespace
}  // namespace tamberlync::online
