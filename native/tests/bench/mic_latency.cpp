// Measures how late the microphone reaches the cable: the engine's pass-through against the sound
// server's own loopback module between the same devices, in the same run. Needs the audio bench
// (scripts/bench starts it).
//
// A click train goes into a combine sink whose two slaves are the cable and a "Bench Mic" feed. The
// cable's recording side then hears every click twice: directly, and again after the trip through
// the microphone path. The distance between the two is the pass-through delay.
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

using namespace tamberlync::audio;

namespace {

constexpr int kRate = 48000;
constexpr int kClicks = 12;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class NullSink final : public EventSink {
 public:
  void emit(const EngineEvent&) override {}
};

// Plays the click train into the combine sink while recording the cable; returns the delays in ms.
std::vector<double> measure() {
  std::vector<float> train(static_cast<size_t>(kRate) * (kClicks + 1), 0.0f);
  for (int c = 0; c < kClicks; ++c) {
    for (int i = 0; i < 24; ++i) train[static_cast<size_t>(c + 1) * kRate - kRate / 2 + i] = 0.8f;
  }
  // A file of this run's own: two runs at once must not play each other's clicks.
  std::string pattern = (std::filesystem::temp_directory_path() / "tamberlync-clicks-XXXXXX").string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) return {};
  close(fd);
  const std::string clicks = pattern;
  std::ofstream(clicks, std::ios::binary)
      .write(reinterpret_cast<const char*>(train.data()), static_cast<std::streamsize>(train.size() * sizeof(float)));

  size_t wanted = static_cast<size_t>(kRate) * (kClicks + 2);
  std::vector<float> rec(wanted);
  FILE* pipe = popen("parec --device=cable_out --format=float32le --channels=1 --rate=48000 --latency-msec=5 --raw 2>/dev/null", "r");
  std::thread player([&clicks] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run("pacat --device=both --format=float32le --channels=1 --rate=48000 --latency-msec=10 --raw '" + clicks + "'");
  });
  size_t got = 0;
  while (got < wanted) {
    size_t n = fread(rec.data() + got, sizeof(float), wanted - got, pipe);
    if (n == 0) break;
    got += n;
  }
  pclose(pipe);
  player.join();
  std::filesystem::remove(clicks);

  std::vector<long> onsets;
  for (size_t i = 0; i < got; ++i) {
    if (std::fabs(rec[i]) > 0.3f && (onsets.empty() || static_cast<long>(i) - onsets.back() > kRate / 50)) {
      onsets.push_back(static_cast<long>(i));
    }
  }
  // Pairs: a direct click, then its copy through the microphone path before the next click.
  std::vector<double> delays;
  for (size_t i = 0; i + 1 < onsets.size(); ++i) {
    long gap = onsets[i + 1] - onsets[i];
    if (gap < kRate * 9 / 10) {
      delays.push_back(gap * 1000.0 / kRate);
      ++i;
    }
  }
  return delays;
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
  std::string feed = run("pactl load-module module-null-sink sink_name=click_feed rate=48000 channels=1 "
                         "sink_properties=device.description=ClickFeed");
  std::string remap = run(R"(pactl load-module module-remap-source source_name=bench_mic master=click_feed.monitor )"
                          R"("source_properties='device.description=\"Bench Mic\"'")");
  std::string both = run("pactl load-module module-combine-sink sink_name=both slaves=click_feed,cable_in");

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
    report("tamberlync pass-through", measure());
  }

  std::string loopback = run("pactl load-module module-loopback source=bench_mic sink=cable_in");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  report("module-loopback (defaults)", measure());

  for (const std::string* id : {&loopback, &both, &remap, &feed}) run("pactl unload-module " + *id);
  return 0;
}
