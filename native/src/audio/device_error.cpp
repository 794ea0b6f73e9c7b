/*
 * Turns a device error into text for the user: each kind has one fixed sentence, and an error's
 * own message, when it carries one, takes that sentence's place.
 */
#include "audio/device_host.h"

namespace tamberlync::audio {

// Every enumerator has a case, so a new kind added without one gets only the generic sentence
// below.
std::string_view device_error_sentence(DeviceErrorKind kind) {
  switch (kind) {
    case DeviceErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case DeviceErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case DeviceErrorKind::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case DeviceErrorKind::InvalidArgument:
      return "Invalid input or argument.";
    case DeviceErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case DeviceErrorKind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case DeviceErrorKind::UnsupportedConfig:
      return "The requested stream configuration is not supported by the device.";
    case DeviceErrorKind::BackendSpecific:
      return "The audio backend returned an unclassified error.";
    case DeviceErrorKind::Other:
      return "An error occurred.";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it gets
  // the same sentence as Other.
  return "An error occurred.";
}

std::string DeviceError::text() const {
  // Only presence is checked, so an empty message still replaces the kind's sentence.
  if (message) return *message;
  return std::string(device_error_sentence(kind));
}

}  // namespace tamberlync::audio
