// The download check (probe_clip) on the worst bodies the 10 MiB download limit lets through: small
// files that play for hours, headers that lie about the length, and as many packets as the limit
// can hold. Each check runs in a fresh process (this program again, started without a shell, so
// the decoder's libraries are loaded in it too), timed from its start to its end, with its peak
// resident memory from the kernel. Prints the figures and the machine's load; judges nothing.
//   probe_bench [RUNS]          runs per body (3 by default); the time printed is their median
//   probe_bench --probe FILE    one check, in this process (the runs above)
//   probe_bench --load          only loads the decoder's libraries, for what that costs by itself
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../audio/long_bodies.h"
#include "audio/libav.h"
#include "audio/probe_clip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tamberlync::audio;
using namespace tamberlync::audio::testing;

struct Body {
  std::string name;
  std::function<std::string()> make;
};

struct Run {
  double ms;
  double peak_mib;
  int verdict;  // the child's exit status: 0 a clip, 1 not a clip, 2 unknown, -1 it failed
};

Run run_once(const std::string& self, const fs::path& file, bool probe) {
  std::vector<std::string> args = {self, probe ? "--probe" : "--load"};
  if (probe) args.push_back(file.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t child;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {0, 0, -1};
  int status = 0;
  struct rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return {0, 0, -1};
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {ms, static_cast<double>(usage.ru_maxrss) / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min), " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--load") return load_libav() ? 0 : 2;
  if (argc > 2 && std::string(argv[1]) == "--probe") {
    Probe p = probe_clip(argv[2]);
    return p.outcome == ProbeOutcome::Clip ? 0 : p.outcome == ProbeOutcome::NotAClip ? 1 : 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr size_t limit = 10u << 20;
  const uint32_t block = 65535;
  auto frames_for = [](double seconds, uint32_t rate, uint32_t per) { return static_cast<uint32_t>(seconds * rate / per); };
  // As many frames as fit in the limit.
  auto filled = [&](auto make) {
    uint32_t frames = static_cast<uint32_t>(limit / 30);
    for (;;) {
      std::string body = make(frames);
      if (body.size() <= limit) return body;
      frames = static_cast<uint32_t>(static_cast<double>(frames) * limit / static_cast<double>(body.size())) - 1;
    }
  };

  // Made only in a process of their own (below), so that this one stays small: a child started
  // from it would otherwise report its peak memory.
  const std::vector<Body> bodies = {
      {"FLAC, 1 h of 192 kHz 7.1 silence, length not told", [&] { return flac_of_silence(8, 192000, block, frames_for(3599, 192000, block), 0); }},
      {"FLAC, 10 MiB of 192 kHz 7.1 silence (27 h), STREAMINFO telling 10 s", [&] { return filled([&](uint32_t n) { return flac_of_silence(8, 192000, block, n, 1920000); }); }},
      {"FLAC, 10 MiB of 16-frame blocks at 192 kHz 7.1 (the most packets)", [&] { return filled([&](uint32_t n) { return flac_of_silence(8, 192000, 16, n, 0); }); }},
      {"MP3, 10 MiB of 72-byte frames (2.9 h), Xing telling 100 frames", [&] { return filled([&](uint32_t n) { return mp3_of_tiny_frames(n, 100u); }); }},
      {"MP3, 50 min of 72-byte frames, nothing told", [&] { return mp3_of_tiny_frames(41'600, std::nullopt); }},
      {"WAV, 1 kHz 16-bit of untold length, 10 MiB (87 min)", [&] { return wav_telling(1000, 0xFFFFFFFFu, limit - 44); }},
      {"WAV, 1 kHz 16-bit of untold length, 7 MB (58 min)", [&] { return wav_telling(1000, 0xFFFFFFFFu, 2 * 1000 * 58 * 60); }},
      {"WAV telling 1 s, 10 MiB behind it", [&] { return wav_telling(48000, 96000, limit - 44); }},
  };

  char pattern[] = "/tmp/tamberlync-probe-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  std::printf("download check (probe_clip), a fresh process per check, median of %d runs; load %s\n", runs,
              load().c_str());
  std::printf("%-70s %9s %9s %10s  %s\n", "body", "size", "time", "peak RSS", "verdict");
  {
    std::vector<double> ms;
    double peak = 0;
    for (int r = 0; r < runs; ++r) {
      Run run = run_once(self, {}, false);
      ms.push_back(run.ms);
      peak = std::max(peak, run.peak_mib);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-70s %9s %7.0f ms %6.1f MiB  %s\n", "(only loading the decoder's libraries)", "-", ms[ms.size() / 2],
                peak, "-");
  }
  if (const pid_t maker = fork(); maker == 0) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      const std::string bytes = bodies[i].make();
      std::ofstream(dir / ("body-" + std::to_string(i) + ".part"), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    _exit(0);
  } else if (maker < 0 || waitpid(maker, nullptr, 0) != maker) {
    return 1;
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    const fs::path file = dir / ("body-" + std::to_string(i) + ".part");
    std::vector<double> ms;
    double peak = 0;
    int verdict = -1;
    for (int r = 0; r < runs; ++r) {
      Run run = run_once(self, file, true);
      ms.push_back(run.ms);
      peak = std::max(peak, run.peak_mib);
      verdict = run.verdict;
    }
    std::sort(ms.begin(), ms.end());
    const char* said = verdict == 0 ? "a clip" : verdict == 1 ? "not a clip" : verdict == 2 ? "unknown" : "FAILED";
    std::printf("%-70s %6.2f MB %7.0f ms %6.1f MiB  %s\n", bodies[i].name.c_str(),
                static_cast<double>(fs::file_size(file)) / 1e6,
                ms[ms.size() / 2], peak, said);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
