// Decoding plus converting to 48 kHz, as a pad press does, for 60 s, 600 s and 3600 s stereo
// 44.1 kHz MP3s, beside `ffmpeg -i clip.mp3 -ar 48000 -f f32le -` doing the same work. Each run is
// a fresh process started without a shell (this program again, with --decode FILE), they take
// turns run by run, and each is timed from its start to its end, with its peak resident memory
// from the kernel and its CPU time (user + system), the figure that load on a shared machine
// disturbs least. A third process only fills a buffer of the clip's size, for what holding the
// clip costs by itself. Prints medians and ratios; judges nothing.
//   decode_bench [SECONDS...]        the clip lengths (default 60 600 3600); RUNS sets the runs
//   decode_bench --decode FILE       one decode, in this process (the runs above)
//   decode_bench --hold SECONDS      only the holding of a clip that long
//   decode_bench --press SECONDS FILE...
//                                    presses every file at once as the engine does (two 48 kHz
//                                    stereo outputs, a voice each, rendered in real time for
//                                    SECONDS) and prints the process's resident memory meanwhile
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/clip_buffer.h"
#include "audio/clip_load.h"
#include "audio/clip_stream.h"
#include "audio/mixer.h"
#include "audio/voice.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double ms;
  double cpu_s;  // user + system time of the process
  double peak_mib;
  bool ok;
};

