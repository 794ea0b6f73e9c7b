// Measures how late the microphone reaches the cable: the engine's pass-through against the sound
// server's own loopback module between the same devices, in the same run. Needs the audio bench
// (scripts/bench starts it).
//
// A click train goes into a combine sink whose two slaves are the cable and a "Bench Mic" feed. The
// cable's recording side then hears every click twice: directly, and again after the trip through
// the microphone path. The distance between the two is the pass-through delay.
// On PipeWire the server's loopback (module-loopback through pipewire-pulse, a pw-loopback node)
// runs in the same graph cycle as the combine sink, so its copy can land on the very samples of
// the direct click: the two are then one louder click. A first recording with no microphone path
// gives the level of a click alone; a click heard louder than that, or stepping up part-way, is its
// copy arriving within the click itself.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/pulse/pulse_host.h"
#include "processes.h"

using namespace tamberlync::audio;
using namespace tamberlync::bench;

namespace {

constexpr int kRate = 48000;
constexpr int kClicks = 12;
constexpr int kClickSamples = 24;
constexpr float kThreshold = 0.3f;

class NullSink final : public EventSink {
 public:
  void emit(const EngineEvent&) override {}
};

// Plays `clicks` clicks into the combine sink while recording the cable; returns the recording.
std::vector<float> record_clicks(int clicks) {
  std::vector<float> train(static_cast<size_t>(kRate) * (clicks + 1), 0.0f);
  for (int c = 0; c < clicks; ++c) {
    for (int i = 0; i < kClickSamples; ++i) train[static_cast<size_t>(c + 1) * kRate - kRate / 2 + i] = 0.8f;
  }
  // A file of this run's own: two runs at once must not play each other's clicks.
  std::string pattern = (std::filesystem::temp_directory_path() / "tamberlync-clicks-XXXXXX").string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) return {};
  close(fd);
  const std::string file = pattern;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(train.data()), static_cast<std::streamsize>(train.size() * sizeof(float)));

  size_t wanted = static_cast<size_t>(kRate) * (clicks + 2);
  std::vector<float> rec(wanted);
  FILE* pipe = popen("parec --device=cable_out --format=float32le --channels=1 --rate=48000 --latency-msec=5 --raw 2>/dev/null", "r");
  std::thread player([&file] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    output_of("pacat --device=both --format=float32le --channels=1 --rate=48000 --latency-msec=10 --raw '" + file + "'");
  });
  size_t got = 0;
  while (got < wanted) {
    size_t n = fread(rec.data() + got, sizeof(float), wanted - got, pipe);
    if (n == 0) break;
    got += n;
  }
  pclose(pipe);
  player.join();
  std::filesystem::remove(file);
  rec.resize(got);
  return rec;
}

// A sound in the recording: where it starts, how long it lasts above the threshold, its peak.
struct Pulse {
  long start;
  long length;
  float peak;
};

std::vector<Pulse> pulses(const std::vector<float>& rec) {
  std::vector<Pulse> out;
  for (size_t i = 0; i < rec.size(); ++i) {
    const float level = std::fabs(rec[i]);
    if (level <= kThreshold) continue;
    const long at = static_cast<long>(i);
    // Samples of silence shorter than this belong to the same pulse.
    if (!out.empty() && at - (out.back().start + out.back().length) <= 4) {
      out.back().length = at - out.back().start + 1;
      out.back().peak = std::max(out.back().peak, level);
    } else {
      out.push_back({at, 1, level});
    }
  }
  return out;
}

// The level of a click heard alone: the median peak of a recording without any microphone path.
float lone_level(const std::vector<float>& rec) {
  std::vector<float> peaks;
  for (const Pulse& p : pulses(rec)) peaks.push_back(p.peak);
  if (peaks.empty()) return 0;
  std::sort(peaks.begin(), peaks.end());
  return peaks[peaks.size() / 2];
}

// The delays in ms: each direct click paired with its copy, whether the copy comes after it or
// lands on it (heard as the click growing louder than `lone`, from the sample it arrives on).
std::vector<double> delays(const std::vector<float>& rec, float lone) {
  const std::vector<Pulse> found = pulses(rec);
  std::vector<double> out;
  for (size_t i = 0; i < found.size(); ++i) {
    const Pulse& p = found[i];
    if (lone > 0 && p.peak > lone * 1.25f) {
      long step = p.start;
      while (std::fabs(rec[static_cast<size_t>(step)]) <= lone * 1.25f) ++step;
      out.push_back((step - p.start) * 1000.0 / kRate);
      continue;
    }
    if (i + 1 < found.size() && found[i + 1].start - p.start < kRate * 9 / 10) {
      out.push_back((found[i + 1].start - p.start) * 1000.0 / kRate);
      ++i;
    }
  }
  return out;
}

void report(const char* label, std::vector<double> delays) {
  if (delays.empty()) {
    std::printf("%-28s no clicks paired\n", label);
    return;
  }
  std::sort(delays.begin(), delays.end());
  std::printf("%-28s median %6.1f ms  min %6.1f  max %6.1f  (%zu clicks)\n", label, delays[delays.size() / 2],
              delays.front(), delays.back(), delays.size());
}

}  // namespace

int main() {
  std::string feed = output_of("pactl load-module module-null-sink sink_name=click_feed rate=48000 channels=1 "
                         "sink_properties=device.description=ClickFeed");
  std::string remap = output_of(R"(pactl load-module module-remap-source source_name=bench_mic master=click_feed.monitor )"
                          R"("source_properties='device.description=\"Bench Mic\"'")");
  std::string both = output_of("pactl load-module module-combine-sink sink_name=both slaves=click_feed,cable_in");

  // Let the feed's null sink leave its idle two-second blocks, then hear a click alone.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const float lone = lone_level(record_clicks(4));
  std::printf("a click alone on the cable: peak %.2f\n", lone);

  auto host = pulse::make_pulse_host();
  NullSink events;
  {
    Engine engine(*host, events);
    auto [reply, answer] = OneShot<DevicesResult>::make();
    engine.handle(SetDevices{"Bench Mic", "CABLE Input (VB-Audio Virtual Cable)", "", std::move(reply)});
    auto result = answer.receive();
    if (!result || !*result) {
      std::fprintf(stderr, "set devices failed: %s\n", result ? result->error().c_str() : "no answer");
      return 1;
    }
    // Let the feed's null sink leave its idle two-second blocks.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    report("tamberlync pass-through", delays(record_clicks(kClicks), lone));
  }

  std::string loopback = output_of("pactl load-module module-loopback source=bench_mic sink=cable_in");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  report("module-loopback (defaults)", delays(record_clicks(kClicks), lone));

  for (const std::string* id : {&loopback, &both, &remap, &feed}) output_of("pactl unload-module " + *id);
  return 0;
}
