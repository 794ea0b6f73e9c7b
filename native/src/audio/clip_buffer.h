#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/duration.h"

namespace tamberlync::audio {

// Interleaved 32-bit float samples of one clip, ready to play. Channels and rate are at least 1.
// The duration is fixed when the buffer is made: samples * 1e9 / rate / channels nanoseconds,
// with each division truncating. The samples never change once made, so copies of a buffer share
// them: a clip played on two outputs at the same rate is held once.
class ClipBuffer {
 public:
  ClipBuffer(uint16_t channels, uint32_t rate, std::vector<float> samples);

  uint16_t channels() const { return channels_; }
  uint32_t rate() const { return rate_; }
  std::span<const float> samples() const { return *samples_; }
  size_t frames() const { return samples_->size() / channels_; }
  Duration duration() const { return duration_; }

 private:
  uint16_t channels_;
  uint32_t rate_;
  std::shared_ptr<const std::vector<float>> samples_;
  Duration duration_;
};

}  // namespace tamberlync::audio
