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
#include <vector>

namespace tamberlync::audio {

namespace {

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using Soxr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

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
  if (in_rate < MIN_IN_RATE)
    return std::unexpected("resampler: a clip at " + std::to_string(in_rate) + " Hz is below the lowest rate that is converted (" +
                           std::to_string(MIN_IN_RATE) + " Hz)");

  const uint64_t wanted = resampled_length(frames, in_rate, out_rate);
  if (wanted > std::numeric_limits<size_t>::max() / channels / sizeof(float))
    return std::unexpected(std::string(DOES_NOT_FIT));

  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the clip is converted on the audio thread, and soxr's worker threads only add
  // overhead at this size.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  Soxr soxr(soxr_create(in_rate, out_rate, channels, &error, &io, &quality, &runtime));
  if (error) return std::unexpected(std::string("resampler: ") + error);

  try {
    std::vector<float> out(static_cast<size_t>(wanted) * channels);
    if (wanted == 0) return ClipBuffer(channels, out_rate, std::move(out));
    size_t made = 0;
    // Feeds `count` frames (or, with `in` null, tells soxr the input has ended and drains it) and
    // collects output until the wanted length is reached.
    auto feed = [&](const float* in, size_t count) -> std::expected<void, std::string> {
      size_t used = 0;
      for (;;) {
        size_t in_done = 0;
        size_t out_done = 0;
        // soxr copies its input into an internal queue; modest pieces keep that queue small
        // (the whole clip at once is ten times slower).
        size_t piece = std::min(count - used, FEED_FRAMES);
        error = soxr_process(soxr.get(), in ? in + used * channels : nullptr, piece, &in_done,
                             out.data() + made * channels, static_cast<size_t>(wanted) - made, &out_done);
        if (error) return std::unexpected(std::string("resampler: ") + error);
        used += in_done;
        made += out_done;
        if (made == wanted) return {};
        if (in ? used == count : out_done == 0) return {};
        if (in && in_done == 0 && out_done == 0) return {};  // no progress: never spin
      }
    };
    if (auto fed = feed(input.data(), frames); !fed) return std::unexpected(fed.error());
    // soxr's output is already free of its delay, but it ends at round(frames * ratio), which can be
    // a frame short of `wanted`. Silence after the clip lets the filter's tail run on; the surplus
    // is never taken.
    const std::vector<float> silence(TAIL_FRAMES * channels, 0.0f);
    for (int round = 0; made < wanted && round < MAX_TAIL_ROUNDS; ++round)
      if (auto fed = feed(silence.data(), TAIL_FRAMES); !fed) return std::unexpected(fed.error());
    if (made < wanted)
      if (auto fed = feed(nullptr, 0); !fed) return std::unexpected(fed.error());
    // Anything still missing lies after the clip's end and stays silent.
    return ClipBuffer(channels, out_rate, std::move(out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(DOES_NOT_FIT));
  }
}

}  // namespace tamberlync::audio
