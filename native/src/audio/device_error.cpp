#include "audio/device_host.h"

namespace tamberlync::audio {

std::string_view device_error_sentence(DeviceErrorKind kind) {
  switch (kind) {
    case DeviceErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case DeviceErrorKind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case DeviceErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case DeviceErrorKind::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case DeviceErrorKind::InvalidArgument:
      return "Invalid input or argument.";
    case DeviceErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case DeviceErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency "
             "or glitches under load.";
    case DeviceErrorKind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case DeviceErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case DeviceErrorKind::UnsupportedConfig:
      return "The requested stream configuration is not supported by the device.";
    case DeviceErrorKind::UnsupportedOperation:
      return "The requested operation is not supported.";
    case DeviceErrorKind::BufferXrun:
      return "A buffer underrun or overrun occurred.";
    case DeviceErrorKind::BackendSpecific:
      return "The audio backend returned an unclassified error.";
    case DeviceErrorKind::Other:
      return "An error occurred.";
  }
  return "An error occurred.";
}

std::string DeviceError::text() const {
  if (message) return *message;
  return std::string(device_error_sentence(kind));
}

std::string_view sample_type_name(SampleType type) {
  switch (type) {
    case SampleType::I8: return "I8";
    case SampleType::I16: return "I16";
    case SampleType::I24: return "I24";
    case SampleType::I32: return "I32";
    case SampleType::I64: return "I64";
    case SampleType::U8: return "U8";
    case SampleType::U16: return "U16";
    case SampleType::U24: return "U24";
    case SampleType::U32: return "U32";
    case SampleType::U64: return "U64";
    case SampleType::F32: return "F32";
    case SampleType::F64: return "F64";
    case SampleType::DsdU8: return "DsdU8";
    case SampleType::DsdU16: return "DsdU16";
    case SampleType::DsdU32: return "DsdU32";
  }
  return "F32";
}

}  // namespace tamberlync::audio
