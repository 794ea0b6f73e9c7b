/*
 * Turns the updater settings into the plugin's JSON object, with the install mode nested under a
 * "windows" key.
 */
#include "config/updater_settings.h"

namespace tamberlync::config {

nlohmann::json UpdaterSettings::to_json() const {
  nlohmann::json settings = nlohmann::json::object();
  settings["endpoints"] = endpoints;
  settings["pubkey"] = pubkey;
  settings["windows"] = {{"installMode", install_mode}};
  return settings;
}

}  // namespace tamberlync::config
