// Measures pad latency on the audio bench: from sending Play for a short 48 kHz WAV to its first
// sample on the cable's recording side, beside paplay playing the same file to the cable sink.
// Both are timed against the same continuous recording, so its own delay cancels out. Then the
// same for a preview on the headphones after two quiet seconds, when that output has gone to
// sleep and the play has to wake it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"

using namespace tamberlync::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr int kTrials = 50;

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

// A continuous recording of the cable, each sample stamped with the time it arrived here.
class Recorder {
 public:
  explicit Recorder(const std::string& device) {
    pipe_ = popen(("parec --device=" + device +
                   " --format=float32le --channels=1 --rate=48000 --latency-msec=5 --raw 2>/dev/null").c_str(), "r");
    thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
    pclose(pipe_);
  }
  // Arrival time of the first sample after `since` whose magnitude exceeds the threshold.
  std::optional<Clock::time_point> onset_after(Clock::time_point since, std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& [when, level] : blocks_) {
          if (when > since && level > 0.2f) return when;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    blocks_.clear();
  }

 private:
  // Small reads so each stamp covers a millisecond or two of audio.
  void loop() {
    float block[48];
    while (!stop_) {
      size_t n = fread(block, sizeof(float), 48, pipe_);
      if (n == 0) break;
      float peak = 0.0f;
      for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(block[i]));
      std::lock_guard lock(mutex_);
      blocks_.emplace_back(Clock::now(), peak);
    }
  }
  FILE* pipe_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, float>> blocks_;
};

void report(const char* label, std::vector<double> ms, int trials) {
  if (ms.empty()) {
    std::printf("%-22s no onsets\n", label);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s median %6.1f ms  p95 %6.1f ms  (%zu of %d plays)\n", label, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.size(), trials);
}

}  // namespace

int main() {
  const std::string clip = "/tmp/tamberlync-pad-latency.wav";
  if (std::system(("sox -n -r 48000 -c 2 -b 16 " + clip + " synth 0.15 square 1000 vol 0.5").c_str()) != 0) return 1;

  auto events = std::make_shared<NullSink>();
  auto [sender, receiver] = EngineChannel::make();
  std::thread engine([receiver = std::move(receiver), events]() mutable { audio_thread(std::move(receiver), events); });
  auto [reply, answer] = OneShot<DevicesResult>::make();
  // No microphone: the recording must hear the clip alone.
  sender.send(SetDevices{"", "CABLE Input (VB-Audio Virtual Cable)", "", std::move(reply)});
  auto ok = answer.receive();
  if (!ok || !*ok) {
    std::fprintf(stderr, "set devices failed\n");
    return 1;
  }
  // The bench mic is silent only when muted.
  std::system("pactl set-source-mute test_mic 1");

  Recorder recorder("cable_out");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<double> ours, paplay;
  for (int i = 0; i < kTrials; ++i) {
    recorder.clear();
    auto sent = Clock::now();
    sender.send(Play{clip, "file:latency", 1.0f, false});
    if (auto heard = recorder.onset_after(sent, std::chrono::seconds(2))) {
      ours.push_back(std::chrono::duration<double, std::milli>(*heard - sent).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (int i = 0; i < kTrials; ++i) {
    recorder.clear();
    auto sent = Clock::now();
    std::thread player([&] { std::system(("paplay --device=cable_in " + clip).c_str()); });
    if (auto heard = recorder.onset_after(sent, std::chrono::seconds(2))) {
      paplay.push_back(std::chrono::duration<double, std::milli>(*heard - sent).count());
    }
    player.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::vector<double> woken;
  {
    Recorder headphones("headphones.monitor");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < kTrials / 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the output falls asleep
      headphones.clear();
      auto sent = Clock::now();
      sender.send(Play{clip, "file:latency", 1.0f, true});
      if (auto heard = headphones.onset_after(sent, std::chrono::seconds(2))) {
        woken.push_back(std::chrono::duration<double, std::milli>(*heard - sent).count());
      }
    }
  }
  std::system("pactl set-source-mute test_mic 0");
  report("tamberlync Play", ours, kTrials);
  report("paplay", paplay, kTrials);
  report("preview, output asleep", woken, kTrials / 2);

  { auto gone = std::move(sender); }
  engine.join();
  return 0;
}
