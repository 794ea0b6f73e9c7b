#include <algorithm>
#include <cstdio>
#include <optional>

#include "audio/clip_stream.h"
#include "audio/engine.h"

namespace tamberlync::audio {
namespace {

void report_play_failure(const std::string& path, const std::string& error) {
  std::fprintf(stderr, "play %s: %s\n", path.c_str(), error.c_str());
}

}  // namespace

// The clip starts as soon as its first moments are decoded and converted for each output; the rest
// is decoded on a thread of its own and appended while it plays, so no message waits behind it.
void Engine::play(const Play& message) {
  // An output whose stream has failed would hand the voice back, and the voice would never end:
  // it takes no new voices while it waits to be closed by the sweep.
  auto usable = [](const std::optional<DeviceOutput>& output) { return output && !output->mixer().gone(); };
  std::vector<DeviceOutput*> targets;
  if (usable(state_.cable) && !message.preview) targets.push_back(&*state_.cable);
  if (usable(state_.monitor)) targets.push_back(&*state_.monitor);

  auto announce = [&](const std::optional<std::string>& failure) {
    if (failure) events_.emit(SoundFailed{message.key, *failure});
    bool playing = std::any_of(state_.active.begin(), state_.active.end(),
                               [&](const ActiveSound& record) { return record.key == message.key; });
    if (playing) events_.emit(SoundStarted{message.key});
  };
  auto refuse = [&](const std::string& why, size_t times) {
    for (size_t i = 0; i < times; ++i) report_play_failure(message.path, why);
    announce(why);
  };

  // The file is opened and its start decoded even when nothing will play it, so a pad that cannot
  // play says so.
  auto opened = ClipStream::open(message.path);
  if (!opened) return refuse(opened.error(), targets.size());
  std::shared_ptr<ClipStream> clip = std::move(*opened);

  std::optional<std::string> failure;
  std::vector<std::pair<DeviceOutput*, ClipBuffer>> playing;
  for (DeviceOutput* output : targets) {
    auto buffer = clip->add_rate(output->rate());
    if (!buffer) {
      report_play_failure(message.path, buffer.error());
      if (!failure) failure = buffer.error();
      continue;
    }
    playing.emplace_back(output, std::move(*buffer));
  }
  // A file that fails before its first moments decode (no audio at all, junk after the header)
  // starts nothing.
  if (auto primed = clip->prime(); !primed) return refuse(primed.error(), playing.size());

  for (auto& [output, buffer] : playing) {
    state_.durations[message.key] = clip->length_at(output->rate()).transform([](Duration d) { return d.seconds(); });
    Voice voice = Voice::attach(output->mixer());
    voice.set_gain(message.volume);
    voice.append(std::move(buffer));
    state_.active.push_back(ActiveSound{message.key, std::move(voice), &output->mixer(), clip});
  }
  if (!playing.empty() && !clip->done()) {
    clip->start();
    decoding_.push_back(PlayingClip{std::move(clip), message.path, playing.size(), playing.back().first->rate()});
  }
  announce(failure);
}

// A clip whose decoding has stopped: its exact length replaces the header's, a failure is told as a
// failed play is, and a clip found too long stops. Decoding that nobody listens to any more is
// cancelled.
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
    if (first != state_.active.end()) {
      const std::string& key = first->key;
      // The length belongs to the newest press of the key.
      auto newest = std::find_if(state_.active.rbegin(), state_.active.rend(),
                                 [&](const ActiveSound& record) { return record.key == key; });
      if (newest->clip.get() == clip)
        state_.durations[key] = playing.clip->length_at(playing.last_rate).transform([](Duration d) { return d.seconds(); });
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

}  // namespace tamberlync::audio
