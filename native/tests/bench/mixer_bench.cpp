// The mixer's render cost: 10 ms blocks of a 48 kHz stereo output with 1, 4 and 16 voices playing
// (clips at the output's rate, and clips at 44.1 kHz that each voice converts), beside the least
// any mix can cost: the same number of buffers summed into the block by a plain loop. The two take
// turns round by round; prints the median time per block, its share of the block's 10 ms and the
// ratio to the plain sum. Judges nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/clip_buffer.h"
#include "audio/mixer.h"
#include "audio/voice.h"

using namespace tamberlync::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kChannels = 2;
constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = 480;        // 10 ms
constexpr size_t kBlocksPerRound = 200;  // 2 s of audio
constexpr int kRounds = 15;

ClipBuffer tone(uint32_t rate, double seconds) {
  std::vector<float> samples(static_cast<size_t>(rate * seconds) * kChannels);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i / kChannels) / rate));
  }
  return ClipBuffer(kChannels, rate, std::move(samples));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds per block over one round of the mixer with `voices` voices of `clip`.
double mixer_round(const ClipBuffer& clip, int voices, std::vector<float>& out) {
  Mixer mixer(kChannels, kRate);
  std::vector<Voice> playing;
  for (int v = 0; v < voices; ++v) {
    playing.push_back(Voice::attach(mixer));
    playing.back().append(clip);
  }
  mixer.render(out.data(), kBlock);  // the voices are taken in and their first refresh done
  auto start = Clock::now();
  for (size_t b = 0; b < kBlocksPerRound; ++b) mixer.render(out.data(), kBlock);
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  playing.clear();
  mixer.render(out.data(), kBlock);
  mixer.collect();
  return ns / kBlocksPerRound;
}

// The same number of 48 kHz buffers summed by a plain loop.
double plain_round(const ClipBuffer& clip, int voices, std::vector<float>& out) {
  const float* src = clip.samples().data();
  const size_t samples = kBlock * kChannels;
  auto start = Clock::now();
  for (size_t b = 0; b < kBlocksPerRound; ++b) {
    const float* at = src + (b + 1) * samples;
    std::fill(out.begin(), out.end(), 0.0f);
    for (int v = 0; v < voices; ++v) {
      for (size_t i = 0; i < samples; ++i) out[i] += at[i];
    }
    asm volatile("" : : "r"(out.data()) : "memory");
  }
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / kBlocksPerRound;
}

}  // namespace

int main() {
  const double seconds = (kBlocksPerRound + 2) * kBlock / static_cast<double>(kRate) + 0.1;
  const ClipBuffer native = tone(kRate, seconds);
  const ClipBuffer cd = tone(44100, seconds);
  std::vector<float> out(kBlock * kChannels);

  std::printf("mixer render of 10 ms blocks, 48 kHz stereo, medians of %d rounds taken in turns:\n", kRounds);
  std::printf("  %-8s %-24s %-24s %-18s %s\n", "voices", "clips at 48 kHz", "clips at 44.1 kHz", "plain sum",
              "ratio 48k / plain sum");
  for (int voices : {1, 4, 16}) {
    std::vector<double> same, converted, plain;
    for (int r = 0; r < kRounds; ++r) {
      same.push_back(mixer_round(native, voices, out));
      converted.push_back(mixer_round(cd, voices, out));
      plain.push_back(plain_round(native, voices, out));
    }
    const double block_ns = 1e9 * kBlock / kRate;
    char a[64], b[64], c[64];
    std::snprintf(a, sizeof a, "%.1f us (%.2f %%)", median(same) / 1000, 100 * median(same) / block_ns);
    std::snprintf(b, sizeof b, "%.1f us (%.2f %%)", median(converted) / 1000, 100 * median(converted) / block_ns);
    std::snprintf(c, sizeof c, "%.1f us", median(plain) / 1000);
    std::printf("  %-8d %-24s %-24s %-18s %.2f\n", voices, a, b, c, median(same) / median(plain));
  }
  return 0;
}
