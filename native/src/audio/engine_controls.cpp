#include <cmath>
#include <cstdio>
#include <limits>

#include "audio/engine.h"

namespace tamberlync::audio {
namespace {

// Seconds to a duration, rounded to the nearest nanosecond. Zero, negative values and NaN go to the
// start; positions too large for a duration go to its largest value, which lies past the end of
// any clip and so ends it like every other position past the end.
Duration seek_target(double secs) {
  if (!(secs > 0.0)) return Duration{};
  constexpr double kTooLarge = 18446744073709551616.0;  // 2^64
  if (secs >= kTooLarge) return Duration{std::numeric_limits<uint64_t>::max(), 999'999'999};
  double whole = std::floor(secs);
  auto nanos = static_cast<uint64_t>(std::llround((secs - whole) * 1e9));
  auto s = static_cast<uint64_t>(whole);
  if (nanos >= 1'000'000'000u) {
    if (s == std::numeric_limits<uint64_t>::max()) return Duration{s, 999'999'999};
    ++s;
    nanos -= 1'000'000'000u;
  }
  return Duration{s, static_cast<uint32_t>(nanos)};
}

}  // namespace

void Engine::pause(const std::string& key, bool paused) {
  for (auto& record : state_.active) {
    if (record.key == key) record.voice.set_paused(paused);
  }
  // A press still loading starts as it would have been by now.
  for (auto& pending : loading_) {
    if (pending.message.key == key) pending.paused = paused;
  }
}

void Engine::set_volume(float volume) {
  for (auto& record : state_.active) record.voice.set_gain(volume);
  for (auto& pending : loading_) pending.message.volume = volume;
}

void Engine::seek(const Seek& message) {
  Duration target = seek_target(message.secs);
  for (auto& record : state_.active) {
    if (record.key != message.key) continue;
    auto answer = record.voice.seek(target);
    if (!answer) std::fprintf(stderr, "seek %s: %s\n", message.key.c_str(), answer.error().c_str());
  }
  for (auto& pending : loading_) {
    if (pending.message.key == message.key) pending.seek = target;
  }
}

}  // namespace tamberlync::audio
