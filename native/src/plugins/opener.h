#pragma once

// Opening URLs in the desktop's default handler (the browser for web addresses, the mail program
// for mailto:), bounded by a scope of allowed and denied URL patterns.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins {

// A pattern matches the whole URL, case-sensitively; "*" matches any run of characters ("/"
// included), every other character only itself.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // From the scope's JSON lists, whose entries are objects {"url": PATTERN}.
  static std::expected<UrlScope, std::string> from_json(const nlohmann::json& allow, const nlohmann::json& deny);

  // At least one allow pattern matches and no deny pattern does.
  bool allows(std::string_view url) const;
};

// Refuses a URL outside the scope with "Not allowed to open url " + the URL and opens nothing;
// otherwise hands it to the desktop's default handler for its scheme. A failure to launch reads
// "cannot open URL: " + the desktop's own message.
std::expected<void, std::string> open_url(std::string_view url, const UrlScope& scope);

}  // namespace shell::plugins
