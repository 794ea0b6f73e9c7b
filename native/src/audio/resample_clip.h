#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "audio/clip_buffer.h"

namespace tamberlync::audio {

// The resampler's requested input chunk, in frames.
inline constexpr size_t RESAMPLE_CHUNK_FRAMES = 1024;

// Block sizes of a fixed-ratio converter from in_rate to out_rate: fft_in is the smallest multiple
// of in_rate / gcd that is at least RESAMPLE_CHUNK_FRAMES, and fft_out the matching output block.
struct ResampleBlocks {
  uint64_t fft_in;
  uint64_t fft_out;
};
ResampleBlocks resample_blocks(uint32_t in_rate, uint32_t out_rate);

// Frames of the converted clip: ceil((fft_out / fft_in) * frames) in double precision, saturating.
// For one second at 44,100 Hz to 48,000 Hz that is 48,001 (the rounding of the ratio adds a frame).
uint64_t resampled_length(uint64_t frames, uint32_t in_rate, uint32_t out_rate);

// A fixed-ratio converter fed a clip piece by piece, writing straight into the caller's memory. Its
// output starts at the same instant as the input (the converter's delay is removed), so pieces
// converted one after the other join seamlessly, and the result equals converting the whole clip
// at once.
class StreamResampler {
 public:
  // Every error text starts with "resampler: ".
  static std::expected<StreamResampler, std::string> create(uint16_t channels, uint32_t in_rate, uint32_t out_rate);
  StreamResampler(StreamResampler&&) noexcept;
  StreamResampler& operator=(StreamResampler&&) noexcept;
  ~StreamResampler();

  uint32_t in_rate() const { return in_rate_; }
  uint32_t out_rate() const { return out_rate_; }
  // Converts `frames` input frames, writing at most `room` output frames at `out`; answers how many
  // were written. Output that does not fit is lost, so `room` must cover frames * ratio plus a block.
  std::expected<size_t, std::string> push(const float* in, size_t frames, float* out, size_t room);
  // After the last input frame: lets the filter's tail run on and writes it at `out` until `wanted`
  // frames have been written in all (resampled_length of the input); anything the filter cannot
  // give is silence. Answers the frames written here.
  std::expected<size_t, std::string> finish(uint64_t wanted, float* out);
  uint64_t written() const { return written_; }

 private:
  StreamResampler(void* soxr, uint16_t channels, uint32_t in_rate, uint32_t out_rate);
  void* soxr_;
  uint16_t channels_;
  uint32_t in_rate_;
  uint32_t out_rate_;
  uint64_t written_ = 0;
};

// The interleaved clip converted to out_rate: exactly resampled_length() frames, starting at the
// same instant as the input (the converter's delay is removed). Equal rates give a copy. A partial
// frame at the end of `samples` is ignored. A clip below 1000 Hz is not converted: its converted
// length would be absurd for its size. Every error text starts with "resampler: ".
std::expected<ClipBuffer, std::string> resample_clip(std::span<const float> samples, uint16_t channels,
                                                     uint32_t in_rate, uint32_t out_rate);

}  // namespace tamberlync::audio
