#include <algorithm>
#include <cmath>

#include "audio/engine.h"

namespace tamberlync::audio {

nlohmann::json to_json(const ProgressEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["duration"] = entry.duration ? nlohmann::json(*entry.duration) : nlohmann::json(nullptr);
  out["key"] = entry.key;
  out["paused"] = entry.paused;
  out["pos"] = entry.pos ? nlohmann::json(*entry.pos) : nlohmann::json(nullptr);
  return out;
}

// Keys are ordered byte by byte as unsigned values; std::string compares through char_traits<char>,
// which compares as unsigned char, and a key sorts before every longer key that begins with it.
void Engine::emit_ended(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& key : keys) {
    bool still_held = std::any_of(state_.active.begin(), state_.active.end(),
                                  [&](const ActiveSound& record) { return record.key == key; });
    if (still_held) continue;
    state_.durations.erase(key);
    events_.emit(kSoundEnded, key);
  }
}

void Engine::sweep(const StopPredicate& stop) {
  std::vector<std::string> ended;
  std::vector<ActiveSound> kept;
  kept.reserve(state_.active.size());
  for (auto& record : state_.active) {
    if (record.voice.is_finished() || stop(record.key)) {
      ended.push_back(record.key);
      Voice released = std::move(record.voice);
    } else {
      kept.push_back(std::move(record));
    }
  }
  state_.active = std::move(kept);
  emit_ended(std::move(ended));

  // Free what the render threads have let go of since the last pass.
  if (state_.cable) state_.cable->mixer().collect();
  if (state_.monitor) state_.monitor->mixer().collect();

  if (state_.active.empty()) return;
  nlohmann::json payload = nlohmann::json::array();
  for (const auto& entry : progress_entries()) payload.push_back(to_json(entry));
  events_.emit(kSoundProgress, payload);
}

std::vector<ProgressEntry> Engine::progress_entries() const {
  std::vector<ProgressEntry> entries;
  std::vector<const std::string*> used;
  for (const auto& record : state_.active) {
    bool seen = std::any_of(used.begin(), used.end(), [&](const std::string* k) { return *k == record.key; });
    if (seen) continue;
    used.push_back(&record.key);
    ProgressEntry entry;
    entry.key = record.key;
    double pos = record.voice.position().seconds();
    if (std::isfinite(pos)) entry.pos = pos;
    if (auto it = state_.durations.find(record.key); it != state_.durations.end() && it->second &&
                                                     std::isfinite(*it->second)) {
      entry.duration = *it->second;
    }
    entry.paused = record.voice.is_paused();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tamberlync::audio
