// Press to sound on the audio bench: from sending Play to the clip's first sample on the cable's
// recording side, for a 1 s WAV and a 3-minute 44.1 kHz MP3, beside paplay playing the same file
// to the cable sink (started without a shell, process start included). Both are timed against the
// same continuous recording, so its own delay cancels out, and they take turns press by press, so
// that a busy machine weighs on both alike. Each clip is pressed with the microphone muted and with
// it live, as a user's is: the bench microphone's tone then passes into the cable all the time,
// turned down below the level that counts as the clip's onset. Then the same for a preview on the
// headphones after two quiet seconds, when that output has gone to sleep and the play has to wake it.
// Prints medians and the ratio to paplay; judges nothing. PRESS_TRIALS sets the presses per cell.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/page_events.h"
#include "audio/engine.h"

extern char** environ;

using namespace tamberlync::audio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr float kOnset = 0.2f;
// The live microphone's volume: the bench's half-scale tone at about 0.1 (the server's volume
// scale is cubic), well under the onset level, while the clips' square waves are at half scale.
constexpr const char* kLiveMicVolume = "58%";

// Lets a press wait until the engine has ended the previous one, so that no press waits behind the
// work of another. Prints the events with PRESS_VERBOSE, progress aside.
class EventLog final : public EventSink {
 public:
  void emit(const EngineEvent& event) override {
    auto [name, payload] = tamberlync::app::page_event(event);
    if (verbose_ && name != "sound-progress") {
      std::fprintf(stderr, "  %.*s %s\n", int(name.size()), name.data(), payload.dump().c_str());
    }
    if (name == "sound-ended" || name == "sound-failed") {
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    }
  }
  size_t ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool wait_ended(size_t count, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return ended_ >= count; });
  }

 private:
  bool verbose_ = std::getenv("PRESS_VERBOSE") != nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t ended_ = 0;
};

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int run(std::vector<std::string> args) {
  pid_t pid = spawn(std::move(args));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A continuous recording of a source, each block of about a millisecond stamped with the time it
// arrived here.
class Recorder {
 public:
  explicit Recorder(const std::string& device) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string dev = "--device=" + device;
    std::vector<std::string> args{"parec", dev, "--format=float32le", "--channels=1", "--rate=48000",
                                  "--latency-msec=5", "--raw"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    pipe_ = fdopen(fds[0], "r");
    thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    kill(pid_, SIGTERM);
    thread_.join();
    fclose(pipe_);
    waitpid(pid_, nullptr, 0);
  }
  // Arrival time of the first block after `since` whose peak exceeds the onset level.
  std::optional<Clock::time_point> onset_after(Clock::time_point since, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, wait, [&] {
      if (last_loud_ > since) found = first_loud_since(since);
      return found.has_value();
    });
    return found;
  }
  // Waits until the recording stayed below the onset level for `quiet` (at most five seconds).
  void wait_quiet(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return last_block_ - last_loud_ >= quiet; });
    loud_.clear();
  }

 private:
  std::optional<Clock::time_point> first_loud_since(Clock::time_point since) const {
    auto it = std::upper_bound(loud_.begin(), loud_.end(), since);
    if (it == loud_.end()) return std::nullopt;
    return *it;
  }
  // Reads a millisecond at a time, so that each stamp covers little audio.
  void loop() {
    float block[48];
    for (;;) {
      size_t n = fread(block, sizeof(float), 48, pipe_);
      if (n == 0) break;
      const auto now = Clock::now();
      float peak = 0.0f;
      for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(block[i]));
      std::lock_guard lock(mutex_);
      last_block_ = now;
      if (peak > kOnset) {
        loud_.push_back(now);
        last_loud_ = now;
      }
      changed_.notify_all();
    }
  }
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> loud_;  // arrival of every loud block since the last wait_quiet
  Clock::time_point last_loud_{};
  Clock::time_point last_block_{};
};

struct Figures {
  std::vector<double> ms;
  int trials = 0;
  double median() const {
    if (ms.empty()) return NAN;
    auto s = ms;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  double p95() const {
    if (ms.empty()) return NAN;
    auto s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, s.size() * 95 / 100)];
  }
};