// Starts the command without a shell, its output thrown away, and waits for it.
Run timed(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto start = Clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {0, 0, 0, false};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return {0, 0, 0, false};
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {ms, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// What a press does for one output at 48 kHz: open, prime the start, decode the rest on the
// clip's own thread into the buffer that plays it.
int decode_once(const char* path) {
  using namespace tamberlync::audio;
  auto clip = ClipStream::open(path);
  if (!clip) {
    std::fprintf(stderr, "%s\n", clip.error().c_str());
    return 1;
  }
  auto buffer = (*clip)->add_rate(48000);
  if (!buffer) {
    std::fprintf(stderr, "%s\n", buffer.error().c_str());
    return 1;
  }
  if (auto primed = (*clip)->prime(); !primed) {
    std::fprintf(stderr, "%s\n", primed.error().c_str());
    return 1;
  }
  (*clip)->start();
  (*clip)->join();
  if ((*clip)->failure()) {
    std::fprintf(stderr, "%s\n", (*clip)->failure()->c_str());
    return 1;
  }
  // A look at one sample in every 4 KB page says the buffer is there and finite; adding up every
  // sample would time the benchmark's own reading (5 % of the whole for a long clip), which no
  // press does and the ffmpeg tool has no match for.
  auto samples = buffer->samples();
  double sum = 0;
  for (size_t i = 0; i < samples.size(); i += 1024) sum += samples[i];
  return std::isfinite(sum) && buffer->complete() && !samples.empty() ? 0 : 1;
}

// Only the holding: a buffer of `seconds` of 48 kHz stereo written block by block as the decoding
// thread writes it, and read once. What the clip's memory alone costs where fresh pages are dear
// (a virtual machine that hands freed memory back to its host), which the ffmpeg tool, writing to
// a pipe, never pays.
int hold_once(const char* seconds) {
  using namespace tamberlync::audio;
  const size_t frames = static_cast<size_t>(std::atol(seconds)) * 48000;
  ClipStore store(2, 48000, frames);
  constexpr size_t BLOCK = 17833;  // what a decoded block of 16,384 frames at 44.1 kHz becomes
  for (size_t done = 0; done < frames; done += BLOCK) {
    const size_t n = std::min(BLOCK, frames - done);
    float* at = store.write_at();
    for (size_t i = 0; i < n * 2; ++i) at[i] = static_cast<float>(i) * 1e-9f;
    store.publish(n);
  }
  store.finish(frames);
  double sum = 0;
  for (size_t i = 0; i < store.available() * 2; i += 1024) sum += store.data()[i];
  return std::isfinite(sum) ? 0 : 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

}  // namespace

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Every file pressed at once on two outputs, each output's mixer rendered in 10 ms blocks at the
// pace of real time, as the render threads do.
int press_all(int seconds, const std::vector<std::string>& files) {
  using namespace tamberlync::audio;
  ClipCache cache;
  Mixer cable(2, 48000, 480), monitor(2, 48000, 480);
  std::vector<Voice> voices;
  std::vector<LoadedClip> held;
  const double before = resident_mib();
  for (const auto& file : files) {
    LoadedClip loaded = load_clip(file, {{48000, 2}, {48000, 2}}, cache);
    if (loaded.refused) {
      std::printf("  %s refused: %s\n", file.c_str(), loaded.refused->c_str());
      continue;
    }
    for (const auto& why : loaded.failures) std::printf("  %s: %s\n", file.c_str(), why.c_str());
    Mixer* mixers[] = {&cable, &monitor};
    for (size_t i = 0; i < loaded.targets.size(); ++i) {
      if (!loaded.targets[i]) continue;
      voices.push_back(Voice::attach(*mixers[i]));
      voices.back().append(loaded.targets[i]->buffer);
      if (loaded.targets[i]->feed) loaded.targets[i]->feed->start();
    }
    if (loaded.stream) loaded.stream->start();
    held.push_back(std::move(loaded));
  }
  std::vector<float> block(480 * 2);
  double most = resident_mib();
  auto next = Clock::now();
  for (int tick = 0; tick < seconds * 100; ++tick) {
    cable.render(block.data(), 480);
    monitor.render(block.data(), 480);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    if (tick % 100 == 0) most = std::max(most, resident_mib());
  }
  std::printf("%zu clips pressed at once on two 48 kHz stereo outputs, %zu voices, played %d s: resident %.0f MiB before, "
              "at most %.0f MiB while playing; the clip budget holds %.1f MiB; load %s\n",
              files.size(), voices.size(), seconds, before, most, MemoryGrant::in_use() / 1048576.0,
              load_average().c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--press")
    return press_all(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  if (argc == 3 && std::string(argv[1]) == "--decode") return decode_once(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--hold") return hold_once(argv[2]);
  std::vector<int> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
  if (lengths.empty()) lengths = {60, 600, 3600};
  const int runs = std::max(1, std::atoi(std::getenv("RUNS") ? std::getenv("RUNS") : "5"));

  std::string pattern = (fs::temp_directory_path() / "tamberlync-decode-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  // Music-like content, two tones over pink noise, so that the encoder spends a realistic bit
  // rate. A minute is encoded once without a tag that tells the length, and the longer clips are
  // that minute's frames over and over (a valid stream whose length only decoding tells). Each copy
  // carries the encoder's delay and padding, about 30 ms, so the "minute" is 59.95 s: sixty copies
  // stay within the hour a clip may last.
  const fs::path minute = dir / "minute.mp3";
  std::string make = "cd '" + dir.string() +
                     "' && sox -n -r 44100 -c 2 -b 16 minute.wav synth 59.95 pinknoise synth 59.95 sine mix 440 gain -6"
                     " && lame --quiet -t -b 192 minute.wav minute.mp3 && rm minute.wav";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the benchmark clip (sox and lame are needed)\n");
    return 1;
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();

  std::printf("decode + resample to 48 kHz, a fresh process per run, %d runs each in turns, medians:\n", runs);
  std::printf("  %-8s %-30s %-30s %-10s %s\n", "clip", "tamberlync (CPU, wall, peak)", "ffmpeg (CPU, wall, peak)",
              "CPU ratio", "holding the clip alone (CPU, wall)");
  for (int seconds : lengths) {
    const fs::path clip = dir / ("clip-" + std::to_string(seconds) + ".mp3");
    {
      std::ifstream in(minute, std::ios::binary);
      std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream out(clip, std::ios::binary);
      for (int m = 0; m < std::max(1, seconds / 60); ++m) out.write(frames.data(), static_cast<std::streamsize>(frames.size()));
    }
    enum Who { OURS, TOOL, HOLD };
    std::vector<double> ms[3], cpu[3], mib[3];
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r) {
      // The three take turns, each run starting with the next one.
      for (int turn = 0; turn < 3; ++turn) {
        const auto who = static_cast<Who>((turn + r) % 3);
        Run got = who == TOOL   ? timed({"ffmpeg", "-nostdin", "-v", "error", "-i", clip.string(), "-ar", "48000",
                                         "-f", "f32le", "-"})
                  : who == OURS ? timed({self, "--decode", clip.string()})
                                : timed({self, "--hold", std::to_string(seconds)});
        if (!got.ok) {
          std::fprintf(stderr, "%s failed on the %d s clip\n",
                       who == TOOL ? "ffmpeg" : who == OURS ? "the decode" : "the holding", seconds);
          failed = true;
          break;
        }
        ms[who].push_back(got.ms);
        cpu[who].push_back(got.cpu_s);
        mib[who].push_back(got.peak_mib);
      }
    }
    if (failed) continue;
    char a[96], b[96], h[96];
    std::snprintf(a, sizeof a, "%.2f s, %.0f ms, %.0f MiB", median(cpu[OURS]), median(ms[OURS]), median(mib[OURS]));
    std::snprintf(b, sizeof b, "%.2f s, %.0f ms, %.0f MiB", median(cpu[TOOL]), median(ms[TOOL]), median(mib[TOOL]));
    std::snprintf(h, sizeof h, "%.2f s, %.0f ms", median(cpu[HOLD]), median(ms[HOLD]));
    std::printf("  %-8s %-30s %-30s %-10.2f %s\n", (std::to_string(seconds) + " s").c_str(), a, b,
                median(cpu[OURS]) / median(cpu[TOOL]), h);
    std::fflush(stdout);
    fs::remove(clip);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
