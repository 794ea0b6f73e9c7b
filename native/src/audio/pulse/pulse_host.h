#pragma once

#include <memory>

#include "audio/device_host.h"

namespace tamberlync::audio::pulse {

// The audio device layer over PulseAudio (and PipeWire through pipewire-pulse). Sinks are playback
// endpoints and sources recording endpoints, named by their description; monitor sources are left
// out. Each call opens its own connection, so nothing is cached between calls.
std::unique_ptr<DeviceHost> make_pulse_host();

}  // namespace tamberlync::audio::pulse
