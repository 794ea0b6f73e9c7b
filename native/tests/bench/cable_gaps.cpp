// Dropouts on the cable while the machine is busy: 10 ms stretches of silence in what the cable's
// recording side hears, per minute, idle and with twice as many busy processes as cores.
//   - a tone pressed in the program (the microphone muted), against paplay of the same file into
//     the same cable, in the same run;
//   - the microphone passed into the cable by the program, against the sound server's own
//     loopback between the same devices (module-loopback on PulseAudio, pw-loopback on PipeWire).
// A gap counts between the first and the last loud stretch of a recording, so a late start or an
// early end is no dropout. Prints the table; judges nothing. GAP_SECONDS sets the tone's length
// (25 s by default); the whole run stops itself after a time-out.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/page_events.h"
#include "audio/engine.h"
#include "ends.h"
#include "processes.h"

using namespace tamberlync::audio;
using namespace tamberlync::bench;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;
constexpr size_t kGap = kRate / 100;  // 10 ms
constexpr float kLoud = 0.05f;        // the tones are at half scale; silence is 0

// Twice as many processes as cores, each spinning, for as long as the object lives (and never
// longer than this process).
class Load {
 public:
  Load() {
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < 2 * cores; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// `seconds` of the cable's recording side, mono.
std::vector<float> record_cable(double seconds) {
  std::vector<float> rec(static_cast<size_t>(seconds * kRate));
  FILE* pipe = popen(
      "parec --device=cable_out --format=float32le --channels=1 --rate=48000 --latency-msec=20 --raw 2>/dev/null", "r");
  if (!pipe) return {};
  size_t got = 0;
  while (got < rec.size()) {
    size_t n = fread(rec.data() + got, sizeof(float), rec.size() - got, pipe);
    if (n == 0) break;
    got += n;
  }
  pclose(pipe);
  rec.resize(got);
  return rec;
}

struct Gaps {
  size_t gaps = 0;
  double heard_s = 0.0;  // from the first loud stretch to the last
  double per_minute() const { return heard_s > 0.0 ? gaps * 60.0 / heard_s : NAN; }
};

// Silent 10 ms stretches between the first and the last loud one.
Gaps count_gaps(const std::vector<float>& rec) {
  std::vector<bool> loud;
  for (size_t at = 0; at + kGap <= rec.size(); at += kGap) {
    float peak = 0.0f;
    for (size_t i = at; i < at + kGap; ++i) peak = std::max(peak, std::fabs(rec[i]));
    loud.push_back(peak > kLoud);
  }
  auto first = std::find(loud.begin(), loud.end(), true);
  auto last = std::find(loud.rbegin(), loud.rend(), true);
  Gaps g;
  if (first == loud.end()) return g;
  const size_t from = static_cast<size_t>(first - loud.begin());
  const size_t to = loud.size() - static_cast<size_t>(last - loud.rbegin());
  g.gaps = static_cast<size_t>(std::count(loud.begin() + static_cast<long>(from), loud.begin() + static_cast<long>(to), false));
  g.heard_s = (to - from) * 0.01;
  if (std::getenv("GAPS_VERBOSE")) {
    std::fprintf(stderr, "  gaps at (s from the first sound):");
    for (size_t i = from; i < to; ++i) {
      if (!loud[i]) std::fprintf(stderr, " %.2f", (i - from) * 0.01);
    }
    std::fprintf(stderr, "\n");
  }
  return g;
}

struct Bench {
  std::shared_ptr<Ends> events = std::make_shared<Ends>();
  EngineSender sender;
  std::thread thread;
  explicit Bench(std::pair<EngineSender, EngineReceiver> channel) : sender(std::move(channel.first)) {
    thread = std::thread([receiver = std::move(channel.second), sink = events]() mutable {
      audio_thread(std::move(receiver), sink);
    });
  }
  ~Bench() {
    { auto gone = std::move(sender); }
    thread.join();
  }
  bool set_devices(const std::string& cable) {
    auto [reply, answer] = OneShot<DevicesResult>::make();
    sender.send(SetDevices{"", cable, "", std::move(reply)});
    auto ok = answer.receive();
    return ok && *ok;
  }
};

struct Row {
  Gaps ours, anchor;
};

// The tone pressed in the program, then paplay of it, each recorded from the cable.
Row clip_row(Bench& engine, const std::string& tone, double seconds) {
  Row row;
  run({"pactl", "set-source-mute", "test_mic", "1"});
  if (!engine.set_devices("CABLE Input (VB-Audio Virtual Cable)")) std::fprintf(stderr, "set devices failed\n");
  {
    const size_t ended = engine.events->ended();
    std::thread press([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      engine.sender.send(Play{tone, "file:tone", 1.0f, false});
    });
    auto rec = record_cable(seconds + 1.5);
    press.join();
    engine.events->wait_ended(ended + 1, std::chrono::seconds(30));
    row.ours = count_gaps(rec);
  }
  {
    pid_t player = -1;
    std::thread start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      player = spawn({"paplay", "--device=cable_in", tone});
    });
    auto rec = record_cable(seconds + 1.5);
    start.join();
    if (player > 0) {
      kill(player, SIGTERM);
      waitpid(player, nullptr, 0);
    }
    row.anchor = count_gaps(rec);
  }
  run({"pactl", "set-source-mute", "test_mic", "0"});
  return row;
}

