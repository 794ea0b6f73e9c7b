#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/asset_table.h"
#include "config/default_icon.h"
#include "config/semantic_version.h"
#include "config/updater_settings.h"
#include "config/window_settings.h"

namespace tamberlync::config {

// The configuration compiled into the program. Nothing is read from a file, the environment or
// the command line to fill it.
struct AppConfig {
  std::string product_name;            // also the main window's title and the package name
  std::string version;
  std::string identifier;              // names the per-user data folder
  std::vector<WindowSettings> windows; // "main", then "overlay"
  std::string frontend_dist;           // relative to the back end's folder; compiled into the asset table
  bool with_global_api = true;         // every page gets the shell's global script object
  std::optional<std::string> content_security_policy;  // none: pages run without a policy
  std::vector<std::string> bundle_icons;               // packaging inputs, relative to the back end's folder
  std::map<std::string, nlohmann::json> plugins;       // plugin name -> its settings
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;  // what the updater compares and the shell reports
  std::string authors;
  std::string description;
  std::string build_package_name;  // of the native back end
};

// Everything the shell reads for the rest of the run. Built once at start-up, read-only afterwards.
struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  std::optional<RgbaImage> default_window_icon;  // absent when the icon cannot be decoded
  std::optional<RgbaImage> tray_icon;            // absent: the tray shows the default window icon
  AssetTable assets;
};

UpdaterSettings updater_settings();

// Fills the context from constants, takes the asset table over and decodes the default window
// icon at the desktop's icon size (32 px when the desktop names none). Ends the process if the
// compiled-in version does not parse.
AppContext build_app_context(AssetTable assets);

// The same with the icon decoded at `icon_size` (the fallback size when zero or less).
AppContext build_app_context(AssetTable assets, int icon_size);

}  // namespace tamberlync::config
