#pragma once

#include <functional>
#include <memory>

namespace tamberlync::audio {

// Hears of endpoints that come and go, of a changed default endpoint and of the sound server itself
// going and coming back, from the server's own events, on a thread of its own. Destroying it stops
// that thread and waits for it.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

// Starts watching the sound system this build speaks to. `changed` runs on the watch's thread, once
// a burst of events has settled, and also when the server goes away and each time it comes back.
std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed);

}  // namespace tamberlync::audio
