#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamberlync::config {

// One window as the shell creates it. Plain data: the shell reads it, nothing here acts on it.
// Every member starts at the shell's default; the windows of the program set only what differs.
struct WindowSettings {
  std::string label = "main";        // the name by which code finds the window
  bool create = true;                // created as soon as the event loop is ready
  std::string url = "index.html";    // page, as a path into the asset table
  std::optional<std::string> title;  // none: the shell's own title
  double width = 800;                // inner size in logical pixels
  double height = 600;
  bool center = false;
  bool resizable = true;
  bool focus = true;                 // takes the keyboard focus when created
  bool focusable = true;             // can take the keyboard focus at all
  bool transparent = false;          // the page's own transparency shows the desktop
  bool visible = true;
  bool decorations = true;           // native frame and title bar
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;

  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool no_redirection_bitmap = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  // Both must stay as they are: the pages keep the user's settings in the webview's local storage,
  // which a private session would drop and which belongs to the pages' origin (its scheme).
  bool incognito = false;
  bool use_https_scheme = false;

  std::optional<double> x;  // no position: the shell's default place
  std::optional<double> y;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<std::string> user_agent;
  std::optional<std::string> theme;                        // "light" or "dark"; none follows the desktop
  std::optional<std::array<std::uint8_t, 4>> background_color;  // RGBA
  std::optional<std::string> parent;                       // label of an owner window
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> additional_browser_args;
  std::optional<bool> devtools;                            // unset: the build type decides
};

// The main window: pads, search and setup.
WindowSettings main_window_settings();

// The overlay: exists from start-up on but hidden, frameless, transparent, above other windows,
// without a taskbar button, and never takes the keyboard focus, so showing it over a game leaves
// the game focused.
WindowSettings overlay_window_settings();

}  // namespace tamberlync::config
