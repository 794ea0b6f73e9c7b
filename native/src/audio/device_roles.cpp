/*
 * Decides whether an endpoint may serve as the microphone or as the headphones and words any
 * refusal for the user. An endpoint is the cable's when its user-facing name contains the cable
 * marker; monitors and cable endpoints are refused as the microphone, and only cable endpoints as
 * the headphones.
 */
#include "audio/device_roles.h"

#include "audio/rename_cable.h"

namespace tamberlync::audio {
namespace {

// Curly quotes around the user-facing name, or the server's id when the name cannot be read.
std::string quoted(const Device& device) { return "\u201c" + device.name.value_or(device.id) + "\u201d"; }

}  // namespace

bool is_cable_endpoint(const Device& device) {
  // An endpoint without a readable name is never taken as the cable's, whatever its id.
  return device.name && device.name->find(kCableMarker) != std::string::npos;
}

std::optional<std::string> refuse_as_microphone(const Device& device, bool by_default) {
  // The trailing space joins the quoted name: "the default recording device “X” only records…".
  const std::string which = by_default ? "the default recording device " : "";
  // Tested first, so a monitor whose name also carries the marker gets the monitor's text.
  if (device.monitor) {
    return which + quoted(device) +
           " only records what this computer plays, so it is not taken as your microphone: plug in a microphone or "
           "choose one";
  }
  if (is_cable_endpoint(device)) {
    return which + quoted(device) +
           " is the cable's own recording side, so it is not taken as your microphone (the cable would be fed back "
           "into itself): plug in a microphone or choose one";
  }
  return std::nullopt;
}

std::optional<std::string> refuse_as_headphones(const Device& device, bool by_default) {
  if (!is_cable_endpoint(device)) return std::nullopt;
  const std::string which = by_default ? "the default playback device " : "";
  return which + quoted(device) +
         " is the cable itself, so it is not taken as your headphones: plug in headphones or choose them";
}

}  // namespace tamberlync::audio
