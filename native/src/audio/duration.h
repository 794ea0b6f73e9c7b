#pragma once

#include <cstdint>
#include <compare>

namespace tamberlync::audio {

// A span of time as whole seconds plus nanoseconds (0 to 999,999,999).
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static constexpr Duration from_nanos(uint64_t ns) {
    return Duration{ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u)};
  }
  // `frames` frames at `rate` Hz, truncated to the nanosecond.
  static constexpr Duration from_frames(uint64_t frames, uint32_t rate) {
    uint64_t secs = frames / rate;
    uint64_t rest = frames % rate;
    return Duration{secs, static_cast<uint32_t>(rest * 1'000'000'000u / rate)};
  }
  constexpr double seconds() const { return static_cast<double>(secs) + nanos / 1e9; }
  constexpr auto operator<=>(const Duration&) const = default;
};

}  // namespace tamberlync::audio
