// Press to sound on the audio bench: from sending Play to the clip's first sample on the cable's
// recording side, for a 1 s WAV and a 3-minute 44.1 kHz MP3, and for the WAV's first press (a file
// the program has not played yet, which it decodes; a replay comes from what it holds, and a long
// clip is read from its file at every press). The anchor is a warm stream: pacat
// kept open on the cable with a 10 ms latency, fed silence at real time through a small pipe, that
// writes the same clip (decoded beforehand) from the press on. Beside it, paplay playing the file
// (started without a shell, process start included: a cold player). All are timed against the
// same continuous recording, so its own delay cancels out, and they take turns press by press, so
// that a busy machine weighs on all alike. Each clip is pressed with the microphone muted and with
// it live, as a user's is: the bench microphone's tone then passes into the cable all the time,
// turned down below the level that counts as the clip's onset; the microphone changes state once
// per half of the run, and the first press after a change waits until the server has made it. The
// clips take turns in one order, then in the other, so that none always follows the same thing
// (the second press below, a change of the microphone). A second press while a clip sounds
// (the first turned down below the onset level) is timed too. Then a preview on the headphones
// after two quiet seconds, when that output has gone to sleep and the play has to wake it.
// Prints medians and the ratios to the anchors; judges nothing. PRESS_TRIALS sets the presses per
// cell; the whole run stops itself after a time-out. PRESS_ONLY=ours|warm|paplay runs one player's
// presses alone (for telling which client a misbehaving server reacts to): the program's engine is
// then not even started unless it is "ours", nor the warm pacat unless it is "warm".
// PRESS_PAPLAY_STOP=term|int|kill names the signal that stops paplay after each press.
//
// paplay and the warm pacat send their audio through the socket, not through shared memory
// (PRESS_PLAYER_SHM=1 lets them use it). PulseAudio 16 keeps count of the shared blocks it holds
// from its clients, and when a client leaves while the server's own thread still holds some of
// them (paplay stopped in the middle of a play, on a loaded machine) the count can go wrong and
// the daemon aborts (memblock.c, stat_remove). A cold player playing a 3-minute clip has to be
// stopped mid-play; without shared memory it leaves the server no shared blocks to miscount.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/page_events.h"
#include "audio/engine.h"
#include "ends.h"
#include "processes.h"

using namespace tamberlync::audio;
using namespace tamberlync::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr float kOnset = 0.2f;
// The live microphone's volume: the bench's half-scale tone at about 0.1 (the server's volume
// scale is cubic), well under the onset level, while the clips' square waves are at half scale.
constexpr const char* kLiveMicVolume = "58%";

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
    pid_ = spawn(std::move(args), &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) std::abort();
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

