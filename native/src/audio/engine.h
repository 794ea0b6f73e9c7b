#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "audio/channel.h"
#include "audio/clip_load.h"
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

// One clip on one output. A clip on both outputs has two records with the same key, the cable's first.
struct ActiveSound {
  std::string key;
  Voice voice;
  const Mixer* output = nullptr;  // the mix it plays in, so a failed output ends its own voices
  std::shared_ptr<ClipStream> clip{};  // the decoding that fills the voice's buffer
  std::shared_ptr<ClipFeed> feed{};    // or the feed that keeps a long clip's ring ahead of the voice
  bool failure_told = false;           // the feed's failure, once told
};

// A clip still being decoded while it plays, as the engine keeps track of it.
struct PlayingClip {
  std::shared_ptr<ClipStream> clip;
  std::string path;
  size_t targets = 0;      // outputs it plays on: a failure is written once per output
  uint32_t last_rate = 0;  // the rate of the last of them, whose length the key's duration tells
  std::optional<FileIdentity> file;  // the clip, once whole, is kept for later presses by this
};

// A press whose clip is being opened and primed off the engine's thread. Controls that arrive
// meanwhile are kept and applied when it starts; a Stop, StopAll or SetDevices cancels it.
struct LoadingPlay {
  uint64_t id = 0;
  Play message;
  std::vector<DeviceOutput*> targets;
  bool paused = false;
  std::optional<Duration> seek;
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

class ClipLoader;

class Engine {
 public:
  // Where a press's clip is opened and primed: on the engine's own thread before the handler
  // returns, or on loader threads (the program's audio thread), the clip starting at a later look.
  enum class Loading { Inline, OffThread };
  Engine(DeviceHost& host, EventSink& events, Loading loading = Loading::Inline);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the message's handler, then the sweep with the message's stop predicate.
  void handle(EngineCommand command);
  // Removes finished and stopped records and reports ended keys, then progress.
  void sweep(const StopPredicate& stop);
  std::vector<ProgressEntry> progress_entries() const;
  // Starts the presses whose clips have loaded since the last look; every sweep does this first.
  void start_loaded();
  // Called on a loader thread whenever a press has loaded, so that the loop looks at once. Before
  // the first press.
  void set_on_loaded(std::function<void()> on_loaded);
  // True while a press is being loaded off the engine's thread.
  bool loading() const { return !loading_.empty(); }
  // Loads handed to the loader threads and not taken back, cancelled ones included.
  size_t loads_in_flight() const;

  // For tests only: the devices and sounds the engine holds, to set up and check what its events do
  // not show. Nothing in the program calls this.
  EngineState& state_for_tests() { return state_; }

 private:
  void set_devices(SetDevices& message);
  void play(const Play& message);
  void start_play(const Play& message, const std::vector<DeviceOutput*>& targets, LoadedClip loaded, bool paused,
                  const std::optional<Duration>& seek);
  void cancel_loading(const StopPredicate& stop);
  void pause(const std::string& key, bool paused);
  void seek(const Seek& message);
  void set_volume(float volume);
  void emit_ended(std::vector<std::string> keys);
  std::vector<const ClipStream*> settle_decoding();
  std::vector<const ClipFeed*> settle_feeds();
  std::string close_failed_devices(const Mixer* failed_cable, const Mixer* failed_monitor);

  DeviceHost& host_;
  EventSink& events_;
  EngineState state_;
  std::vector<PlayingClip> decoding_;
  ClipCache cache_;
  std::unique_ptr<ClipLoader> loader_;
  std::vector<LoadingPlay> loading_;
  uint64_t next_load_ = 0;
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
