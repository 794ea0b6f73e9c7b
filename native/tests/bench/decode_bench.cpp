// Decoding a 60-second stereo 44.1 kHz MP3 and converting it to 48 kHz, as a pad press does,
// beside the same work done by the ffmpeg command-line tool (one whole process per run).
// scripts/bench-decode runs both and prints their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/decode_clip.h"
#include "audio/resample_clip.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::string mp3;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tamberlync-decode-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    mp3 = (dir / "clip.mp3").string();
    // Music-like content: two tones over pink noise, so the encoder spends a realistic bit rate.
    std::string make = "cd '" + dir.string() +
                       "' && sox -n -r 44100 -c 2 -b 16 clip.wav synth 60 pinknoise synth 60 sine mix 440 gain -6"
                       " && lame --quiet -b 192 clip.wav clip.mp3 && rm clip.wav";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "could not make the benchmark clip (sox and lame are needed)\n");
      std::exit(1);
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecodeAndResampleTo48k(benchmark::State& state) {
  const std::string& path = fixture().mp3;
  for (auto _ : state) {
    auto clip = tamberlync::audio::decode_clip(path);
    if (!clip) {
      state.SkipWithError(clip.error().c_str());
      return;
    }
    auto buffer = tamberlync::audio::resample_clip(clip->samples, clip->channels, clip->rate, 48000);
    if (!buffer) {
      state.SkipWithError(buffer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(buffer->samples().data());
  }
}
BENCHMARK(BM_DecodeAndResampleTo48k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_FfmpegToolTo48k(benchmark::State& state) {
  std::string command = "ffmpeg -nostdin -v error -i '" + fixture().mp3 + "' -ar 48000 -f f32le - > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
}
BENCHMARK(BM_FfmpegToolTo48k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
