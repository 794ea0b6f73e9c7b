/*
 * A Source for tests that plays back a fixed vector of interleaved samples, plus ramp, which makes
 * samples whose values tell the frame and channel apart.
 */
#pragma once

#include <cstring>
#include <vector>

#include "audio/source.h"

namespace tamberlync::audio::testing_support {

// A finite source over given interleaved samples; counts the frames read from it.
class VectorSource final : public Source {
 public:
  // When destroyed is given, it is set true by the destructor, so a test can see when the owner
  // freed the source.
  VectorSource(uint16_t channels, uint32_t rate, std::vector<float> samples, bool* destroyed = nullptr)
      : channels_(channels), rate_(rate), samples_(std::move(samples)), destroyed_(destroyed) {}
  ~VectorSource() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  uint16_t channels() const override { return channels_; }
  uint32_t rate() const override { return rate_; }
  size_t read(float* out, size_t frames) override {
    // Counts whole frames only, so a trailing partial frame is never read.
    size_t left = samples_.size() / channels_ - pos_;
    size_t n = frames < left ? frames : left;
    // Copies at most the frames that are left; at the end it copies and returns 0.
    std::memcpy(out, samples_.data() + pos_ * channels_, n * channels_ * sizeof(float));
    pos_ += n;
    // Public, so tests can check how far a reader has pulled.
    frames_read += n;
    return n;
  }
  size_t frames_read = 0;

 private:
  uint16_t channels_;
  uint32_t rate_;
  std::vector<float> samples_;
  size_t pos_ = 0;
  bool* destroyed_;
};

// Frame i of channel c holds i + c / 10.
inline std::vector<float> ramp(size_t frames, uint16_t channels) {
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(i) + c / 10.0f;
  return out;
}

}  // namespace tamberlync::audio::testing_support
