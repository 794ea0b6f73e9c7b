#include <algorithm>
#include <cstdio>
#include <optional>

#include "audio/decode_clip.h"
#include "audio/engine.h"
#include "audio/resample_clip.h"

namespace tamberlync::audio {
namespace {

void report_play_failure(const std::string& path, const std::string& error) {
  std::fprintf(stderr, "play %s: %s\n", path.c_str(), error.c_str());
}

}  // namespace

void Engine::play(const Play& message) {
  // An output whose stream has failed would hand the voice back, and the voice would never end:
  // it takes no new voices while it waits to be closed by the sweep.
  auto usable = [](const std::optional<DeviceOutput>& output) { return output && !output->mixer().gone(); };
  std::vector<DeviceOutput*> targets;
  if (usable(state_.cable) && !message.preview) targets.push_back(&*state_.cable);
  if (usable(state_.monitor)) targets.push_back(&*state_.monitor);

  // The file is decoded even when nothing will play it, so a pad that cannot play says so.
  auto clip = decode_clip(message.path);
  std::optional<std::string> failure;
  if (!clip) failure = clip.error();
  // Outputs at the clip's own rate share the decoded samples; any other gets its own conversion,
  // made where running out of memory is answered as an error.
  std::optional<ClipBuffer> as_decoded;
  for (DeviceOutput* output : targets) {
    if (!clip) {
      report_play_failure(message.path, clip.error());
      continue;
    }
    if (output->rate() == clip->rate && !as_decoded) as_decoded.emplace(clip->channels, clip->rate, std::move(clip->samples));
    std::expected<ClipBuffer, std::string> buffer =
        output->rate() == clip->rate
            ? std::expected<ClipBuffer, std::string>(*as_decoded)
            : resample_clip(as_decoded ? as_decoded->samples() : std::span<const float>(clip->samples), clip->channels,
                            clip->rate, output->rate());
    if (!buffer) {
      report_play_failure(message.path, buffer.error());
      if (!failure) failure = buffer.error();
      continue;
    }
    state_.durations[message.key] = buffer->duration().seconds();
    Voice voice = Voice::attach(output->mixer());
    voice.set_gain(message.volume);
    voice.append(std::move(*buffer));
    state_.active.push_back(ActiveSound{message.key, std::move(voice), &output->mixer()});
  }
  if (failure) events_.emit(kSoundFailed, nlohmann::json{{"error", *failure}, {"key", message.key}});

  bool playing = std::any_of(state_.active.begin(), state_.active.end(),
                             [&](const ActiveSound& record) { return record.key == message.key; });
  if (playing) events_.emit(kSoundStarted, message.key);
}

}  // namespace tamberlync::audio
