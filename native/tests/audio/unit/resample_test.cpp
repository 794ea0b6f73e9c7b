/*
 * Tests the clip resampler through its free functions. resample_blocks and resampled_length are
 * checked against fixed numbers. resample_clip's output is measured with helpers: sine builds a
 * tone, peak_frame finds where an impulse landed, and a least-squares fit separates a tone from
 * what is left around it. These checks cover the count of frames, when an impulse lands, phase and
 * level, leftover noise, exact copies at equal rates, and the error strings for requests that
 * cannot be met.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "audio/resample_clip.h"

namespace tamberlync::audio {
namespace {

// Written out in full rather than taken from a constant that the included headers do not surely
// provide.
constexpr double PI = 3.14159265358979323846;

// Channel c carries freq * (c + 1) at amplitude 0.5. With freq 440 and two channels, channel 0 is
// 440 Hz and channel 1 is 880 Hz, so swapped or misinterleaved channels change the samples.
std::vector<float> sine(size_t frames, uint16_t channels, uint32_t rate, double freq) {
  std::vector<float> out(frames * channels);
  for (size_t n = 0; n < frames; ++n)
    for (uint16_t c = 0; c < channels; ++c)
      out[n * channels + c] = static_cast<float>(0.5 * std::sin(2 * PI * freq * (c + 1) * n / rate));
  return out;
}

// Output frame at which channel `channel` peaks.
size_t peak_frame(const ClipBuffer& clip, uint16_t channel) {
  // Scans every frame of one channel in the interleaved samples, keeping the first frame with the
  // largest magnitude; a later frame must be strictly larger to replace it.
  auto s = clip.samples();
  size_t best = 0;
  for (size_t n = 0; n < clip.frames(); ++n)
    if (std::abs(s[n * clip.channels() + channel]) > std::abs(s[best * clip.channels() + channel])) best = n;
  return best;
}

TEST(ResampleBlocks, FollowTheRatesGreatestCommonDivisor) {
  struct Case {
    uint32_t in, out;
    uint64_t fft_in, fft_out;
  };
  // Each expected pair is the reduced rate ratio scaled by the smallest factor that brings fft_in
  // to at least 1024. For example, 44100:48000 reduces to 147:160, and 7 times that is 1029:1120.
  // 8000:48000 gives 1024:6144. For 44100:44101 the ratio cannot be reduced and already exceeds
  // 1024, so it is kept as is.
  const Case cases[] = {
      {44100, 48000, 1029, 1120}, {48000, 44100, 1120, 1029}, {8000, 48000, 1024, 6144},
      {48000, 8000, 1026, 171},   {96000, 44100, 1280, 588},  {44100, 44101, 44100, 44101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    ResampleBlocks b = resample_blocks(c.in, c.out);
    EXPECT_EQ(b.fft_in, c.fft_in);
    EXPECT_EQ(b.fft_out, c.fft_out);
  }
}

TEST(ResampleClip, GivesTheWantedNumberOfFrames) {
  struct Case {
    uint32_t in, out;
    size_t frames;
    uint16_t channels;
    size_t expected;
  };
  // Most expected values are frames * out / in rounded up: 48000 → 44100 over 44100 frames gives
  // 40516.875, so 40517, and one frame 44100 → 48000 gives 1.09, so 2. When the product is whole,
  // 44100 → 48000 and 11025 → 48000 add one more frame; the integer-ratio cases do not.
  const Case cases[] = {
      {44100, 48000, 44100, 2, 48001},  // the ratio's rounding adds a frame
      {48000, 44100, 48000, 2, 44100},  {48000, 44100, 44100, 1, 40517}, {8000, 48000, 8000, 1, 48000},
      {11025, 48000, 11025, 1, 48001},  {44100, 22050, 44100, 2, 22050}, {22050, 44100, 22050, 2, 44100},
      {96000, 44100, 96000, 2, 44100},  {48000, 8000, 48000, 6, 8000},   {44100, 48000, 1, 2, 2},
      {44100, 48000, 0, 2, 0},          {44100, 48000, 2646000, 2, 2880001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + ", " + std::to_string(c.frames) + " frames");
    // The length function and the real output must agree, so a caller can size buffers from
    // resampled_length ahead of time.
    EXPECT_EQ(resampled_length(c.frames, c.in, c.out), c.expected);
    auto clip = resample_clip(sine(c.frames, c.channels, c.in, 440), c.channels, c.in, c.out);
    ASSERT_TRUE(clip.has_value()) << clip.error();
    EXPECT_EQ(clip->channels(), c.channels);
    EXPECT_EQ(clip->rate(), c.out);
    EXPECT_EQ(clip->samples().size(), c.expected * c.channels);
  }
}

TEST(ResampleClip, OneSecondAt44100BecomesSlightlyOverASecondAt48000) {
  auto clip = resample_clip(sine(44100, 2, 44100, 440), 2, 44100, 48000);
  ASSERT_TRUE(clip.has_value()) << clip.error();
  EXPECT_EQ(clip->frames(), 48001u);
  // 48001 frames at 48000 Hz is 1 s plus 1/48000 s, which is 20833.33 ns; the expected Duration
  // keeps 20833.
  EXPECT_EQ(clip->duration(), (Duration{1, 20833}));
}

TEST(ResampleClip, LengthSaturates) {
  // frames * 6 would overflow uint64_t, so the result is expected to clamp at the maximum instead
  // of wrapping.
  EXPECT_EQ(resampled_length(std::numeric_limits<uint64_t>::max(), 8000, 48000), std::numeric_limits<uint64_t>::max());
}

TEST(ResampleClip, ImpulseLandsAtTheSameInstant) {
  struct Case {
    uint32_t in, out;
  };
  const Case cases[] = {{44100, 48000}, {48000, 44100}, {8000, 48000}, {48000, 8000}, {22050, 96000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    // Two channels with their impulses at different instants, so interleaving errors show too.
    const size_t frames = c.in;  // one second
    std::vector<float> in(frames * 2, 0.0f);
    // The impulses sit at 1/10 and 7/10 of the second. At 44100 Hz that is frames 4410 and 30870,
    // expected at 4800 and 33600 after conversion to 48000.
    const size_t at[2] = {frames / 10, frames * 7 / 10};
    in[at[0] * 2 + 0] = 1.0f;
    in[at[1] * 2 + 1] = 1.0f;
    auto clip = resample_clip(in, 2, c.in, c.out);
    ASSERT_TRUE(clip.has_value()) << clip.error();
    for (uint16_t ch = 0; ch < 2; ++ch) {
      // The input position scaled by out/in. Landing within one frame of it means the filter's
      // delay has been taken out of the output.
      double expected = static_cast<double>(at[ch]) * c.out / c.in;
      EXPECT_NEAR(static_cast<double>(peak_frame(*clip, ch)), expected, 1.0) << "channel " << ch;
    }
  }
}

TEST(ResampleClip, SineKeepsItsPhaseAndLevelFromFirstToLastFrame) {
  struct Case {
    uint32_t in, out;
  };
  const Case cases[] = {{44100, 48000}, {48000, 44100}, {22050, 48000}, {96000, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    // Half a second of input, so 22050 frames at 44100 Hz.
    const size_t frames = c.in / 2;
    auto clip = resample_clip(sine(frames, 2, c.in, 1000), 2, c.in, c.out);
    ASSERT_TRUE(clip.has_value()) << clip.error();
    auto s = clip->samples();
    // Away from the clip's abrupt start and end, every output frame is the sine at its own instant.
    double worst = 0;
    // At 48000 Hz this is 960 frames skipped at each end of the output.
    const size_t margin = c.out / 50;  // 20 ms, well past the filter's reach
    // Where the input ends in output frames: 22050 * 48000 / 44100 = 24000.
    const size_t end = frames * c.out / c.in;
    for (size_t n = margin; n + margin < end; ++n)
      for (uint16_t ch = 0; ch < 2; ++ch) {
        // The sine is computed at the output's own time n / out, so a shift in phase fails the
        // test just as a wrong level does.
        double want = 0.5 * std::sin(2 * PI * 1000.0 * (ch + 1) * n / c.out);
        worst = std::max(worst, std::abs(s[n * 2 + ch] - want));
      }
    EXPECT_LT(worst, 1e-3);
    // After the clip's end there is only the filter's fading tail.
    for (size_t n = end + margin; n < clip->frames(); ++n) EXPECT_LT(std::abs(s[n * 2]), 1e-3);
  }
}

// A tone converted comes out at its level and with nothing beside it that could be heard: what is
// left after taking away the best-fitting sine of the tone's frequency (the images and noise the
// filter lets through) lies far below it, up to the top of the audible band.
TEST(ResampleClip, ATonePassesAtItsLevelWithNothingAudibleBesideIt) {
  struct Case {
    uint32_t in, out;
    double freq;
    double most_left_db;  // what is left beside the tone, relative to it
  };
  const Case cases[] = {
      {44100, 48000, 1000, -120},  {44100, 48000, 10000, -120}, {44100, 48000, 16000, -120},
      {44100, 48000, 19000, -120}, {48000, 44100, 1000, -120},  {48000, 44100, 10000, -120},
      {48000, 44100, 18000, -120}, {22050, 48000, 5000, -120},  {96000, 48000, 15000, -120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + ", " + std::to_string(int(c.freq)) + " Hz");
    // One second of mono, a single tone at amplitude 0.5.
    const size_t frames = c.in;  // one second
    std::vector<float> in(frames);
    for (size_t n = 0; n < frames; ++n) in[n] = static_cast<float>(0.5 * std::sin(2 * PI * c.freq * n / c.in));
    auto clip = resample_clip(in, 1, c.in, c.out);
    ASSERT_TRUE(clip.has_value()) << clip.error();
    auto s = clip->samples();
    // Least squares of a * sin + b * cos over the middle, away from the clip's abrupt ends.
    const size_t from = c.out / 10;
    const size_t to = c.out - c.out / 10;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t n = from; n < to; ++n) {
      double sn = std::sin(2 * PI * c.freq * n / c.out), cn = std::cos(2 * PI * c.freq * n / c.out);
      // Sums for the normal equations of fitting s[n] ≈ a·sin + b·cos.
      ss += sn * sn, cc += cn * cn, sc += sn * cn, ys += s[n] * sn, yc += s[n] * cn;
    }
    const double det = ss * cc - sc * sc;
    // Cramer's rule on the 2×2 system [ss sc; sc cc]·[a; b] = [ys; yc]; det is nonzero because sin
    // and cos are not proportional over the window.
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double left = 0;
    for (size_t n = from; n < to; ++n) {
      double e = s[n] - a * std::sin(2 * PI * c.freq * n / c.out) - b * std::cos(2 * PI * c.freq * n / c.out);
      left += e * e;
    }
    // Amplitude of the fitted sine; 0.5 in means about 0.5 out.
    const double level = std::hypot(a, b);
    // RMS of the residual over the tone's RMS (level / √2), in dB. With level 0.5 the tone's RMS
    // is about 0.354, so a residual RMS of 3.5e-7 gives about −120 dB.
    const double left_db = 20 * std::log10(std::sqrt(left / (to - from)) / (level / std::sqrt(2.0)));
    // Within 0.1 dB of the input amplitude, about 1.2% either way.
    EXPECT_NEAR(20 * std::log10(level / 0.5), 0.0, 0.1);
    EXPECT_LT(left_db, c.most_left_db);
  }
}

TEST(ResampleClip, EqualRatesGiveAnExactCopy) {
  std::vector<float> in = sine(1000, 3, 48000, 440);
  // 3001 samples over 3 channels make 1000 whole frames, and the extra sample is dropped.
  in.push_back(0.25f);  // a partial frame is dropped
  auto clip = resample_clip(in, 3, 48000, 48000);
  ASSERT_TRUE(clip.has_value()) << clip.error();
  ASSERT_EQ(clip->samples().size(), 3000u);
  // Compared with exact equality, not a tolerance: equal rates must copy samples bit for bit.
  EXPECT_TRUE(std::equal(clip->samples().begin(), clip->samples().end(), in.begin()));
  EXPECT_EQ(clip->rate(), 48000u);
  EXPECT_EQ(clip->channels(), 3);
}

TEST(ResampleClip, ImpossibleRequestsAreErrorsNotCrashes) {
  std::vector<float> in(100, 0.0f);
  struct Case {
    uint16_t channels;
    uint32_t in, out;
  };
  // Zero channels, a zero input rate and a zero output rate, each expected as an error and never a
  // crash.
  const Case cases[] = {{0, 44100, 48000}, {2, 0, 48000}, {2, 44100, 0}};
  for (const Case& c : cases) {
    auto clip = resample_clip(in, c.channels, c.in, c.out);
    ASSERT_FALSE(clip.has_value());
    EXPECT_TRUE(clip.error().starts_with("resampler: ")) << clip.error();
  }
}

TEST(ResampleClip, ClipsBelowTheLowestRateAreRefusedNotConverted) {
  // Below 1000 Hz a few bytes stand for minutes of sound: converting them would take gigabytes.
  struct Case {
    uint32_t in, out;
    size_t expected_frames;  // 0 for a refusal
  };
  // Rates below 1000 are refused even toward 384000. At equal rates, 8 → 8 and 999 → 999 keep all
  // 1000 frames, so an equal-rate copy is expected to pass even below the floor.
  const Case cases[] = {{1, 48000, 0}, {8, 48000, 0}, {999, 48000, 0}, {999, 384000, 0},
                        {1000, 48000, 48000}, {8, 8, 1000}, {999, 999, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    auto clip = resample_clip(std::vector<float>(1000, 0.25f), 1, c.in, c.out);
    if (c.expected_frames == 0) {
      ASSERT_FALSE(clip.has_value()) << clip->frames() << " frames";
      // The whole message is compared, including the rate given and the 1000 Hz floor.
      EXPECT_EQ(clip.error(), "resampler: a clip at " + std::to_string(c.in) +
                                  " Hz is below the lowest rate that is converted (1000 Hz)");
    } else {
      ASSERT_TRUE(clip.has_value()) << clip.error();
      EXPECT_EQ(clip->frames(), c.expected_frames);
    }
  }
}

}  // namespace
}  // namespace tamberlync::audio
