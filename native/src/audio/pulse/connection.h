#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <pulse/pulseaudio.h>

#include "audio/device_host.h"

namespace tamberlync::audio::pulse {

using Clock = std::chrono::steady_clock;

// Every request to the sound server made on the caller's thread gives up after this long, so a
// server that died or hangs can never hold the engine.
inline constexpr std::chrono::milliseconds kServerTimeout{3000};

// A connection to the sound server with a main loop of its own. The caller's thread drives the loop
// (run_until) until the connection is handed to a stream thread, which then drives it alone.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, DeviceError> open(Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool alive() const;

  // Drives the loop on this thread until done() holds. False when the deadline passes first or the
  // connection fails.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Waits for an operation to complete and releases it. False on deadline or a failed connection.
  bool wait(pa_operation* op, Clock::time_point deadline);

 private:
  Connection() = default;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

inline Clock::time_point deadline_from_now() { return Clock::now() + kServerTimeout; }

// The error for a server that does not answer, refused the connection or dropped it.
DeviceError host_unavailable();

}  // namespace tamberlync::audio::pulse
