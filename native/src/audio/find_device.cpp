/*
 * Finds an endpoint of the wanted direction whose name matches exactly, taking the first match in
 * the list's order; output look-ups list the host's devices and search only the render ones.
 */
#include "audio/engine.h"

namespace tamberlync::audio {

std::expected<Device, std::string> find_device(std::vector<Device> devices, DataFlow keep, const std::string& name) {
  for (auto& device : devices) {
    if (device.flow != keep) continue;
    // A device whose name cannot be read never matches.
    if (device.name && *device.name == name) return std::move(device);
  }
  return std::unexpected("device not found: " + name);
}

std::expected<Device, std::string> find_output_device(DeviceHost& host, const std::string& name) {
  auto devices = host.devices();
  // A failed listing passes on its error's text.
  if (!devices) return std::unexpected(devices.error().text());
  return find_device(std::move(*devices), DataFlow::Render, name);
}

}  // namespace tamberlync::audio
