/*
 * Builds a URL scope from JSON allow and deny lists, and opens a URL through GIO only when that
 * scope admits it. open_url asks UrlScope::allows, which tests each pattern with
 * url_pattern_matches.
 */
#include "plugins/opener.h"

#include "shell/permissions.h"

#include <gio/gio.h>

#include <algorithm>

namespace shell::plugins {

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // The same whole-text wildcard match as the shell's access test, so a scope means one thing.
  return shell::glob_match(pattern, url);
}

std::expected<UrlScope, std::string> UrlScope::from_json(const nlohmann::json& allow, const nlohmann::json& deny) {
  UrlScope scope;
  const auto read = [](const nlohmann::json& list, std::vector<std::string>& into) -> std::expected<void, std::string> {
    // A missing or null list reads as empty, so an empty allow list admits no URL at all: any_of
    // over nothing is false.
    if (list.is_null()) return {};
    if (!list.is_array()) return std::unexpected("the URL scope is not a list");
    for (const auto& entry : list) {
      const auto url = entry.is_object() ? entry.find("url") : entry.end();
      if (!entry.is_object() || url == entry.end() || !url->is_string()) {
        return std::unexpected("an entry of the URL scope is not {\"url\": PATTERN}: " + entry.dump());
      }
      into.push_back(url->get<std::string>());
    }
    return {};
  };
  if (auto ok = read(allow, scope.allow); !ok) return std::unexpected(ok.error());
  if (auto ok = read(deny, scope.deny); !ok) return std::unexpected(ok.error());
  return scope;
}

bool UrlScope::allows(std::string_view url) const {
  const auto matches = [&](const std::string& pattern) { return url_pattern_matches(pattern, url); };
  // Deny wins: a URL that matches both an allow and a deny pattern is refused.
  return std::ranges::any_of(allow, matches) && std::ranges::none_of(deny, matches);
}

std::expected<void, std::string> open_url(std::string_view url, const UrlScope& scope) {
  if (!scope.allows(url)) return std::unexpected("Not allowed to open url " + std::string(url));
  // The view is copied into a std::string to get the NUL-terminated text that GIO takes.
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = "cannot open " + text + ": " + (error != nullptr ? error->message : "no program handles it");
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace shell::plugins
