/*
 * Turns a capability's permission references into lookup tables and answers access questions
 * against them. resolve_permissions builds one grant from the capability's origin and label
 * patterns, and then the Resolver expands each reference. A reference may name a set, which
 * expands member by member and may recurse, or a permission, which records that grant under each
 * command key it allows or denies. check_access and check_url_scope then only read the finished
 * tables. glob_match does every label and URL match.
 */
#include "shell/permissions.h"

#include <algorithm>
#include "shell/text.h"

namespace shell {
namespace {

constexpr std::string_view kCorePrefix = "core:";

// "core:window" becomes "window" and "dialog" stays as it is; only one leading "core:" is
// stripped.
std::string plugin_of(std::string_view manifest) {
  if (manifest.starts_with(kCorePrefix)) manifest.remove_prefix(kCorePrefix.size());
  return std::string(manifest);
}

// "dialog:allow-open" -> {"dialog", "allow-open"}; the manifest part may itself hold ':'.
std::pair<std::string, std::string> split_reference(std::string_view reference) {
  // rfind splits at the last colon, so "core:window:allow-show" gives {"core:window",
  // "allow-show"}. Text with no colon gives an empty identifier, which resolve_permissions
  // rejects.
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(reference), {}};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Every permission reached from one capability shares the same grant template and differs only in
// the scope reference that apply may add.
struct Resolver {
  const Catalogue& catalogue;
  PermissionGrant grant;
  PermissionTables tables;

  // Two sets can reach the same permission, so a linear scan keeps each grant list free of equal
  // entries.
  static void add_once(std::vector<PermissionGrant>& list, const PermissionGrant& grant) {
    if (std::ranges::find(list, grant) == list.end()) list.push_back(grant);
  }

  // A set is looked up before a permission, so an identifier that names both expands as the set.
  // The depth limit also ends cycles, such as a set that contains itself. The first failing member
  // ends the whole expansion.
  std::expected<void, std::string> expand(const std::string& manifest_name, const std::string& identifier,
                                          int depth) {
    if (depth > 16) return std::unexpected(shell::format("permission sets nest too deep at {}:{}", manifest_name, identifier));
    auto manifest = catalogue.find(manifest_name);
    if (manifest == catalogue.end()) return std::unexpected(shell::format("unknown plugin {}", manifest_name));
    if (auto set = manifest->second.sets.find(identifier); set != manifest->second.sets.end()) {
      for (const std::string& member : set->second) {
        // A member is local to its manifest unless it names another one.
        auto [other, id] = member.find(':') == std::string::npos ? std::pair{manifest_name, member}
                                                                 : split_reference(member);
        if (auto done = expand(other, id, depth + 1); !done) return done;
      }
      return {};
    }
    auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end())
      return std::unexpected(shell::format("unknown permission {}:{}", manifest_name, identifier));
    apply(manifest_name, permission->second);
    return {};
  }

  // A permission with no allowed or denied commands adds only plugin-wide scope. Its values are
  // appended without checking for duplicates.
  void apply(const std::string& manifest_name, const Permission& permission) {
    const std::string plugin = plugin_of(manifest_name);
    if (permission.allow.empty() && permission.deny.empty()) {
      // Scope values that belong to no command bound every command of the plugin.
      if (!permission.scope.empty()) {
        auto& lists = tables.global_scopes[plugin];
        lists.allow.insert(lists.allow.end(), permission.scope.begin(), permission.scope.end());
      }
      return;
    }
    // A per-command scope is stored under "MANIFEST:IDENTIFIER", and the grant carries that key.
    // Assigning the key again replaces the earlier values.
    PermissionGrant this_grant = grant;
    if (!permission.scope.empty()) {
      std::string reference = manifest_name + ":" + permission.identifier;
      tables.command_scopes[reference].allow = permission.scope;
      this_grant.scope = reference;
    }
    // For plugin "window" and command "show", the key is "plugin:window|show".
    for (const std::string& command : permission.allow)
      add_once(tables.grants["plugin:" + plugin + "|" + command], this_grant);
    for (const std::string& command : permission.deny)
      add_once(tables.denied["plugin:" + plugin + "|" + command], this_grant);
  }
};

bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, label); });
}

bool grant_matches(const PermissionGrant& grant, const Caller& caller) {
  // A Local grant matches only callers of the program's own origin, and a Remote grant matches
  // only other callers whose URL fits the pattern. After that, a webview or window pattern must
  // match, and empty pattern lists match nothing.
  bool origin = grant.context.kind == ExecutionContext::Kind::Local
                    ? caller.local_origin
                    : !caller.local_origin && glob_match(grant.context.url_pattern, caller.url);
  if (!origin) return false;
  return label_matches(grant.webviews, caller.webview) || label_matches(grant.windows, caller.window);
}

bool any_matches(const std::map<std::string, std::vector<PermissionGrant>>& table, std::string_view key,
                 const Caller& caller) {
  auto entry = table.find(std::string(key));
  if (entry == table.end()) return false;
  return std::ranges::any_of(entry->second, [&](const PermissionGrant& g) { return grant_matches(g, caller); });
}

// Only object values with a string "url" member take part, and any other value is skipped.
bool url_in(const std::vector<nlohmann::json>& values, std::string_view url) {
  return std::ranges::any_of(values, [&](const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto pattern = value.find("url");
    return pattern != value.end() && pattern->is_string() && glob_match(pattern->get_ref<const std::string&>(), url);
  });
}

}  // namespace

std::expected<PermissionTables, std::string> resolve_permissions(const Capability& capability,
                                                                 const Catalogue& catalogue) {
  Resolver resolver{catalogue, {}, {}};
  resolver.grant.context.kind = capability.local ? ExecutionContext::Kind::Local : ExecutionContext::Kind::Remote;
  if (!capability.local) resolver.grant.context.url_pattern = capability.remote_url_pattern;
  resolver.grant.windows = capability.windows;
  resolver.grant.webviews = capability.webviews;

  // References are expanded in order, and the first error discards everything resolved so far.
  for (const std::string& reference : capability.permissions) {
    auto [manifest, identifier] = split_reference(reference);
    if (identifier.empty()) return std::unexpected(shell::format("unknown permission {}", reference));
    if (auto done = resolver.expand(manifest, identifier, 0); !done) return std::unexpected(done.error());
  }
  return std::move(resolver.tables);
}

std::expected<void, std::string> check_access(const PermissionTables& tables, std::string_view key,
                                              const Caller& caller) {
  // A matching denial wins over any grant, and a key with no grant entry is refused.
  if (any_matches(tables.denied, key, caller) || !any_matches(tables.grants, key, caller))
    return std::unexpected(shell::format("Command {} not allowed by ACL", key));
  return {};
}

// With pattern "a*c" and text "abbc", the star first matches nothing. Comparing 'c' with 'b' then
// fails, so the star takes one more character each time until 'c' meets 'c'. Trailing stars match
// the empty rest, and an empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one back-tracking point: linear in practice, never exponential.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check_url_scope(const PermissionTables& tables, std::string_view plugin,
                                                 std::string_view url) {
  // A plugin with no global scope entry allows no URL at all.
  auto scope = tables.global_scopes.find(std::string(plugin));
  bool allowed = scope != tables.global_scopes.end() && url_in(scope->second.allow, url) &&
                 !url_in(scope->second.deny, url);
  if (!allowed) return std::unexpected(shell::format("Not allowed to open url {}", url));
  return {};
}

}  // namespace shell