// The microphone into the cable by the program, then by the server's own loopback.
Row mic_row(Bench& engine, double seconds, bool pipewire) {
  Row row;
  run({"pactl", "set-source-mute", "test_mic", "0"});
  if (!engine.set_devices("CABLE Input (VB-Audio Virtual Cable)")) std::fprintf(stderr, "set devices failed\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  row.ours = count_gaps(record_cable(seconds));
  engine.set_devices("");  // the headphones only: the cable is the loopback's alone
  if (pipewire) {
    pid_t loop = spawn({"pw-loopback", "-C", "test_mic", "-P", "cable_in"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    row.anchor = count_gaps(record_cable(seconds));
    if (loop > 0) {
      kill(loop, SIGTERM);
      waitpid(loop, nullptr, 0);
    }
  } else {
    std::string id = output_of("pactl load-module module-loopback source=test_mic sink=cable_in");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    row.anchor = count_gaps(record_cable(seconds));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) run({"pactl", "unload-module", id});
  }
  return row;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

void print(const char* what, const char* anchor, const char* state, const Row& row, const std::string& load) {
  char a[48], b[48];
  std::snprintf(a, sizeof a, "%.1f (%zu in %.0f s)", row.ours.per_minute(), row.ours.gaps, row.ours.heard_s);
  std::snprintf(b, sizeof b, "%.1f (%zu in %.0f s)", row.anchor.per_minute(), row.anchor.gaps, row.anchor.heard_s);
  std::printf("  %-18s %-7s %-24s %-16s %-24s load %s\n", what, state, a, anchor, b, load.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* server = std::getenv("TAMBERLYNC_BENCH_SERVER");
  const bool pipewire = server && std::string(server) == "pipewire";
  const double seconds = std::max(2.0, std::atof(std::getenv("GAP_SECONDS") ? std::getenv("GAP_SECONDS") : "25"));
  // Four recordings of the tone's length and two of the microphone's, idle and loaded, with room
  // for a slow start: past this, something hangs, and the run ends rather than wait for ever.
  alarm(static_cast<unsigned>(12 * (seconds + 10) + 60));

  std::string pattern = (fs::temp_directory_path() / "tamberlync-gaps-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const std::string tone = (dir / "tone.wav").string();
  if (run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", std::to_string(seconds), "sine", "1000",
           "vol", "0.5"}) != 0) {
    std::fprintf(stderr, "could not make the tone (sox is needed)\n");
    return 1;
  }

  std::printf("10 ms gaps per minute on the cable, %s (twice as many busy processes as cores when loaded):\n",
              server ? server : "sound server");
  std::printf("  %-18s %-7s %-24s %-16s %-24s\n", "", "", "tamberlync", "anchor", "anchor's");
  std::fflush(stdout);
  {
    Bench engine(EngineChannel::make());
    // One press first, untimed: the first play of a session loads the decoder's libraries.
    engine.set_devices("CABLE Input (VB-Audio Virtual Cable)");
    const size_t ended = engine.events->ended();
    engine.sender.send(Play{tone, "file:warm", 0.0f, false});
    engine.sender.send(Stop{"file:warm"});
    engine.events->wait_ended(ended + 1, std::chrono::seconds(30));

    for (int loaded = 0; loaded < 2; ++loaded) {
      std::unique_ptr<Load> load;
      if (loaded) load = std::make_unique<Load>();
      const char* state = loaded ? "loaded" : "idle";
      // Sampled after a few seconds of the state, as the rows run.
      Row clip = clip_row(engine, tone, seconds);
      print("pressed tone", "paplay", state, clip, load_average());
      Row mic = mic_row(engine, seconds, pipewire);
      print("microphone", pipewire ? "pw-loopback" : "module-loopback", state, mic, load_average());
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
