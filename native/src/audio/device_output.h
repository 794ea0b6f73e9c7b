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

// An open output stream with a mixer on it, and on the cable a second stream of the same endpoint
// that passes the microphone through. Closing it (or destroying it) stops the render threads and
// waits for them before the mixers and their sources are freed.
//
// Why two streams: a press is heard at once only while the clips' stream has nothing but silence
// queued at the server (see the stream's wake). A live microphone in the same mix would keep that
// queue audible for as long as the program runs, and every press would wait behind it. On a stream
// of its own the microphone runs on, the clips' stream is silent between clips (and sleeps after a
// quiet second), and the server mixes the two.
class DeviceOutput {
 public:
  DeviceOutput(std::unique_ptr<Mixer> mixer, std::unique_ptr<Stream> stream, std::string name,
               std::shared_ptr<StreamFailure> failure)
      : mixer_(std::move(mixer)), stream_(std::move(stream)), name_(std::move(name)), failure_(std::move(failure)) {}
  DeviceOutput(DeviceOutput&&) noexcept = default;
  DeviceOutput& operator=(DeviceOutput&& other) noexcept {
    close();
    mixer_ = std::move(other.mixer_);
    stream_ = std::move(other.stream_);
    through_mixer_ = std::move(other.through_mixer_);
    through_stream_ = std::move(other.through_stream_);
    name_ = std::move(other.name_);
    failure_ = std::move(other.failure_);
    return *this;
  }
  ~DeviceOutput() { close(); }

  // The clips' mix.
  Mixer& mixer() { return *mixer_; }
  const Mixer& mixer() const { return *mixer_; }
  uint32_t rate() const { return mixer_->rate(); }
  // The endpoint's user-facing name, for telling the user which device went away.
  const std::string& name() const { return name_; }
  // Why a running stream of this output stopped (the device went away, the sound server died);
  // nullopt while they run.
  std::optional<DeviceError> failure() const { return failure_ ? failure_->error() : std::nullopt; }

  // Plays `source` (in this output's format) on a second stream of `device`, the endpoint this
  // output was opened on, for as long as the output is open. A failure of that stream is this
  // output's failure. Answers the opening errors below.
  std::expected<void, std::string> pass_through(DeviceHost& host, const Device& device, std::unique_ptr<Source> source);

  // Owner's thread: frees the sources that the render threads have let go.
  void collect() {
    if (mixer_) mixer_->collect();
    if (through_mixer_) through_mixer_->collect();
  }

  void close() {
    if (mixer_) mixer_->set_on_add(nullptr);
    through_stream_.reset();
    stream_.reset();
    through_mixer_.reset();
    mixer_.reset();
  }

 private:
  std::unique_ptr<Mixer> mixer_;
  std::unique_ptr<Stream> stream_;  // stopped before the mixer goes (see close)
  std::unique_ptr<Mixer> through_mixer_;
  std::unique_ptr<Stream> through_stream_;
  std::string name_;
  std::shared_ptr<StreamFailure> failure_;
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
