#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.h"

namespace shell {

// An image for windows and the tray: 8-bit RGBA, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// One window as the shell creates it when the event loop is ready.
struct WindowOptions {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // path below the program's own origin
  std::optional<std::string> title;
  double width = 800;   // inner size, logical pixels
  double height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool focus = true;      // takes the keyboard focus when created
  bool focusable = true;  // can take the keyboard focus at all
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// Where the pages come from. Any thread may call `get`.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Called once on the main thread after the windows exist and before the setup hook.
  virtual void set_up() const {}
  // The file under `key` ("/" + path), or nothing.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // The media type to answer with for `key`.
  virtual std::string media_type(std::string_view key) const = 0;
};

// Everything the shell reads from the program, handed over once at build time.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user data folder
  // The pages' own origin is SCHEME://localhost/; it belongs to the stored local data, so it must
  // never change between versions.
  std::string scheme;
  std::vector<WindowOptions> windows;
  std::shared_ptr<const AssetProvider> assets;
  std::optional<Icon> default_window_icon;
  PermissionTables permissions;
};

}  // namespace shell
