#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "audio/channel.h"
#include "audio/device_host.h"
#include "audio/device_output.h"
#include "audio/engine_events.h"
#include "audio/voice.h"

namespace tamberlync::audio {

using DevicesResult = std::expected<void, std::string>;

// The messages of the engine channel.
struct SetDevices {
  std::string mic;
  std::string cable;
  std::string monitor;
  OneShot<DevicesResult>::Sender reply;
};
struct Play {
  std::string path;
  std::string key;
  float volume = 1.0f;
  bool preview = false;
};
struct Stop {
  std::string key;
};
struct Pause {
  std::string key;
};
struct Resume {
  std::string key;
};
struct Seek {
  std::string key;
  double secs = 0.0;
};
struct StopAll {};
struct SetVolume {
  float volume = 1.0f;
};
using EngineCommand = std::variant<SetDevices, Play, Stop, Pause, Resume, Seek, StopAll, SetVolume>;

using EngineChannel = Channel<EngineCommand>;
using EngineSender = EngineChannel::Sender;
using EngineReceiver = EngineChannel::Receiver;

class ClipStream;

// One clip on one output. A clip on both outputs has two records with the same key, the cable's first.
struct ActiveSound {
  std::string key;
  Voice voice;
  const Mixer* output = nullptr;  // the mix it plays in, so a failed output ends its own voices
  std::shared_ptr<ClipStream> clip{};  // the decoding that fills the voice's buffer
};

// A clip still being decoded while it plays, as the engine keeps track of it.
struct PlayingClip {
  std::shared_ptr<ClipStream> clip;
  std::string path;
  size_t targets = 0;      // outputs it plays on: a failure is written once per output
  uint32_t last_rate = 0;  // the rate of the last of them, whose length the key's duration tells
};

// The microphone's capture stream as the engine watches it: the stream itself is owned by the
// cable's mix.
struct CaptureWatch {
  std::string name;
  std::shared_ptr<const StreamFailure> failure;
};

// Which records the sweep after a message removes besides the finished ones.
struct StopPredicate {
  enum class Kind { None, Key, All } kind = Kind::None;
  std::string key;
  bool operator()(const std::string& candidate) const {
    return kind == Kind::All || (kind == Kind::Key && candidate == key);
  }
};

// The engine's state, owned by the audio thread alone.
struct EngineState {
  std::vector<ActiveSound> active;
  std::unordered_map<std::string, std::optional<double>> durations;
  std::optional<DeviceOutput> cable;
  std::optional<DeviceOutput> monitor;
  std::optional<CaptureWatch> mic;
};

class Engine {
 public:
  Engine(DeviceHost& host, EventSink& events);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the message's handler, then the sweep with the message's stop predicate.
  void handle(EngineCommand command);
  // Removes finished and stopped records and reports ended keys, then progress.
  void sweep(const StopPredicate& stop);
  std::vector<ProgressEntry> progress_entries() const;

  // For tests only: the devices and sounds the engine holds, to set up and check what its events do
  // not show. Nothing in the program calls this.
  EngineState& state_for_tests() { return state_; }

 private:
  void set_devices(SetDevices& message);
  void play(const Play& message);
  void pause(const std::string& key, bool paused);
  void seek(const Seek& message);
  void set_volume(float volume);
  void emit_ended(std::vector<std::string> keys);
  std::vector<const ClipStream*> settle_decoding();
  std::string close_failed_devices(const Mixer* failed_cable, const Mixer* failed_monitor);

  DeviceHost& host_;
  EventSink& events_;
  EngineState state_;
  std::vector<PlayingClip> decoding_;
};

// The audio thread's body: handles messages one at a time, sweeping after each and at least every
// 100 ms, until every sender is gone.
void audio_thread(EngineReceiver commands, std::shared_ptr<EventSink> events);
// The same on a given device layer.
void audio_thread(EngineReceiver commands, std::shared_ptr<EventSink> events, std::unique_ptr<DeviceHost> host);

// Look-ups of an endpoint by its name, compared byte for byte.
std::expected<Device, std::string> find_output_device(DeviceHost& host, const std::string& name);
std::expected<Device, std::string> find_device(std::vector<Device> devices, DataFlow keep, const std::string& name);

}  // namespace tamberlync::audio
