#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "audio/device_watch.h"

namespace tamberlync::audio::pulse {

// Hears of endpoints that come and go, of a changed default endpoint and of the sound server
// itself going and coming back, from the server's own events: one connection subscribed to sinks,
// sources and the server, driven by a thread of its own. Nothing is asked of the server until it
// reports a change.
class DeviceWatch final : public audio::DeviceWatch {
 public:
  // Events come in bursts (a module unloaded takes a sink, its monitor and the default with it):
  // `changed` runs once the server has been quiet for `settle`, on the watch's thread. It also runs
  // when the connection to the server is lost and each time it is made again, since anything may
  // have changed meanwhile. While the server is away the watch tries again every `retry`.
  explicit DeviceWatch(std::function<void()> changed, std::chrono::milliseconds settle = std::chrono::milliseconds(50),
                       std::chrono::milliseconds retry = std::chrono::milliseconds(250));
  // Stops the thread and waits for it.
  ~DeviceWatch() override;
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace tamberlync::audio::pulse
