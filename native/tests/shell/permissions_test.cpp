/*
 * Checks how the shell resolves a capability (local or remote pages, the windows it covers and
 * "plugin:permission" names) against its catalogue into permission tables, and how check_access
 * and check_url_scope answer from those tables. tables() resolves the program's own capability;
 * parameterised suites keep it in a function-local static, built once for all their rows. Other
 * tests resolve small capabilities of their own for denials, remote patterns, unknown names and
 * the catalogue's allow/deny pairs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/permissions.h"

namespace shell {
namespace {

// The capability the program grants its pages (kept here as data so that the shell's tests do not
// depend on the program).
Capability program_capability() {
  // Positional fields as the tests use them: local pages, an empty address pattern, the two
  // windows, an empty fourth field, then the names to resolve.
  return Capability{true,
                    "",
                    {"main", "overlay"},
                    {},
                    {"core:default", "core:window:allow-show", "core:window:allow-hide", "core:window:allow-set-focus",
                     "core:window:allow-start-dragging", "global-shortcut:allow-register",
                     "global-shortcut:allow-unregister-all", "dialog:allow-open", "opener:default", "updater:default",
                     "process:allow-restart"}};
}

PermissionTables tables() {
  auto resolved = resolve_permissions(program_capability(), shell_catalogue());
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in a function returning void;
  // on failure empty tables come back and the calling test fails on its own checks instead of
  // throwing from value().
  EXPECT_TRUE(resolved.has_value()) << resolved.error();
  return resolved.value_or(PermissionTables{});
}

TEST(Permissions, ResolveIntoOneLocalGrantPerKeyForBothWindows) {
  PermissionTables t = tables();
  // The sum of the per-group counts checked in the next test: 8+1+4+2+5+22+2+8+1+1+12+4+4+32 =
  // 106.
  ASSERT_EQ(t.grants.size(), 106u);
  // Keys are ordered as text, so the app group comes first and the window group last.
  EXPECT_EQ(t.grants.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(t.grants.rbegin()->first, "plugin:window|title");
  // Local pages (a default context: no address pattern), both windows, no scope. The context is
  // built as a whole: built from its two fields, GCC 12 at -O3 takes the empty pattern for a
  // string that may be destroyed uninitialised, and fails the Release build.
  const PermissionGrant expected{ExecutionContext{}, {"main", "overlay"}, {}, std::nullopt};
  ASSERT_EQ(expected.context.kind, ExecutionContext::Kind::Local);
  for (const auto& [key, grants] : t.grants) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0], expected) << key;
  }
  // Nothing is denied, as only allow and default names are listed, and no command carries a scope
  // of its own.
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const ScopeLists& opener = t.global_scopes.at("opener");
  EXPECT_EQ(nlohmann::json(opener.allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(Permissions, GrantCountsPerGroup) {
  PermissionTables t = tables();
  std::map<std::string, int> per_plugin;
  // For "plugin:window|title", 7 skips "plugin:" and the bar sits at 13, so substr(7, 6) gives
  // "window".
  for (const auto& [key, grants] : t.grants) per_plugin[key.substr(7, key.find('|') - 7)]++;
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"dialog", 1}, {"event", 4}, {"global-shortcut", 2},
                                                    {"image", 5}, {"menu", 22}, {"opener", 2}, {"path", 8},
                                                    {"process", 1}, {"resources", 1}, {"tray", 12}, {"updater", 4},
                                                    {"webview", 4}, {"window", 32}}));
}

struct AccessCase {
  const char* key;
  const char* window;
  bool local;
  bool allowed;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.key << " from " << c.window << (c.local ? "" : " (foreign)"); }

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, DecidesByKeyWindowAndOrigin) {
  static const PermissionTables t = tables();
  const AccessCase& c = GetParam();
  // A local caller gets a page under a custom localhost scheme, a foreign one a web address; the
  // window name fills both remaining fields.
  Caller caller{c.local, c.local ? "tamberlync://localhost/index.html" : "https://example.com/", c.window, c.window};
  auto result = check_access(t, c.key, caller);
  EXPECT_EQ(result.has_value(), c.allowed);
  if (!c.allowed) {
    EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
  }
}

// Allowed rows follow from granted names, with dashes for underscores: allow-start-dragging gives
// start_dragging. internal_toggle_maximize is allowed though no listed name mentions it, so one of
// the default sets brings it. Refused rows cover ungranted commands of granted groups, altered
// keys, a foreign page and window names the grants do not list, even when they differ only by
// case.
INSTANTIATE_TEST_SUITE_P(
    Table, Access,
    ::testing::Values(
        AccessCase{"plugin:dialog|open", "main", true, true}, AccessCase{"plugin:dialog|open", "overlay", true, true},
        AccessCase{"plugin:window|show", "overlay", true, true}, AccessCase{"plugin:window|hide", "main", true, true},
        AccessCase{"plugin:window|set_focus", "overlay", true, true},
        AccessCase{"plugin:window|start_dragging", "overlay", true, true},
        AccessCase{"plugin:window|internal_toggle_maximize", "overlay", true, true},
        AccessCase{"plugin:event|listen", "main", true, true}, AccessCase{"plugin:event|emit", "overlay", true, true},
        AccessCase{"plugin:global-shortcut|register", "main", true, true},
        AccessCase{"plugin:global-shortcut|unregister_all", "main", true, true},
        AccessCase{"plugin:opener|open_url", "main", true, true},
        AccessCase{"plugin:updater|check", "main", true, true},
        AccessCase{"plugin:updater|download_and_install", "main", true, true},
        AccessCase{"plugin:process|restart", "main", true, true},
        // Refused: not granted.
        AccessCase{"plugin:dialog|save", "main", true, false}, AccessCase{"plugin:dialog|message", "main", true, false},
        AccessCase{"plugin:process|exit", "overlay", true, false},
        AccessCase{"plugin:opener|open_path", "main", true, false},
        AccessCase{"plugin:global-shortcut|unregister", "main", true, false},
        AccessCase{"plugin:global-shortcut|is_registered", "main", true, false},
        AccessCase{"plugin:window|close", "main", true, false},
        AccessCase{"plugin:window|set_size", "overlay", true, false},
        AccessCase{"plugin:window|set_position", "main", true, false},
        AccessCase{"plugin:nothing|here", "main", true, false}, AccessCase{"", "main", true, false},
        // Keys are exact text.
        AccessCase{"plugin:Dialog|open", "main", true, false}, AccessCase{"plugin:dialog|open ", "main", true, false},
        // Refused: a page of another origin, or a window the grants do not name.
        AccessCase{"plugin:dialog|open", "main", false, false},
        AccessCase{"plugin:event|listen", "overlay", false, false},
        AccessCase{"plugin:dialog|open", "settings", true, false},
        AccessCase{"plugin:dialog|open", "Main", true, false}));

struct UrlCase {
  const char* url;
  bool allowed;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class OpenerScope : public ::testing::TestWithParam<UrlCase> {};

TEST_P(OpenerScope, AllowsOnlyMailTelAndWebAddresses) {
  static const PermissionTables t = tables();
  auto result = check_url_scope(t, "opener", GetParam().url);
  EXPECT_EQ(result.has_value(), GetParam().allowed);
  if (!GetParam().allowed) {
    EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + GetParam().url);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenerScope,
                         ::testing::Values(UrlCase{"https://vb-audio.com/Cable/", true},
                                           UrlCase{"https://example.com/a/b?c=d#e", true},
                                           UrlCase{"http://example.com", true}, UrlCase{"mailto:a@example.com", true},
                                           UrlCase{"tel:+491234", true}, UrlCase{"file:///etc/passwd", false},
                                           UrlCase{"HTTPS://example.com", false}, UrlCase{"javascript:alert(1)", false},
                                           UrlCase{" https://example.com", false}, UrlCase{"https:/x", false},
                                           UrlCase{"", false}));

TEST(Permissions, DenialOverridesAGrantAndDenyListOverridesScope) {
  // allow-open and deny-open name the same command; it is refused, so a denial outranks a grant
  // listed before it.
  Capability capability{true, "", {"main"}, {}, {"dialog:allow-open", "dialog:deny-open"}};
  auto t = resolve_permissions(capability, shell_catalogue());
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_FALSE(check_access(*t, "plugin:dialog|open", {true, "", "main", "main"}).has_value());

  PermissionTables scoped = tables();
  scoped.global_scopes["opener"].deny.push_back({{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(check_url_scope(scoped, "opener", "https://blocked.example/x").has_value());
  EXPECT_TRUE(check_url_scope(scoped, "opener", "https://open.example/x").has_value());
}

TEST(Permissions, RemoteGrantMatchesOnlyItsAddresses) {
  Capability capability{false, "https://app.example/*", {"main"}, {}, {"dialog:allow-open"}};
  auto t = resolve_permissions(capability, shell_catalogue());
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(check_access(*t, "plugin:dialog|open", {false, "https://app.example/page", "main", "main"}).has_value());
  EXPECT_FALSE(check_access(*t, "plugin:dialog|open", {false, "https://evil.example/", "main", "main"}).has_value());
  // A local page is refused even in the granted window, as the only grant is for remote addresses.
  EXPECT_FALSE(check_access(*t, "plugin:dialog|open", {true, "tamberlync://localhost/", "main", "main"}).has_value());
}

TEST(Permissions, UnknownNamesAreErrors) {
  // The third name has no ':' and is reported whole as an unknown permission, not as an unknown
  // plugin.
  EXPECT_EQ(resolve_permissions({true, "", {"main"}, {}, {"dialog:allow-fly"}}, shell_catalogue()).error(),
            "unknown permission dialog:allow-fly");
  EXPECT_EQ(resolve_permissions({true, "", {"main"}, {}, {"camera:default"}}, shell_catalogue()).error(),
            "unknown plugin camera");
  EXPECT_EQ(resolve_permissions({true, "", {"main"}, {}, {"dialog"}}, shell_catalogue()).error(),
            "unknown permission dialog");
}

TEST(Permissions, CatalogueHasAllowAndDenyForEveryCommand) {
  for (const auto& [name, manifest] : shell_catalogue()) {
    for (const std::string& command : manifest.commands) {
      std::string dashed = command;
      // For example, command "set_focus" needs both "allow-set-focus" and "deny-set-focus".
      std::ranges::replace(dashed, '_', '-');
      EXPECT_TRUE(manifest.permissions.contains("allow-" + dashed)) << name << " " << command;
      EXPECT_TRUE(manifest.permissions.contains("deny-" + dashed)) << name << " " << command;
    }
  }
  EXPECT_EQ(shell_catalogue().at("dialog").permissions.at("allow-confirm").allow, std::vector<std::string>{"message"});
}

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};
void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.pattern << " ~ " << c.text; }
class Glob : public ::testing::TestWithParam<GlobCase> {};
TEST_P(Glob, MatchesTheWholeText) {
  EXPECT_EQ(glob_match(GetParam().pattern, GetParam().text), GetParam().matches)
      << GetParam().pattern << " ~ " << GetParam().text;
}
// "*b*b*" needs two b's and "abxx" has one; "a**" matches "a" with both stars empty; "a*c" fails
// on "abbbcd" because text remains after the last c.
INSTANTIATE_TEST_SUITE_P(Table, Glob,
                         ::testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "main2", false},
                                           GlobCase{"main", "mai", false}, GlobCase{"*", "", true},
                                           GlobCase{"a*c", "abbbc", true}, GlobCase{"a*c", "abbbcd", false},
                                           GlobCase{"https://*", "https://x/y/z", true},
                                           GlobCase{"*b*b*", "abxxbx", true}, GlobCase{"*b*b*", "abxx", false},
                                           GlobCase{"a**", "a", true}));

}  // namespace
}  // namespace shell
