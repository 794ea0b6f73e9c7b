#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

// Where a grant lets a command be called from.
struct ExecutionContext {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::string url_pattern;  // Remote only: the page's address must match it

  bool operator==(const ExecutionContext&) const = default;
};

// One permission to run one shell command.
struct PermissionGrant {
  ExecutionContext context;
  std::vector<std::string> windows;   // window label patterns
  std::vector<std::string> webviews;  // webview label patterns
  std::optional<std::string> scope;   // key into the per-command scope table

  bool operator==(const PermissionGrant&) const = default;
};

// Scope values a plugin applies to its commands' arguments.
struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// The tables the command bridge consults on every shell command. Maps are ordered by key bytes.
struct PermissionTables {
  std::map<std::string, std::vector<PermissionGrant>> grants;   // command key -> grants
  std::map<std::string, std::vector<PermissionGrant>> denied;   // command key -> refusals
  std::map<std::string, ScopeLists> command_scopes;             // scope reference -> values
  std::map<std::string, ScopeLists> global_scopes;              // plugin name -> values
};

// --- The catalogue: what the shell and its plugins offer, and the permissions over it ------------

struct Permission {
  std::string identifier;             // "allow-show"
  std::vector<std::string> allow;     // commands it allows
  std::vector<std::string> deny;      // commands it denies
  std::vector<nlohmann::json> scope;  // scope values, if any
};

struct Manifest {
  std::vector<std::string> commands;
  std::map<std::string, Permission> permissions;                // by identifier
  std::map<std::string, std::vector<std::string>> sets;         // "default" -> members
};

// Manifest name ("core:window", "dialog", ...) -> manifest.
using Catalogue = std::map<std::string, Manifest>;

// The shell's own catalogue: the core command groups and the plugins' commands.
const Catalogue& shell_catalogue();

// A program's grant of permissions to its pages.
struct Capability {
  bool local = true;                  // pages of the program's own origin
  std::string remote_url_pattern;     // when not local
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // "MANIFEST:IDENTIFIER" ("core:window:allow-show", "dialog:allow-open") or "MANIFEST:default";
  // "core:default" stands for the default sets of every "core:" manifest.
  std::vector<std::string> permissions;
};

// Resolves a capability over a catalogue into the tables. An unknown manifest or permission is an
// error naming it.
std::expected<PermissionTables, std::string> resolve_permissions(const Capability& capability,
                                                                 const Catalogue& catalogue);

// --- The tests the bridge and the plugins apply ---------------------------------------------------

// Who is calling: the origin of the page and the labels of its window and webview.
struct Caller {
  bool local_origin = false;  // the page is of the program's own origin
  std::string url;            // the page's address
  std::string window;
  std::string webview;
};

// Whether `key` ("plugin:NAME|COMMAND") may run for `caller`: refused with
// "Command KEY not allowed by ACL" when a denial matches or no grant does.
std::expected<void, std::string> check_access(const PermissionTables& tables, std::string_view key,
                                              const Caller& caller);

// A whole-text match where "*" stands for any run of characters ("/" included). Case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's test of a URL against the "opener" entry of the global scope: allowed when an allow
// pattern matches and no deny pattern does; else "Not allowed to open url URL".
std::expected<void, std::string> check_url_scope(const PermissionTables& tables, std::string_view plugin,
                                                 std::string_view url);

}  // namespace shell
