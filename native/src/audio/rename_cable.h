#pragma once

#include <expected>
#include <string>

#include "audio/device_host.h"

namespace tamberlync::audio {

// The text by which the virtual cable's endpoints are recognised, compared exactly.
inline constexpr std::string_view kCableMarker = "VB-Audio Virtual Cable";

// Gives every active endpoint of the cable the program's name, keeping the marker in it:
// playback endpoints become "tamberlync (VB-Audio Virtual Cable)", recording endpoints
// "tamberlync mic (VB-Audio Virtual Cable)"; playback endpoints first. The first failure stops
// the walk (nothing is rolled back). On any failure the desktop's sound settings are opened on
// their input page, so the user can rename the endpoints by hand.
std::expected<void, std::string> rename_endpoints();
// The same through a given device layer and command socket.
std::expected<void, std::string> rename_endpoints(DeviceHost& host, const std::string& command_socket);

// The body of the rename_cable command: the renaming, answered as success or the error text.
std::expected<void, std::string> rename_cable();

// Starts the desktop's sound settings on their input devices page without waiting for them.
// A failure to start them is ignored.
void open_sound_settings();

}  // namespace tamberlync::audio
