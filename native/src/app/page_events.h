#pragma once

// The engine's events as the pages receive them: a name and a JSON payload each. The pages and the
// end-to-end tests read exactly these names and payloads.

#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/engine_events.h"

namespace tamberlync::app {

// The sound's key.
inline constexpr std::string_view kSoundStarted = "sound-started";
// {"error": text, "key": sound key}.
inline constexpr std::string_view kSoundFailed = "sound-failed";
// [{"duration", "key", "paused", "pos"}, ...]: duration and pos are null when unknown.
inline constexpr std::string_view kSoundProgress = "sound-progress";
// The sound's key.
inline constexpr std::string_view kSoundEnded = "sound-ended";
// A text naming each lost device and why.
inline constexpr std::string_view kDevicesLost = "devices-lost";

struct PageEvent {
  std::string_view name;
  nlohmann::json payload;
};

PageEvent page_event(const audio::EngineEvent& event);

}  // namespace tamberlync::app