// The fair anchor: a stream that is open and playing already when the press comes, as the
// program's own is. pacat plays into the cable with a 10 ms latency what this object writes into
// its standard input, a pipe of one page: silence at real time, in 2 ms blocks by the clock, and
// from a press on the clip's samples (48 kHz stereo float) until stop().
class WarmStream {
 public:
  WarmStream(const std::string& sink, std::vector<std::string> env) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string dev = "--device=" + sink;
    std::vector<std::string> args{"pacat", dev, "--format=float32le", "--channels=2", "--rate=48000",
                                  "--latency-msec=10", "--raw", "--client-name=warm anchor"};
    pid_ = spawn(std::move(args), &actions, std::move(env));
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) std::abort();
    close(fds[0]);
    fd_ = fds[1];
    thread_ = std::thread([this] { feed(); });
  }
  ~WarmStream() {
    quit_.store(true);
    thread_.join();
    close(fd_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // From the next block on, the clip plays (its samples must outlive the press).
  void press(const std::vector<float>* clip) {
    std::lock_guard lock(mutex_);
    clip_ = clip;
    at_ = 0;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    clip_ = nullptr;
  }

 private:
  static constexpr size_t kBlockFrames = 96;  // 2 ms
  void feed() {
    std::vector<float> block(kBlockFrames * 2);
    auto next = Clock::now();
    while (!quit_.load()) {
      std::fill(block.begin(), block.end(), 0.0f);
      {
        std::lock_guard lock(mutex_);
        if (clip_) {
          const size_t n = std::min(block.size(), clip_->size() - std::min(at_, clip_->size()));
          std::copy_n(clip_->begin() + static_cast<long>(at_), n, block.begin());
          at_ += n;
        }
      }
      if (write(fd_, block.data(), block.size() * sizeof(float)) < 0) return;
      next += std::chrono::microseconds(2000);
      std::this_thread::sleep_until(next);
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  const std::vector<float>* clip_ = nullptr;
  size_t at_ = 0;
};

// A clip's first seconds as 48 kHz stereo float, made with sox.
std::vector<float> decoded(const std::string& path, const fs::path& dir, double seconds) {
  const std::string raw = (dir / "decoded.raw").string();
  if (run({"sox", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", "2", raw, "trim", "0",
           std::to_string(seconds)}) != 0) {
    return {};
  }
  std::ifstream in(raw, std::ios::binary | std::ios::ate);
  std::vector<float> out(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  fs::remove(raw);
  return out;
}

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
  // Each press takes well under a second when all is well; past this something hangs (a sound
  // server that died, a press never heard), and the run ends rather than wait for ever.
  alarm(static_cast<unsigned>(120 + trials * 16));
  const std::string only = std::getenv("PRESS_ONLY") ? std::getenv("PRESS_ONLY") : "";
  if (!only.empty() && only != "ours" && only != "warm" && only != "paplay") {
    std::fprintf(stderr, "PRESS_ONLY is ours, warm or paplay, not \"%s\"\n", only.c_str());
    return 2;
  }
  const bool with_ours = only.empty() || only == "ours";
  const bool with_warm = only.empty() || only == "warm";
  const bool with_paplay = only.empty() || only == "paplay";
  // How paplay is stopped mid-play: PRESS_PAPLAY_STOP=term (the default), int or kill.
  const std::string stop_by = std::getenv("PRESS_PAPLAY_STOP") ? std::getenv("PRESS_PAPLAY_STOP") : "term";
  int stop_signal = SIGTERM;
  if (stop_by == "int") {
    stop_signal = SIGINT;
  } else if (stop_by == "kill") {
    stop_signal = SIGKILL;
  } else if (stop_by != "term") {
    std::fprintf(stderr, "PRESS_PAPLAY_STOP is term, int or kill, not \"%s\"\n", stop_by.c_str());
    return 2;
  }

  std::string pattern = (fs::temp_directory_path() / "tamberlync-press-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  struct Clip {
    const char* label;
    std::string path;
    std::string key;
    bool first_press = false;  // the program plays a copy it has never played
  };
  std::vector<Clip> clips{{"1 s WAV, 48 kHz", (dir / "short.wav").string(), "file:short"},
                          {"3 min MP3, 44.1 kHz", (dir / "long.mp3").string(), "file:long"},
                          {"1 s WAV, first press", (dir / "short.wav").string(), "file:fresh", true}};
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
  // The players' environment: see the top of this file.
  std::vector<std::string> player_env;
  if (!std::getenv("PRESS_PLAYER_SHM")) {
    const fs::path conf = dir / "client.conf";
    std::ofstream(conf) << "enable-shm = no\n";
    player_env.push_back("PULSE_CLIENTCONFIG=" + conf.string());
  }

  // PRESS_VERBOSE prints the events, progress aside.
  auto events = std::make_shared<Ends>(std::getenv("PRESS_VERBOSE") != nullptr);
  auto [sender, receiver] = EngineChannel::make();
  std::thread engine([receiver = std::move(receiver), events]() mutable { audio_thread(std::move(receiver), events); });
  // Without devices the engine opens no stream: the server sees none of its clients.
  if (with_ours) {
    auto [reply, answer] = OneShot<DevicesResult>::make();
    // The bench microphone, muted or live in turns below.
    sender.send(SetDevices{"", "CABLE Input (VB-Audio Virtual Cable)", "", std::move(reply)});
    auto ok = answer.receive();
    if (!ok || !*ok) {
      std::fprintf(stderr, "set devices failed\n");
      return 1;
    }
  }
  run({"pactl", "set-source-volume", "test_mic", kLiveMicVolume});
  // The bench mic is silent only when muted.
  run({"pactl", "set-source-mute", "test_mic", "1"});

  // One press of each clip first, untimed: the first play of a session also loads the decoder's
  // libraries, which is not what is measured here. The short clip plays to its end, so that the
  // program holds it whole from the first timed press on, as it does for any replay.
  for (const Clip& clip : clips) {
    if (!with_ours) break;
    if (clip.first_press) continue;
    const size_t ended = events->ended();
    const size_t started = events->started();
    sender.send(Play{clip.path, clip.key, 1.0f, false});
    if (clip.path != clips[0].path) {
      events->wait_started(started + 1, std::chrono::seconds(30));
      sender.send(Stop{clip.key});
    }
    events->wait_ended(ended + 1, std::chrono::seconds(30));
  }

  std::vector<std::vector<float>> samples;
  for (const Clip& clip : clips) samples.push_back(decoded(clip.path, dir, 3.0));
  // A copy of the clip under a name of its own for each first press: another file to the
  // program, whose first moments it has to decode.
  int copies = 0;
  auto fresh_copy = [&](const Clip& clip) {
    const fs::path copy = dir / ("fresh-" + std::to_string(++copies) + ".wav");
    fs::copy_file(clip.path, copy);
    return copy.string();
  };
  // Waits until the server tells the microphone's mute as set: it has carried the change out.
  auto mute_settled = [](bool muted) {
    const std::string want = muted ? "Mute: yes" : "Mute: no";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (output_of("pactl get-source-mute test_mic").find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };

  // Cell m * clips + c: microphone muted (m = 0) or live (m = 1), clip c. Players: the program,
  // the warm stream, paplay.
  constexpr size_t kMicStates = 2;
  enum Player { kOurs, kWarm, kPaplay, kPlayers };
  const char* player_names[kPlayers] = {"ours", "warm", "paplay"};
  std::vector<Figures> figures[kPlayers];
  for (auto& f : figures) f.resize(kMicStates * clips.size());
  std::vector<Figures> second(kMicStates);  // ours: the short clip pressed while the long one sounds
  {
    Recorder recorder("cable_out");
    std::optional<WarmStream> warm;
    if (with_warm) warm.emplace("cable_in", player_env);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The microphone changes state once per half of the run, never between the presses it would
    // weigh on; the first press after a change waits until the server has made it, and then, as
    // every press does, for a quiet recording.
    for (size_t m = 0; m < kMicStates; ++m) {
      run({"pactl", "set-source-mute", "test_mic", m == 0 ? "1" : "0"});
      if (!mute_settled(m == 0)) std::fprintf(stderr, "the server never told the microphone's new state\n");
      for (int i = 0; i < trials; ++i) {
        for (size_t k = 0; k < clips.size(); ++k) {
          // Every other round the clips go the other way round.
          const size_t c = i % 2 == 0 ? k : clips.size() - 1 - k;
          const size_t cell = m * clips.size() + c;
          // Which goes first changes from press to press.
          for (int turn = 0; turn < kPlayers; ++turn) {
            const auto who = static_cast<Player>((turn + i) % kPlayers);
            if ((who == kOurs && !with_ours) || (who == kWarm && !with_warm) || (who == kPaplay && !with_paplay)) continue;
            recorder.wait_quiet(std::chrono::milliseconds(300));
            Figures& f = figures[who][cell];
            ++f.trials;
            const size_t ended = events->ended();
            const std::string path = who == kOurs && clips[c].first_press ? fresh_copy(clips[c]) : clips[c].path;
            auto sent = Clock::now();
            pid_t player = -1;
            if (who == kPaplay) {
              player = spawn({"paplay", "--device=cable_in", path}, nullptr, player_env);
            } else if (who == kWarm) {
              warm->press(&samples[c]);
            } else {
              sender.send(Play{path, clips[c].key, 1.0f, false});
            }
            auto heard = recorder.onset_after(sent, std::chrono::seconds(10));
            if (heard) f.ms.push_back(since(sent, *heard));
            if (std::getenv("PRESS_VERBOSE")) {
              std::fprintf(stderr, "%s %s, mic %s: %.1f ms\n", player_names[who], clips[c].key.c_str(),
                           m == 0 ? "muted" : "live", heard ? since(sent, *heard) : -1.0);
            }
            if (who == kPaplay) {
              if (player > 0) {
                kill(player, stop_signal);
                waitpid(player, nullptr, 0);
              }
            } else if (who == kWarm) {
              warm->stop();
            } else {
              sender.send(Stop{clips[c].key});
              if (!events->wait_ended(ended + 1, std::chrono::seconds(30))) {
                std::fprintf(stderr, "a play never ended: %s (%s)\n", clips[c].key.c_str(), clips[c].label);
              }
              if (path != clips[c].path) fs::remove(path);
            }
          }
        }
        // A second press while the long clip sounds, turned down below the onset level even with
        // the live microphone beside it (0.075 + 0.1): the short clip must be heard as soon as a
        // press over silence is.
        if (!with_ours) continue;
        recorder.wait_quiet(std::chrono::milliseconds(300));
        const size_t ended = events->ended();
        const size_t started = events->started();
        sender.send(Play{clips[1].path, "file:under", 0.15f, false});
        // Sounding for a while: started (a loaded machine may take a while to load it; a stop
        // before that would cancel it, and it would never end), then 400 ms.
        events->wait_started(started + 1, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ++second[m].trials;
        auto sent = Clock::now();
        sender.send(Play{clips[0].path, clips[0].key, 1.0f, false});
        if (auto heard = recorder.onset_after(sent, std::chrono::seconds(10))) second[m].ms.push_back(since(sent, *heard));
        sender.send(Stop{clips[0].key});
        sender.send(Stop{"file:under"});
        if (!events->wait_ended(ended + 2, std::chrono::seconds(30))) {
          std::fprintf(stderr, "a play never ended: the second press or the clip under it\n");
        }
      }
    }
  }
  run({"pactl", "set-source-mute", "test_mic", "1"});

  Figures woken;
  {
    Recorder headphones("headphones.monitor");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; with_ours && i < std::max(1, trials / 2); ++i) {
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
  std::printf("  %-20s %-6s %-22s %-22s %-22s %-10s %s\n", "clip", "mic", "tamberlync Play", "warm pacat",
              "paplay", "/warm", "/paplay (goal <= 1)");
  auto cell_text = [](const Figures& f) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f ms (%.1f) %d/%d", f.median(), f.p95(), int(f.ms.size()), f.trials);
    return std::string(text);
  };
  for (size_t m = 0; m < kMicStates; ++m) {
    for (size_t c = 0; c < clips.size(); ++c) {
      const size_t cell = m * clips.size() + c;
      const Figures& a = figures[kOurs][cell];
      const Figures& w = figures[kWarm][cell];
      const Figures& p = figures[kPaplay][cell];
      std::printf("  %-20s %-6s %-22s %-22s %-22s %-10.2f %.2f\n", clips[c].label, m == 0 ? "muted" : "live",
                  cell_text(a).c_str(), cell_text(w).c_str(), cell_text(p).c_str(), a.median() / w.median(),
                  a.median() / p.median());
    }
    std::printf("  %-20s %-6s %-22s (the first press: %.1f ms)\n", "second press, WAV", m == 0 ? "muted" : "live",
                cell_text(second[m]).c_str(), figures[kOurs][m * clips.size()].median());
    auto later = [&](Player who, size_t a, size_t b) {
      return figures[who][m * clips.size() + a].median() - figures[who][m * clips.size() + b].median();
    };
    std::printf("  WAV minus MP3, microphone %s: replayed %+.1f ms, first press %+.1f ms (warm stream %+.1f ms)\n",
                m == 0 ? "muted" : "live", later(kOurs, 0, 1), later(kOurs, 2, 1), later(kWarm, 0, 1));
  }
  std::printf("preview on the headphones, output asleep: median %.1f ms (p95 %.1f) %d/%d\n", woken.median(),
              woken.p95(), int(woken.ms.size()), woken.trials);

  { auto gone = std::move(sender); }
  engine.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
