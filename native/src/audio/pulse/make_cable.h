#pragma once

#include <expected>
#include <string>

#include "audio/device_host.h"
#include "audio/make_cable.h"

namespace tamberlync::audio::pulse {

// The modules that make the cable's two sides: the playback side, and the recording side that
// hangs on its monitor. Any other pair must take the same arguments.
struct CableModules {
  std::string sink = "module-null-sink";
  std::string source = "module-remap-source";
};

// make_cable with the given modules.
std::expected<CableMade, std::string> make_cable(DeviceHost& host, const CableModules& modules);

}  // namespace tamberlync::audio::pulse
