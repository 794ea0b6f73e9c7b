#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "audio/device_host.h"
#include "audio/mic_ring.h"
#include "audio/source.h"
#include "audio/stream_failure.h"

namespace tamberlync::audio {

// The microphone as a source of the cable's mix: pops the ring, silence when it is empty.
// The capture delivers in blocks, and on a busy machine late; the cable asks at its own pace. So
// the microphone keeps a cushion in the ring (kMicCushionMs): it starts to play once the ring
// holds that much. When a capture block comes later than the cushion allows, the ring runs dry and
// the cable hears silence until it comes; the late blocks then arrive together and are all played,
// so what the ring holds from then on is a cushion as deep as the capture was late. Playing
// resumes as soon as the ring holds what a read takes (and at least kMicResumeMs): gathering the
// first cushion again would only lengthen the silence.
// It ends only when its capture stream has failed (the device or the sound server went away), so
// the mixer lets it go. Releasing it closes the capture stream first (waiting for the capture
// thread), then the reading end.
class Mic final : public Source {
 public:
  Mic(std::unique_ptr<Stream> capture, MicReader reader, uint32_t rate, uint16_t channels,
      std::shared_ptr<const StreamFailure> failure = nullptr);
  ~Mic() override;

  // Starts the capture. Until then, and whenever the ring is empty, the microphone is silence.
  // What the ring holds at the first read (captured before the playback side asked for anything)
  // is dropped there, so the voice is never late by it.
  std::expected<void, DeviceError> start() { return capture_->start(); }

  uint16_t channels() const override { return channels_; }
  uint32_t rate() const override { return rate_; }
  size_t read(float* out, size_t frames) override;

 private:
  std::unique_ptr<Stream> capture_;
  MicReader reader_;
  uint32_t rate_;
  uint16_t channels_;
  std::shared_ptr<const StreamFailure> failure_;
  size_t cushion_;             // samples
  size_t resume_;              // samples
  bool read_before_ = false;   // render thread only
  bool played_ = false;        // render thread only: the first cushion was there
  bool flowing_ = false;       // render thread only: playing, and the ring has not run dry since
};

// The microphone's cushion against late capture blocks: its share of the voice's delay.
inline constexpr unsigned kMicCushionMs = 40;
// What the ring must hold to play again after running dry: one capture block.
inline constexpr unsigned kMicResumeMs = 10;

// The capture stream's data callback: pushes every sample in order; a full ring drops the newest.
void mic_input_callback(MicWriter& writer, std::span<const float> samples);
// The capture stream's error callback: one "mic error: ..." line on standard error.
void mic_error_callback(const DeviceError& error);

}  // namespace tamberlync::audio
