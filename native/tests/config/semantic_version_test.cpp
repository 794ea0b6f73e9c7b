#include <gtest/gtest.h>

#include "config/semantic_version.h"

namespace {

using tamberlync::config::compare_precedence;
using tamberlync::config::parse_semantic_version;
using tamberlync::config::SemanticVersion;

TEST(SemanticVersion, ParsesValidVersions) {
  const struct {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  } cases[] = {
      {"0.1.3", 0, 1, 3, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_semantic_version(c.text);
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre_release, c.pre);
    EXPECT_EQ(version->build, c.build);
    EXPECT_EQ(version->to_string(), c.text);
  }
}

TEST(SemanticVersion, RefusesInvalidTextNamingIt) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
                           "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.2.-3",
                           "-1.2.3", "1.2.3-é", "18446744073709551616.0.0", "a.b.c"}) {
    SCOPED_TRACE(text);
    const auto version = parse_semantic_version(text);
    ASSERT_FALSE(version.has_value());
    EXPECT_NE(version.error().find(std::string("\"") + text + "\""), std::string::npos) << version.error();
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each one before the next.
  const char* ascending[] = {"0.1.3",       "0.1.4-rc.1",  "0.1.4",     "0.2.0",         "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",       "1.0.1",     "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    const auto a = *parse_semantic_version(ascending[i]);
    const auto b = *parse_semantic_version(ascending[i + 1]);
    EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::less);
    EXPECT_EQ(compare_precedence(b, a), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0+build.1"), *parse_semantic_version("1.0.0+build.2")),
            std::strong_ordering::equal);
}

}  // namespace
