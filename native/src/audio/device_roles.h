#pragma once

#include <optional>
#include <string>

#include "audio/device_host.h"

namespace tamberlync::audio {

// Which endpoints may serve as the microphone and as the headphones. The program feeds the
// microphone into the cable: a recording endpoint that carries the cable's own output (its
// recording side) or what a sink plays (a monitor) would send the cable, or everything the user
// hears, back to the teammates, round and round. The cable's playback side as the headphones would
// play every pad into the cable twice. Such an endpoint is refused even when the sound server made
// it the default, which it does by itself when the user's own device goes away.

// Nullopt when `device` may be the microphone; otherwise why not, as a text for the user.
// `by_default`: the endpoint was not chosen but is the server's default.
std::optional<std::string> refuse_as_microphone(const Device& device, bool by_default);
// The same for the headphones.
std::optional<std::string> refuse_as_headphones(const Device& device, bool by_default);

// Whether an endpoint's name marks it as one of the cable's.
bool is_cable_endpoint(const Device& device);

}  // namespace tamberlync::audio
