#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/device_host.h"
#include "audio/mixer.h"
#include "audio/stream_failure.h"

namespace tamberlync::audio {

// An open output stream with a mixer on it. Closing it (or destroying it) stops the render thread
// and waits for it before the mixer and its sources are freed.
class DeviceOutput {
 public:
  DeviceOutput(std::unique_ptr<Mixer> mixer, std::unique_ptr<Stream> stream, std::string name = {},
               std::shared_ptr<const StreamFailure> failure = nullptr)
      : mixer_(std::move(mixer)), stream_(std::move(stream)), name_(std::move(name)), failure_(std::move(failure)) {}
  DeviceOutput(DeviceOutput&&) noexcept = default;
  DeviceOutput& operator=(DeviceOutput&& other) noexcept {
    close();
    mixer_ = std::move(other.mixer_);
    stream_ = std::move(other.stream_);
    name_ = std::move(other.name_);
    failure_ = std::move(other.failure_);
    return *this;
  }
  ~DeviceOutput() { close(); }

  Mixer& mixer() { return *mixer_; }
  const Mixer& mixer() const { return *mixer_; }
  uint32_t rate() const { return mixer_->rate(); }
  // The endpoint's user-facing name, for telling the user which device went away.
  const std::string& name() const { return name_; }
  // Why the running stream stopped (the device went away, the sound server died); nullopt while
  // it runs.
  std::optional<DeviceError> failure() const { return failure_ ? failure_->error() : std::nullopt; }
  void close() {
    if (mixer_) mixer_->set_on_add(nullptr);
    stream_.reset();
    mixer_.reset();
  }

 private:
  std::unique_ptr<Mixer> mixer_;
  std::unique_ptr<Stream> stream_;  // stopped before the mixer goes (see close)
  std::string name_;
  std::shared_ptr<const StreamFailure> failure_;
};

// The playback layer's opening errors. They carry no detail of the cause.
inline constexpr const char* kNoOutputConfig = "Failed to get the config for the given device";
inline constexpr const char* kStreamBuildFailed = "Error opening the stream with the OS";
inline constexpr const char* kStreamPlayFailed = "Could not start playing the stream";

// Opens `device` in its default output format, with `rate` replacing the default rate when given.
// When the device refuses a requested rate, its own default format is used instead.
std::expected<DeviceOutput, std::string> open_output(DeviceHost& host, const Device& device,
                                                     std::optional<uint32_t> rate);

}  // namespace tamberlync::audio
