#include "audio/clip_buffer.h"

#include "fatal.h"

namespace tamberlync::audio {

ClipBuffer::ClipBuffer(uint16_t channels, uint32_t rate, std::vector<float> samples)
    : channels_(channels), rate_(rate), samples_(std::make_shared<const std::vector<float>>(std::move(samples))) {
  ensure(channels_ >= 1 && rate_ >= 1, "a clip buffer needs at least one channel and a rate");
  // Each division truncates, as the position arithmetic on the render side does.
  uint64_t ns = static_cast<uint64_t>(samples_->size()) * 1'000'000'000u / rate_ / channels_;
  duration_ = Duration::from_nanos(ns);
}

}  // namespace tamberlync::audio
