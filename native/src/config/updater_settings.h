#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tamberlync::config {

// What the updater plugin is started with. Keys it knows but that are not set here keep its
// defaults (installer arguments, insecure transport, certificate and host-name checks, signed
// version requirement, downgrades).
struct UpdaterSettings {
  std::vector<std::string> endpoints;   // https addresses of the update manifest "latest.json"
  std::string pubkey;                   // Base64 of the minisign public-key file (152 characters)
  std::string install_mode = "passive"; // how a downloaded installer runs

  // {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}
  nlohmann::json to_json() const;
};

}  // namespace tamberlync::config