double since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main() {
  const char* server = std::getenv("TAMBERLYNC_BENCH_SERVER");
  const int trials = std::max(1, std::atoi(std::getenv("PRESS_TRIALS") ? std::getenv("PRESS_TRIALS") : "30"));

  std::string pattern = (fs::temp_directory_path() / "tamberlync-press-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  struct Clip {
    const char* label;
    std::string path;
    std::string key;
  };
  std::vector<Clip> clips{{"1 s WAV, 48 kHz", (dir / "short.wav").string(), "file:short"},
                          {"3 min MP3, 44.1 kHz", (dir / "long.mp3").string(), "file:long"}};
  const std::string long_wav = (dir / "long.wav").string();
  if (run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", clips[0].path, "synth", "1", "square", "1000", "vol",
           "0.5"}) != 0 ||
      run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", long_wav, "synth", "180", "square", "1000", "vol",
           "0.5"}) != 0 ||
      run({"lame", "--quiet", "-b", "192", long_wav, clips[1].path}) != 0) {
    std::fprintf(stderr, "could not make the clips (sox and lame are needed)\n");
    return 1;
  }
  fs::remove(long_wav);

  auto events = std::make_shared<EventLog>();
  auto [sender, receiver] = EngineChannel::make();
  std::thread engine([receiver = std::move(receiver), events]() mutable { audio_thread(std::move(receiver), events); });
  auto [reply, answer] = OneShot<DevicesResult>::make();
  // The bench microphone, muted or live in turns below.
  sender.send(SetDevices{"", "CABLE Input (VB-Audio Virtual Cable)", "", std::move(reply)});
  auto ok = answer.receive();
  if (!ok || !*ok) {
    std::fprintf(stderr, "set devices failed\n");
    return 1;
  }
  run({"pactl", "set-source-volume", "test_mic", kLiveMicVolume});
  // The bench mic is silent only when muted.
  run({"pactl", "set-source-mute", "test_mic", "1"});

  // One press of each clip first, untimed: the first play of a session also loads the decoder's
  // libraries, which is not what is measured here.
  for (const Clip& clip : clips) {
    const size_t ended = events->ended();
    sender.send(Play{clip.path, clip.key, 1.0f, false});
    sender.send(Stop{clip.key});
    events->wait_ended(ended + 1, std::chrono::seconds(30));
  }

  // Cell m * clips + c: microphone muted (m = 0) or live (m = 1), clip c.
  constexpr size_t kMicStates = 2;
  std::vector<Figures> ours(kMicStates * clips.size()), paplay(kMicStates * clips.size());
  {
    Recorder recorder("cable_out");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < trials; ++i) {
      for (size_t cell = 0; cell < ours.size(); ++cell) {
        const size_t m = cell / clips.size(), c = cell % clips.size();
        if (c == 0) run({"pactl", "set-source-mute", "test_mic", m == 0 ? "1" : "0"});
        // Which goes first changes from press to press.
        for (int turn = 0; turn < 2; ++turn) {
          const bool tool = (turn == 0) == (i % 2 == 1);
          recorder.wait_quiet(std::chrono::milliseconds(300));
          Figures& f = tool ? paplay[cell] : ours[cell];
          ++f.trials;
          const size_t ended = events->ended();
          auto sent = Clock::now();
          pid_t player = -1;
          if (tool) {
            player = spawn({"paplay", "--device=cable_in", clips[c].path});
          } else {
            sender.send(Play{clips[c].path, clips[c].key, 1.0f, false});
          }
          auto heard = recorder.onset_after(sent, std::chrono::seconds(10));
          if (heard) f.ms.push_back(since(sent, *heard));
          if (std::getenv("PRESS_VERBOSE")) {
            std::fprintf(stderr, "%s %s, mic %s: %.1f ms\n", tool ? "paplay" : "ours", clips[c].key.c_str(),
                         m == 0 ? "muted" : "live", heard ? since(sent, *heard) : -1.0);
          }
          if (tool) {
            if (player > 0) {
              kill(player, SIGTERM);
              waitpid(player, nullptr, 0);
            }
          } else {
            sender.send(Stop{clips[c].key});
            if (!events->wait_ended(ended + 1, std::chrono::seconds(30))) std::fprintf(stderr, "a play never ended\n");
          }
        }
      }
    }
  }
  run({"pactl", "set-source-mute", "test_mic", "1"});

  Figures woken;
  {
    Recorder headphones("headphones.monitor");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < std::max(1, trials / 2); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the output falls asleep
      headphones.wait_quiet(std::chrono::milliseconds(100));
      ++woken.trials;
      const size_t ended = events->ended();
      auto sent = Clock::now();
      sender.send(Play{clips[0].path, "file:woken", 1.0f, true});
      if (auto heard = headphones.onset_after(sent, std::chrono::seconds(10))) woken.ms.push_back(since(sent, *heard));
      sender.send(Stop{"file:woken"});
      events->wait_ended(ended + 1, std::chrono::seconds(30));
    }
  }
  run({"pactl", "set-source-mute", "test_mic", "0"});
  run({"pactl", "set-source-volume", "test_mic", "100%"});

  std::printf("press to first sample on the cable, %s, medians (p95) of presses taken in turns:\n",
              server ? server : "sound server");
  std::printf("  %-22s %-10s %-22s %-22s %s\n", "clip", "microphone", "tamberlync Play", "paplay",
              "ratio (goal <= 1)");
  for (size_t m = 0; m < kMicStates; ++m) {
    for (size_t c = 0; c < clips.size(); ++c) {
      const Figures& a_fig = ours[m * clips.size() + c];
      const Figures& b_fig = paplay[m * clips.size() + c];
      char a[64], b[64];
      std::snprintf(a, sizeof a, "%.1f ms (%.1f) %d/%d", a_fig.median(), a_fig.p95(), int(a_fig.ms.size()),
                    a_fig.trials);
      std::snprintf(b, sizeof b, "%.1f ms (%.1f) %d/%d", b_fig.median(), b_fig.p95(), int(b_fig.ms.size()),
                    b_fig.trials);
      std::printf("  %-22s %-10s %-22s %-22s %.2f\n", clips[c].label, m == 0 ? "muted" : "live", a, b,
                  a_fig.median() / b_fig.median());
    }
    std::printf("  the long clip after the short one, microphone %s: %+.1f ms\n", m == 0 ? "muted" : "live",
                ours[m * clips.size() + 1].median() - ours[m * clips.size()].median());
  }
  std::printf("preview on the headphones, output asleep: median %.1f ms (p95 %.1f) %d/%d\n", woken.median(),
              woken.p95(), int(woken.ms.size()), woken.trials);

  { auto gone = std::move(sender); }
  engine.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
