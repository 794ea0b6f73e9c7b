#pragma once

// What the engine tells the rest of the program, as plain values. The engine knows nothing of how
// they travel: the program turns them into the pages' events (app/page_events.h).

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamberlync::audio {

// A play put the clip on at least one output.
struct SoundStarted {
  std::string key;
};

// A play that could not start, or a clip whose decoding failed while it played: its file could not
// be read, decoded or resampled.
struct SoundFailed {
  std::string key;
  std::string error;
};

// One playing key, as the sweep finds it.
struct ProgressEntry {
  std::optional<double> duration;
  std::string key;
  bool paused = false;
  std::optional<double> pos;
};

// Every playing key, each once, in the order it was first put on: sent by every sweep while
// anything plays.
struct SoundProgress {
  std::vector<ProgressEntry> entries;
};

// The key's last voice finished, was stopped, or lost its output.
struct SoundEnded {
  std::string key;
};

// An open device stopped working (unplugged, unloaded, the sound server gone). The text names each
// lost device and why; the engine has closed what it lost.
struct DevicesLost {
  std::string text;
};

using EngineEvent = std::variant<SoundStarted, SoundFailed, SoundProgress, SoundEnded, DevicesLost>;

// Where the engine's events go: every page of every window. Emitting may fail; the engine ignores it.
// Called on the audio thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const EngineEvent& event) = 0;
};

}  // namespace tamberlync::audio
