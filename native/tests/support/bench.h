#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine.h"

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
// Index of the first sample whose magnitude reaches `threshold`, or -1.
long onset(const std::vector<float>& x, float threshold);

// Collects the events the engine emits, from any thread.
class RecordingSink final : public audio::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::vector<std::pair<std::string, nlohmann::json>> take();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Applies a device choice on an engine driven by the calling thread and returns the answer.
audio::DevicesResult set_devices(audio::Engine& engine, const std::string& mic, const std::string& cable,
                                 const std::string& monitor);

// Puts the bench's cable back the way the bench script made it, after a test unloaded it.
void restore_cable();

}  // namespace tamberlync::test
