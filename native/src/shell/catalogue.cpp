// The shell's permission catalogue: every command group of the shell core and every plugin, with
// one "allow-" and one "deny-" permission per command and each group's default set.

#include <algorithm>
#include <initializer_list>

#include "shell/permissions.h"

namespace shell {
namespace {

// Builds, once per process, the catalogue the grant checks read. Each group key maps to a manifest
// with its commands in sorted order, one allow- and one deny- permission per command, and a
// "default" set. The manifest helper makes the permissions and the allowing helper makes
// default-set names in the same dashed form, so a set written with allowing names permissions that
// exist. Some groups add permissions by hand after the helper runs: dialog's ask and confirm, and
// opener's URL patterns. The "core" entry has no commands of its own and only gathers the core
// groups' default sets.
std::string dashed(std::string_view command) {
  std::string name(command);
  std::ranges::replace(name, '_', '-');
  return name;
}

Manifest manifest(std::initializer_list<std::string_view> commands, std::vector<std::string> default_set) {
  Manifest m;
  for (std::string_view command : commands) {
    m.commands.emplace_back(command);
    // Permission names swap underscores for dashes, but the command inside keeps its own name:
    // "set_app_theme" gives "allow-set-app-theme", which allows "set_app_theme". A command listed
    // twice yields the same keys, so the map keeps one entry while the command list holds it
    // twice.
    std::string allow = "allow-" + dashed(command), deny = "deny-" + dashed(command);
    m.permissions[allow] = Permission{allow, {std::string(command)}, {}, {}};
    m.permissions[deny] = Permission{deny, {}, {std::string(command)}, {}};
  }
  // Sorting makes the command list independent of the order the literals are written in.
  std::ranges::sort(m.commands);
  // The set's members are stored as given; any name that is not an allow-/deny- of a listed
  // command has to be added to the permissions separately.
  m.sets["default"] = std::move(default_set);
  return m;
}

// Default set of "allow-" permissions for the listed commands.
std::vector<std::string> allowing(std::initializer_list<std::string_view> commands) {
  // Must spell names exactly as manifest does, or the default set names nothing.
  std::vector<std::string> members;
  for (std::string_view command : commands) members.push_back("allow-" + dashed(command));
  return members;
}

Catalogue build_catalogue() {
  Catalogue c;

  // Only the first eight commands, all reads of the program's identity and listener registration,
  // are in the default set; showing, hiding, theming, data stores, the dock and the name must be
  // granted one by one.
  c["core:app"] = manifest(
      {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
       "toolkit_version", "version", "app_show", "app_hide", "default_window_icon", "set_app_theme",
       "fetch_data_store_identifiers", "remove_data_store", "set_dock_visibility", "set_app_name"},
      allowing({"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "toolkit_version", "version"}));

  // Events need all four commands to work, so the default set grants the whole group.
  c["core:event"] = manifest({"emit", "emit_to", "listen", "unlisten"}, allowing({"emit", "emit_to", "listen", "unlisten"}));

  c["core:image"] = manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                             allowing({"from_bytes", "from_path", "new", "rgba", "size"}));

// One macro feeds both the command list and the default set, so the two cannot drift apart when a
// command is added.
#define MENU_COMMANDS                                                                                              \
  "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",      \
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",                    \
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", \
      "text"
  c["core:menu"] = manifest({MENU_COMMANDS}, allowing({MENU_COMMANDS}));
#undef MENU_COMMANDS

#define PATH_COMMANDS "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"
  c["core:path"] = manifest({PATH_COMMANDS}, allowing({PATH_COMMANDS}));
#undef PATH_COMMANDS

  // Closing a resource is the group's only command, and the default set allows it.
  c["core:resources"] = manifest({"close"}, allowing({"close"}));

#define TRAY_COMMANDS                                                                                      \
  "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",      \
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"
  c["core:tray"] = manifest({TRAY_COMMANDS}, allowing({TRAY_COMMANDS}));
#undef TRAY_COMMANDS

  // Only the four reads are in the default set; creating, moving, resizing, printing and clearing
  // browsing data must be granted one by one.
  c["core:webview"] = manifest(
      {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size", "create_webview",
       "create_webview_window", "set_webview_size", "set_webview_position", "set_webview_focus",
       "set_webview_zoom", "set_webview_background_color", "webview_close", "webview_hide", "webview_show",
       "reparent", "print", "clear_all_browsing_data", "set_webview_auto_resize"},
      allowing({"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));

  // The window group's default set lets pages read a window's state and toggle maximizing from a
  // drag region; everything that changes a window has to be named one by one.
#define WINDOW_QUERIES                                                                                          \
  "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",                \
      "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",           \
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",         \
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",     \
      "scale_factor", "scene_identifier", "theme", "title"
  c["core:window"] = manifest(
      {WINDOW_QUERIES, "internal_toggle_maximize", "show", "hide", "set_focus", "start_dragging", "close",
       "destroy", "center", "create", "minimize", "maximize", "unmaximize", "unminimize", "toggle_maximize",
       "set_position", "set_size", "set_min_size", "set_max_size", "set_decorations", "set_shadow",
       "set_title", "set_resizable", "set_always_on_top", "set_always_on_bottom", "set_fullscreen",
       "set_skip_taskbar", "set_focusable", "set_icon", "set_cursor_icon", "set_cursor_position",
       "set_cursor_visible", "set_cursor_grab", "set_ignore_cursor_events", "set_enabled",
       "request_user_attention", "set_content_protected", "set_maximizable", "set_minimizable",
       "set_closable", "set_visible_on_all_workspaces", "set_progress_bar", "set_badge_count",
       "start_resize_dragging", "set_theme", "set_background_color"},
      allowing({WINDOW_QUERIES, "internal_toggle_maximize"}));
#undef WINDOW_QUERIES

  // Set members here are "group:set" names, not permissions: the default set pulls in the default
  // set of each of the nine core groups.
  c["core"] = Manifest{{}, {}, {{"default",
                                 {"core:path:default", "core:event:default", "core:window:default",
                                  "core:webview:default", "core:app:default", "core:image:default",
                                  "core:resources:default", "core:menu:default", "core:tray:default"}}}};

  // The default set is written out by hand, so its order differs from the command list's.
  Manifest dialog = manifest({"open", "save", "message"}, {"allow-message", "allow-save", "allow-open"});
  // Asking and confirming are message boxes with other buttons.
  dialog.permissions["allow-ask"] = Permission{"allow-ask", {"message"}, {}, {}};
  // "deny-ask", "deny-confirm" and "deny-message" all name the same "message" command, so any one
  // of them denies all three kinds of box.
  dialog.permissions["deny-ask"] = Permission{"deny-ask", {}, {"message"}, {}};
  dialog.permissions["allow-confirm"] = Permission{"allow-confirm", {"message"}, {}, {}};
  dialog.permissions["deny-confirm"] = Permission{"deny-confirm", {}, {"message"}, {}};
  c["dialog"] = std::move(dialog);

  // An empty default set: every shortcut command has to be granted by name.
  c["global-shortcut"] = manifest({"is_registered", "register", "register_all", "unregister", "unregister_all"}, {});

  Manifest opener = manifest({"open_url", "open_path", "reveal_item_in_dir"},
                             {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // This permission allows and denies no command; it carries four URL patterns, and sits in the
  // default set beside allow-open-url.
  opener.permissions["allow-default-urls"] =
      Permission{"allow-default-urls",
                 {},
                 {},
                 {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}};
  c["opener"] = std::move(opener);

  c["process"] = manifest({"exit", "restart"}, {"allow-exit", "allow-restart"});

  c["updater"] = manifest({"check", "download", "install", "download_and_install"},
                          {"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
  return c;
}

}  // namespace

const Catalogue& shell_catalogue() {
  // A function-local static is built on the first call, once even when threads race, and the same
  // object is returned after that.
  static const Catalogue catalogue = build_catalogue();
  return catalogue;
}

}  // namespace shell
