/*
 * Assembles the start-up context from compiled-in constants: the app config with its two windows
 * and updater plugin settings, the caller's asset table, a decoded default window icon and package
 * metadata. config.version and the parsed package version both come from the same build constant.
 */
#include "config/app_context.h"

#include <utility>

#include "config/build_settings.h"
#include "fatal.h"

namespace tamberlync::config {

UpdaterSettings updater_settings() {
  UpdaterSettings settings;
  settings.endpoints = {std::string(build_settings::update_endpoint)};
  settings.pubkey = std::string(build_settings::updater_public_key);
  settings.install_mode = "passive";
  return settings;
}

// Only this overload asks the desktop for an icon size; when the desktop names none it answers 0,
// which the decoder turns into 32 px.
AppContext build_app_context(AssetTable assets) { return build_app_context(std::move(assets), desktop_icon_size()); }

AppContext build_app_context(AssetTable assets, int icon_size) {
  AppContext context;
  AppConfig& config = context.config;
  config.product_name = "tamberlync";
  config.version = std::string(build_settings::version);
  config.identifier = "com.tamberlync.app";
  config.windows = {main_window_settings(), overlay_window_settings()};
  config.frontend_dist = "../src";
  config.with_global_api = true;
  config.content_security_policy = std::nullopt;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins.emplace("updater", updater_settings().to_json());

  context.assets = std::move(assets);
  context.default_window_icon = load_default_window_icon(icon_size);

  auto version = parse_semantic_version(config.version);
  // fatal ends the process, so a context is never returned with an unparsed version.
  if (!version) fatal(version.error());
  context.package_info = PackageInfo{
      .name = "tamberlync",
      .version = std::move(*version),
      .authors = "you",
      .description = "Desktop soundboard that plays clips into a virtual microphone",
      .build_package_name = "tamberlync",
  };
  return context;
}

}  // namespace tamberlync::config
