#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine.h"
#include "support/temp_dir.h"

namespace tamberlync::test {

inline const std::string kCableInput = "CABLE Input (VB-Audio Virtual Cable)";
inline const std::string kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";
inline const std::string kHeadphones = "Headphones";
inline const std::string kTestMic = "Test Mic";

// Runs a shell command; returns its standard output. Fails the calling test on a non-zero exit.
std::string run(const std::string& command);

// Interleaved float samples recorded from a source of the bench.
struct Recording {
  int channels = 2;
  int rate = 48000;
  std::vector<float> samples;

  size_t frames() const { return samples.size() / channels; }
  std::vector<float> channel(int c, size_t from_frame = 0) const;
};

// Records `seconds` of audio from the source with the server name `source` (for example
// "cable_out") as 32-bit float at the given format.
Recording record(const std::string& source, double seconds, int channels = 2, int rate = 48000);

double rms(const std::vector<float>& x);
// Frequency estimated from the zero crossings.
double frequency(const std::vector<float>& x, int rate);
// Amplitude of the sine at `freq` in x (Goertzel): 0.5 for a half-scale tone.
double tone(const std::vector<float>& x, double freq, int rate);
// The level of the tone at `freq` in x as it sounds between dropouts, where a loaded machine had the
// sink play silence (support/listen.h).
double steady_tone(const std::vector<float>& x, double freq, int rate);
// Index of the first sample whose magnitude reaches `threshold`, or -1.
long onset(const std::vector<float>& x, float threshold);

// Collects the events the engine emits, from any thread, as the pages receive them: each event's
// name and JSON payload.
class RecordingSink final : public audio::EventSink {
 public:
  void emit(const audio::EngineEvent& event) override;
  std::vector<std::pair<std::string, nlohmann::json>> take();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Applies a device choice on an engine driven by the calling thread and returns the answer.
audio::DevicesResult set_devices(audio::Engine& engine, const std::string& mic, const std::string& cable,
                                 const std::string& monitor);

// The audio thread on its own thread, driven through its channel as the shell drives it.
class EngineRunner {
 public:
  EngineRunner();
  ~EngineRunner();  // drops the sender and joins the thread
  void send(audio::EngineCommand command) { sender_->send(std::move(command)); }
  audio::DevicesResult set_devices(const std::string& mic, const std::string& cable, const std::string& monitor);
  // Waits up to `timeout` for an event named `name` (with `payload` unless it is null); returns it
  // and forgets every event up to it.
  std::optional<nlohmann::json> wait_for(const std::string& name, const nlohmann::json& payload = nullptr,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits up to `timeout` until an event named `name` has come with each of `payloads`, in any
  // order (sounds end in the order the machine lets them, not the one a test expects); forgets
  // every event up to the last of them. Answers the payloads that never came.
  std::vector<nlohmann::json> wait_for_each(const std::string& name, std::vector<nlohmann::json> payloads,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same, for an event emitted after this call.
  std::optional<nlohmann::json> next(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();

 private:
  std::optional<audio::EngineSender> sender_;
  std::thread thread_;
  std::vector<std::pair<std::string, nlohmann::json>> seen_;
};

// A WAV file of a sine made with sox in a temporary folder; removed with the object.
class ToneFile {
 public:
  ToneFile(double freq, double seconds, int rate = 48000, int channels = 2, double amplitude = 0.5);
  const std::string& path() const { return path_; }

 private:
  TempDir dir_{"tamberlync-tone"};
  std::string path_;
};

// The descriptions of the server's sinks ("sinks") or of its sources that are no sink's monitor
// ("sources"), in the server's order, as pactl reports them.
std::vector<std::string> server_names(const std::string& kind);

// The names the device layer lists in one direction, in its order; an endpoint whose name cannot be
// read is left out. Fails the calling test when the listing fails.
std::vector<std::string> device_names(audio::DeviceHost& host, audio::DataFlow flow);

// One of this program's playback streams as the server lists it.
struct PlaybackStream {
  uint32_t index = 0;
  std::string sink;  // the server's name of the sink it plays into
  std::string name;  // the stream's own name
  bool corked = false;
};
// The playback streams of the program (all its connections) that the server holds now.
std::vector<PlaybackStream> program_playback_streams();

// Puts the bench back the way the script made it, every device in its order, after a test unloaded
// the cable.
void restore_cable();
// Makes every device of the bench again in its order, whatever a test did to them, with some
// descriptions replaced: {"CABLE Input (VB-Audio Virtual Cable)", "Plain Sink"} makes the cable's
// sink under another name.
void rebuild_bench(const std::vector<std::pair<std::string, std::string>>& descriptions = {});
// Waits until devices made again carry audio at once, as the script's own do.
void settle_bench();
// Whether the bench runs on PipeWire.
bool on_pipewire();

}  // namespace tamberlync::test
