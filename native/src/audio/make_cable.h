#pragma once

#include <expected>
#include <string>

#include "audio/device_host.h"

namespace tamberlync::audio {

// What make_cable did.
enum class CableMade {
  Made,           // both sides were made
  AlreadyThere,   // the sound server had a whole cable: nothing was loaded
};

// The cable's two sides as make_cable makes them: the names the server knows them by and the
// descriptions the page recognises (both hold the cable marker).
inline constexpr std::string_view kCableSink = "cable_in";
inline constexpr std::string_view kCableSource = "cable_out";
inline constexpr std::string_view kCableSinkDescription = "CABLE Input (VB-Audio Virtual Cable)";
inline constexpr std::string_view kCableSourceDescription = "CABLE Output (VB-Audio Virtual Cable)";

// Makes the virtual cable on the running sound server (PulseAudio, or PipeWire through
// pipewire-pulse): a null sink, "CABLE Input", and a remap source on its monitor, "CABLE Output",
// which a game takes as its microphone. A side that is there already (found by the marker in its
// name) is not made again; a recording side without a playback side is refused, since a new sink
// would not feed it. Answers once both sides are listed. The modules last until the sound server
// restarts. The recording side hangs on the monitor of the sink this call made, by the name the
// server gave it. A cable that cannot be made whole is not left half made: what this call loaded
// is unloaded again and the error says so. Calls run one at a time in the process; a call that
// waited for another finds the cable that one made.
std::expected<CableMade, std::string> make_cable();
// The same, reading the devices through a given device layer.
std::expected<CableMade, std::string> make_cable(DeviceHost& host);

}  // namespace tamberlync::audio
