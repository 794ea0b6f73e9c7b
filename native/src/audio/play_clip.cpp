#include <algorithm>
#include <cstdio>
#include <optional>

#include "audio/clip_load.h"
#include "audio/clip_loader.h"
#include "audio/engine.h"

namespace tamberlync::audio {
namespace {

void report_play_failure(const std::string& path, const std::string& error) {
  std::fprintf(stderr, "play %s: %s\n", path.c_str(), error.c_str());
}

std::optional<double> seconds_of(const std::optional<Duration>& length) {
  return length.transform([](Duration d) { return d.seconds(); });
}

}  // namespace

// The clip starts as soon as its first moments are decoded and converted for each output. A short
// clip is decoded whole on a thread of its own while it plays (or is taken as it is from the cache);
// a long one plays from its file through a feed per output that keeps a few seconds ahead.
void Engine::play(const Play& message) {
  // An output whose stream has failed would hand the voice back, and the voice would never end:
  // it takes no new voices while it waits to be closed by the sweep.
  auto usable = [](const std::optional<DeviceOutput>& output) { return output && !output->mixer().gone(); };
  std::vector<DeviceOutput*> targets;
  if (usable(state_.cable) && !message.preview) targets.push_back(&*state_.cable);
  if (usable(state_.monitor)) targets.push_back(&*state_.monitor);
  std::vector<ClipTarget> formats;
  for (DeviceOutput* output : targets) formats.push_back(ClipTarget{output->rate(), output->mixer().channels()});

  if (loader_) {
    const uint64_t id = ++next_load_;
    loading_.push_back(LoadingPlay{id, message, targets, false, std::nullopt});
    loader_->submit(ClipLoader::Job{id, message.path, std::move(formats)});
    return;
  }
  // The file is opened and its start decoded even when nothing will play it, so a pad that cannot
  // play says so.
  start_play(message, targets, load_clip(message.path, formats, cache_), false, std::nullopt);
}

void Engine::start_loaded() {
  if (!loader_) return;
  for (ClipLoader::Done& done : loader_->take_done()) {
    auto it = std::find_if(loading_.begin(), loading_.end(), [&](const LoadingPlay& p) { return p.id == done.id; });
    // Cancelled meanwhile: it never starts, and what it made goes here.
    if (it == loading_.end()) continue;
    LoadingPlay pending = std::move(*it);
    loading_.erase(it);
    start_play(pending.message, pending.targets, std::move(done.clip), pending.paused, pending.seek);
  }
}

size_t Engine::loads_in_flight() const { return loader_ ? loader_->unfinished() : 0; }

void Engine::cancel_loading(const StopPredicate& stop) {
  std::erase_if(loading_, [&](const LoadingPlay& pending) {
    if (!stop(pending.message.key)) return false;
    if (loader_) loader_->drop(pending.id);
    return true;
  });
}

void Engine::start_play(const Play& message, const std::vector<DeviceOutput*>& targets, LoadedClip loaded,
                        bool paused, const std::optional<Duration>& seek) {
  auto announce = [&](const std::optional<std::string>& failure) {
    if (failure) events_.emit(SoundFailed{message.key, *failure});
    bool playing = std::any_of(state_.active.begin(), state_.active.end(),
                               [&](const ActiveSound& record) { return record.key == message.key; });
    if (playing) events_.emit(SoundStarted{message.key});
  };

  if (loaded.refused) {
    for (size_t i = 0; i < targets.size(); ++i) report_play_failure(message.path, *loaded.refused);
    return announce(loaded.refused);
  }
  for (const std::string& why : loaded.failures) report_play_failure(message.path, why);
  std::optional<std::string> failure;
  if (!loaded.failures.empty()) failure = loaded.failures.front();

  size_t started = 0;
  uint32_t last_rate = 0;
  for (size_t i = 0; i < targets.size() && i < loaded.targets.size(); ++i) {
    if (!loaded.targets[i]) continue;
    LoadedTarget& target = *loaded.targets[i];
    DeviceOutput* output = targets[i];
    state_.durations[message.key] = seconds_of(target.length);
    Voice voice = Voice::attach(output->mixer(), [&](Voice& v) {
      v.set_gain(message.volume);
      v.append(std::move(target.buffer));
      if (paused) v.set_paused(true);
      if (seek) v.seek(*seek);
    });
    if (target.feed) target.feed->start();
    state_.active.push_back(ActiveSound{message.key, std::move(voice), &output->mixer(), loaded.stream, target.feed});
    ++started;
    last_rate = output->rate();
  }
  if (loaded.stream) {
    if (started > 0 && !loaded.stream->done()) {
      loaded.stream->start();
      decoding_.push_back(PlayingClip{std::move(loaded.stream), message.path, started, last_rate, loaded.file});
    } else if (loaded.file && loaded.stream->ended() && !loaded.stream->failure()) {
      cache_.keep(*loaded.file, loaded.stream->stores());
    }
  }
  announce(failure);
}

// A clip whose decoding has stopped: its exact length replaces the header's, a failure is told as a
// failed play is, and a clip found too long stops. A clip decoded whole is kept for later presses.
// Decoding that nobody listens to any more is cancelled.
std::vector<const ClipStream*> Engine::settle_decoding() {
  std::vector<const ClipStream*> refused;
  std::vector<PlayingClip> still;
  for (PlayingClip& playing : decoding_) {
    const ClipStream* clip = playing.clip.get();
    auto holds = [&](const ActiveSound& record) { return record.clip.get() == clip; };
    auto first = std::find_if(state_.active.begin(), state_.active.end(), holds);
    if (!playing.clip->done()) {
      if (first == state_.active.end()) playing.clip->cancel();
      still.push_back(std::move(playing));
      continue;
    }
    playing.clip->join();
    if (playing.clip->cancelled() && !playing.clip->failure()) continue;
    if (playing.file && playing.clip->ended() && !playing.clip->failure())
      cache_.keep(*playing.file, playing.clip->stores());
    if (first != state_.active.end()) {
      const std::string& key = first->key;
      // The length belongs to the newest press of the key.
      auto newest = std::find_if(state_.active.rbegin(), state_.active.rend(),
                                 [&](const ActiveSound& record) { return record.key == key; });
      if (newest->clip.get() == clip)
        state_.durations[key] = seconds_of(playing.clip->length_at(playing.last_rate));
      if (const auto& why = playing.clip->failure()) {
        for (size_t i = 0; i < playing.targets; ++i) report_play_failure(playing.path, *why);
        events_.emit(SoundFailed{key, *why});
        if (playing.clip->refused()) refused.push_back(clip);
      }
    }
  }
  decoding_ = std::move(still);
  return refused;
}

// Long clips: a feed that failed part-way is told once per press (its voice plays out what
// decoded, unless the clip was found too long), and the key's length becomes exact once a feed has
// reached the end.
std::vector<const ClipFeed*> Engine::settle_feeds() {
  std::vector<const ClipFeed*> refused;
  std::vector<std::string> told;
  for (size_t i = 0; i < state_.active.size(); ++i) {
    ActiveSound& record = state_.active[i];
    if (!record.feed) continue;
    bool newest = std::none_of(state_.active.begin() + static_cast<ptrdiff_t>(i) + 1, state_.active.end(),
                               [&](const ActiveSound& later) { return later.key == record.key; });
    if (newest) state_.durations[record.key] = seconds_of(record.feed->length());
    if (record.failure_told || !record.feed->failed()) continue;
    record.failure_told = true;
    const std::string& why = record.feed->failure();
    std::fprintf(stderr, "play %s: %s\n", record.key.c_str(), why.c_str());
    // Both outputs of one press fail alike: the key hears of it once per sweep.
    if (std::find(told.begin(), told.end(), record.key) == told.end()) {
      told.push_back(record.key);
      events_.emit(SoundFailed{record.key, why});
    }
    if (record.feed->refused()) refused.push_back(record.feed.get());
  }
  return refused;
}

}  // namespace tamberlync::audio
