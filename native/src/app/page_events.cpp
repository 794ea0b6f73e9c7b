/*
 * Turns each engine event into the name and JSON payload the pages receive: page_event visits the
 * event variant and calls the to_page overload for the alternative it holds. Progress entries
 * become objects whose unknown duration or position is written as null.
 */
#include "app/page_events.h"

#include <optional>

namespace tamberlync::app {
namespace {

nlohmann::json or_null(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

PageEvent to_page(const audio::SoundStarted& e) { return {kSoundStarted, e.key}; }

PageEvent to_page(const audio::SoundFailed& e) { return {kSoundFailed, {{"error", e.error}, {"key", e.key}}}; }

PageEvent to_page(const audio::SoundProgress& e) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : e.entries) {
    entries.push_back({{"duration", or_null(entry.duration)},
                       {"key", entry.key},
                       {"paused", entry.paused},
                       {"pos", or_null(entry.pos)}});
  }
  return {kSoundProgress, std::move(entries)};
}

PageEvent to_page(const audio::SoundEnded& e) { return {kSoundEnded, e.key}; }

PageEvent to_page(const audio::DevicesLost& e) { return {kDevicesLost, e.text}; }

}  // namespace

PageEvent page_event(const audio::EngineEvent& event) {
  // Every alternative of EngineEvent needs its own to_page overload here, or this visit does not
  // compile.
  return std::visit([](const auto& e) { return to_page(e); }, event);
}

}  // namespace tamberlync::app
