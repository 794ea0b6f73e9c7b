#include <algorithm>
#include <cmath>

#include "audio/clip_feed.h"
#include "audio/clip_stream.h"
#include "audio/engine.h"

namespace tamberlync::audio {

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
    events_.emit(SoundEnded{key});
  }
}

namespace {

const Mixer* failed_mixer(const std::optional<DeviceOutput>& output) {
  return output && output->failure() ? &output->mixer() : nullptr;
}

// One sentence per lost device: what it was to the user, its name, and the device layer's cause.
std::string lost_text(std::string_view role, const std::string& name, const DeviceError& error) {
  std::string text = std::string(role) + " \u201c" + name + "\u201d stopped: " + error.text();
  if (!text.ends_with('.')) text += '.';
  return text;
}

void append_sentence(std::string& out, const std::string& sentence) {
  if (!out.empty()) out += ' ';
  out += sentence;
}

}  // namespace

// Closes the outputs found failed at the start of this sweep (their voices are gone by now) and a
// microphone whose capture failed, and answers what was lost, empty when nothing was. Each is
// closed once, so each failure is told once.
std::string Engine::close_failed_devices(const Mixer* failed_cable, const Mixer* failed_monitor) {
  std::string lost;
  if (failed_cable) {
    append_sentence(lost, lost_text("The cable", state_.cable->name(), *state_.cable->failure()));
  }
  if (state_.mic && state_.mic->failure->failed()) {
    append_sentence(lost, lost_text("The microphone", state_.mic->name, *state_.mic->failure->error()));
    state_.mic.reset();
  } else if (state_.mic && failed_cable && state_.cable->failure()->kind == DeviceErrorKind::HostNotAvailable) {
    // The sound server itself went: the microphone went with it, even when its capture has not said
    // so yet (it is closed with the cable below and would never be told).
    append_sentence(lost, lost_text("The microphone", state_.mic->name, *state_.cable->failure()));
  }
  if (failed_monitor) {
    append_sentence(lost, lost_text("The headphones", state_.monitor->name(), *state_.monitor->failure()));
    state_.monitor.reset();
  }
  // The microphone passes through the cable only: it goes with it.
  if (failed_cable) {
    state_.mic.reset();
    state_.cable.reset();
  }
  return lost;
}

void Engine::sweep(const StopPredicate& stop) {
  start_loaded();
  const std::vector<const ClipStream*> refused = settle_decoding();
  const std::vector<const ClipFeed*> refused_feeds = settle_feeds();
  // Taken once: an output that fails later in this pass still holds its voices and waits for the
  // next sweep.
  const Mixer* failed_cable = failed_mixer(state_.cable);
  const Mixer* failed_monitor = failed_mixer(state_.monitor);
  // A clip that lost one of its outputs ends on both: the copy in the headphones only lets the user
  // hear what the cable carries, and a row that stays would claim the clip still goes out.
  std::vector<std::string> cut;
  for (const auto& record : state_.active) {
    if (record.output != nullptr && (record.output == failed_cable || record.output == failed_monitor)) {
      cut.push_back(record.key);
    }
  }
  auto on_failed_output = [&](const ActiveSound& record) {
    return std::find(cut.begin(), cut.end(), record.key) != cut.end() ||
           std::find(refused.begin(), refused.end(), record.clip.get()) != refused.end() ||
           (record.feed && std::find(refused_feeds.begin(), refused_feeds.end(), record.feed.get()) != refused_feeds.end());
  };

  std::vector<std::string> ended;
  std::vector<ActiveSound> kept;
  kept.reserve(state_.active.size());
  for (auto& record : state_.active) {
    if (record.voice.is_finished() || stop(record.key) || on_failed_output(record)) {
      ended.push_back(record.key);
      Voice released = std::move(record.voice);
    } else {
      kept.push_back(std::move(record));
    }
  }
  state_.active = std::move(kept);
  emit_ended(std::move(ended));
  if (std::string lost = close_failed_devices(failed_cable, failed_monitor); !lost.empty()) {
    events_.emit(DevicesLost{std::move(lost)});
  }

  // Free what the render threads have let go of since the last pass.
  if (state_.cable) state_.cable->collect();
  if (state_.monitor) state_.monitor->collect();

  if (state_.active.empty()) return;
  events_.emit(SoundProgress{progress_entries()});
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
