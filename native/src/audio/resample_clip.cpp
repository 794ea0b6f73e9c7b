#include "audio/resample_clip.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamberlync::audio {

namespace {

// Silence fed after the clip so that the converter's tail reaches past the wanted length.
constexpr size_t TAIL_FRAMES = 256;
constexpr int MAX_TAIL_ROUNDS = 64;
constexpr size_t FEED_FRAMES = 8192;
// The lowest clip rate converted. A clip's length in time grows as its rate falls, and its size
// after conversion with it: 70 KB of 16-bit mono that claims 1 Hz would play for almost 10 hours
// and take 6.7 GB at 48 kHz, built on the audio thread. Real recordings start at 4 or 8 kHz (telephone speech);
// at 1000 Hz a clip holds nothing above 500 Hz, and converting it costs at most 48 samples per
// decoded sample at 48 kHz (384 at the sound server's highest rate, 384 kHz).
constexpr uint32_t MIN_IN_RATE = 1000;
constexpr std::string_view DOES_NOT_FIT = "resampler: the converted clip would not fit in memory";

}  // namespace

ResampleBlocks resample_blocks(uint32_t in_rate, uint32_t out_rate) {
  uint64_t g = std::gcd<uint64_t, uint64_t>(in_rate, out_rate);
  uint64_t in_unit = in_rate / g;
  uint64_t out_unit = out_rate / g;
  uint64_t n = (RESAMPLE_CHUNK_FRAMES + in_unit - 1) / in_unit;
  return {n * in_unit, n * out_unit};
}

uint64_t resampled_length(uint64_t frames, uint32_t in_rate, uint32_t out_rate) {
  ResampleBlocks blocks = resample_blocks(in_rate, out_rate);
  double ratio = static_cast<double>(blocks.fft_out) / static_cast<double>(blocks.fft_in);
  double wanted = std::ceil(ratio * static_cast<double>(frames));
  // 2^64 as a double: anything at or above it saturates.
  if (!(wanted < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(wanted);
}

std::expected<StreamResampler, std::string> StreamResampler::create(uint16_t channels, uint32_t in_rate,
                                                                    uint32_t out_rate) {
  if (channels == 0) return std::unexpected(std::string("resampler: a clip needs at least one channel"));
  if (in_rate == 0 || out_rate == 0) return std::unexpected(std::string("resampler: a sample rate of 0 Hz"));
  if (in_rate < MIN_IN_RATE)
    return std::unexpected("resampler: a clip at " + std::to_string(in_rate) +
                           " Hz is below the lowest rate that is converted (" + std::to_string(MIN_IN_RATE) + " Hz)");
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: soxr's worker threads only add overhead at this size.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t soxr = soxr_create(in_rate, out_rate, channels, &error, &io, &quality, &runtime);
  if (error) {
    soxr_delete(soxr);
    return std::unexpected(std::string("resampler: ") + error);
  }
  return StreamResampler(soxr, channels, in_rate, out_rate);
}

StreamResampler::StreamResampler(void* soxr, uint16_t channels, uint32_t in_rate, uint32_t out_rate)
    : soxr_(soxr), channels_(channels), in_rate_(in_rate), out_rate_(out_rate) {}

StreamResampler::StreamResampler(StreamResampler&& other) noexcept
    : soxr_(std::exchange(other.soxr_, nullptr)),
      channels_(other.channels_),
      in_rate_(other.in_rate_),
      out_rate_(other.out_rate_),
      written_(other.written_) {}

StreamResampler& StreamResampler::operator=(StreamResampler&& other) noexcept {
  if (this != &other) {
    if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
    soxr_ = std::exchange(other.soxr_, nullptr);
    channels_ = other.channels_;
    in_rate_ = other.in_rate_;
    out_rate_ = other.out_rate_;
    written_ = other.written_;
  }
  return *this;
}

StreamResampler::~StreamResampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

std::expected<size_t, std::string> StreamResampler::push(const float* in, size_t frames, float* out, size_t room) {
  auto* soxr = static_cast<soxr_t>(soxr_);
  size_t used = 0;
  size_t made = 0;
  // A null input tells soxr the input has ended and drains it.
  for (;;) {
    size_t in_done = 0;
    size_t out_done = 0;
    // soxr copies its input into an internal queue; modest pieces keep that queue small (the whole
    // clip at once is ten times slower).
    size_t piece = std::min(frames - used, FEED_FRAMES);
    soxr_error_t error = soxr_process(soxr, in ? in + used * channels_ : nullptr, piece, &in_done,
                                      out + made * channels_, room - made, &out_done);
    if (error) return std::unexpected(std::string("resampler: ") + error);
    used += in_done;
    made += out_done;
    if (made == room) break;
    if (in ? used == frames : out_done == 0) break;
    if (in && in_done == 0 && out_done == 0) break;  // no progress: never spin
  }
  written_ += made;
  return made;
}

std::expected<size_t, std::string> StreamResampler::finish(uint64_t wanted, float* out) {
  if (written_ >= wanted) return 0;
  const size_t missing = static_cast<size_t>(wanted - written_);
  size_t made = 0;
  // soxr's output is already free of its delay, but it ends at round(frames * ratio), which can be a
  // frame short of `wanted`. Silence after the clip lets the filter's tail run on; the surplus is
  // never taken.
  const std::vector<float> silence(TAIL_FRAMES * channels_, 0.0f);
  for (int round = 0; made < missing && round < MAX_TAIL_ROUNDS; ++round) {
    auto got = push(silence.data(), TAIL_FRAMES, out + made * channels_, missing - made);
    if (!got) return got;
    made += *got;
  }
  if (made < missing) {
    auto got = push(nullptr, 0, out + made * channels_, missing - made);
    if (!got) return got;
    made += *got;
  }
  // Anything still missing lies after the clip's end and stays silent.
  std::fill(out + made * channels_, out + missing * channels_, 0.0f);
  written_ = wanted;
  return missing;
}

std::expected<ClipBuffer, std::string> resample_clip(std::span<const float> samples, uint16_t channels,
                                                     uint32_t in_rate, uint32_t out_rate) {
  if (channels == 0) return std::unexpected(std::string("resampler: a clip needs at least one channel"));
  if (in_rate == 0 || out_rate == 0) return std::unexpected(std::string("resampler: a sample rate of 0 Hz"));
  const size_t frames = samples.size() / channels;
  const auto input = samples.first(frames * channels);
  if (in_rate == out_rate) {
    try {
      return ClipBuffer(channels, out_rate, std::vector<float>(input.begin(), input.end()));
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string(DOES_NOT_FIT));
    }
  }
  auto resampler = StreamResampler::create(channels, in_rate, out_rate);
  if (!resampler) return std::unexpected(resampler.error());

  const uint64_t wanted = resampled_length(frames, in_rate, out_rate);
  if (wanted > std::numeric_limits<size_t>::max() / channels / sizeof(float))
    return std::unexpected(std::string(DOES_NOT_FIT));
  try {
    std::vector<float> out(static_cast<size_t>(wanted) * channels);
    if (wanted == 0) return ClipBuffer(channels, out_rate, std::move(out));
    auto made = resampler->push(input.data(), frames, out.data(), static_cast<size_t>(wanted));
    if (!made) return std::unexpected(made.error());
    auto tail = resampler->finish(wanted, out.data() + *made * channels);
    if (!tail) return std::unexpected(tail.error());
    return ClipBuffer(channels, out_rate, std::move(out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(DOES_NOT_FIT));
  }
}

}  // namespace tamberlync::audio
