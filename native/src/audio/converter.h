#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/source.h"

namespace tamberlync::audio {

// Wraps a source so that it yields a given channel count and rate.
//
// Channels: output channel c takes input channel c while c is below the input's count; with a mono
// input, output channel 1 repeats channel 0; every further output channel is silent.
// Rate: equal rates pass samples unchanged. Otherwise both rates are divided by their greatest
// common divisor, and output frame n is interpolated linearly between input frames floor(p) and
// floor(p) + 1, where p = n * from / to. The first two input frames are read on the first read().
// All buffers are allocated when the converter is built; read() never allocates.
class Converter final : public Source {
 public:
  Converter(std::unique_ptr<Source> upstream, uint16_t channels, uint32_t rate);

  uint16_t channels() const override { return channels_; }
  uint32_t rate() const override { return rate_; }
  size_t read(float* out, size_t frames) override;

  Source& upstream() { return *upstream_; }

 private:
  size_t read_same_rate(float* out, size_t frames);
  size_t read_resampled(float* out, size_t frames);
  bool next_input_frame(float* frame);
  void map_channels(const float* in, float* out, size_t frames) const;

  std::unique_ptr<Source> upstream_;
  uint16_t channels_;
  uint32_t rate_;
  uint16_t in_channels_;
  uint64_t from_ = 1;  // input rate / gcd
  uint64_t to_ = 1;    // output rate / gcd
  std::vector<float> scratch_;  // a block of input frames
  size_t scratch_capacity_ = 0;  // in frames
  size_t scratch_frames_ = 0;
  size_t scratch_pos_ = 0;
  size_t outputs_left_ = 0;  // output frames still wanted by the read() under way
  bool upstream_ended_ = false;
  // Rate conversion state: the two input frames around the current output position, and the
  // interpolated frame before its channels are mapped.
  std::vector<float> current_;
  std::vector<float> next_;
  std::vector<float> mixed_;
  bool next_valid_ = false;
  bool primed_ = false;
  bool ended_ = false;
  uint64_t out_in_chunk_ = 0;   // output frame index modulo `to_`
  int64_t in_in_chunk_ = 0;     // input index of `current_` relative to the chunk start
};

}  // namespace tamberlync::audio
