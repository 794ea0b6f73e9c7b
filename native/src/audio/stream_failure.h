#pragma once

#include <atomic>
#include <optional>

#include "audio/device_host.h"

namespace tamberlync::audio {

// How a running stream's failure reaches the engine: the stream's thread reports it, the engine
// thread looks at its next sweep. Only the first report counts; the error is written before the
// flag is raised, so a reader that sees the flag sees the whole error.
class StreamFailure {
 public:
  // The stream's thread; a failure path, so the copy may allocate.
  void report(const DeviceError& error) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    error_ = error;
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The error once failed() holds; nullopt before.
  std::optional<DeviceError> error() const {
    if (!failed()) return std::nullopt;
    return error_;
  }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> failed_{false};
  DeviceError error_;
};

}  // namespace tamberlync::audio
