#pragma once

#include <expected>
#include <string>

#include "audio/device_host.h"

namespace tamberlync::audio {

// The text by which the virtual cable's endpoints are recognised, compared exactly.
inline constexpr std::string_view kCableMarker = "VB-Audio Virtual Cable";

// Said after a failure's text, followed by the reason, when the sound settings could not be opened
// either; the page then asks the user to open them.
inline constexpr std::string_view kSettingsNotOpened = ". The sound settings could not be opened: ";

// Gives every active endpoint of the cable the program's name, keeping the marker in it:
// playback endpoints become "tamberlync (VB-Audio Virtual Cable)", recording endpoints
// "tamberlync mic (VB-Audio Virtual Cable)"; playback endpoints first. An endpoint a module made
// is renamed by loading that module again with the new description (together with the modules
// that hang on the endpoint, such as a remap source on its monitor): other programs' streams on it
// are moved elsewhere or ended by the server. An endpoint no module owns is renamed on the
// server's command socket, when there is one. The first failure stops the walk (endpoints renamed
// before it stay renamed). On any failure the desktop's sound settings are opened on their input
// page, so the user can rename the endpoints by hand.
std::expected<void, std::string> rename_endpoints();
// The same through a given device layer and command socket.
std::expected<void, std::string> rename_endpoints(DeviceHost& host, const std::string& command_socket);

// The body of the rename_cable command: the renaming, answered as success or the error text.
std::expected<void, std::string> rename_cable();

// Starts the desktop's sound settings on their input devices page without waiting for them; the
// error says why they could not be started.
std::expected<void, std::string> open_sound_settings();

}  // namespace tamberlync::audio
