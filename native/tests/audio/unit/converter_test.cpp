/*
 * Drains a Converter, which owns the source it pulls frames from, and compares what it returns
 * with outputs worked out by hand. Each case is read through read_all at several block sizes, so
 * any change in the output that depended on where one read ends and the next begins would show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/converter.h"
#include "test_sources.h"

namespace tamberlync::audio {
namespace {

using testing_support::ramp;
using testing_support::VectorSource;

// Reads a converter to its end in blocks of `block` frames.
std::vector<float> read_all(Converter& converter, size_t block) {
  std::vector<float> out;
  std::vector<float> buf(block * converter.channels());
  // A read shorter than the block is taken as the end. With 5 frames in blocks of 2, the reads
  // give 2, 2 and 1. When the end falls on a block boundary, one further read returning 0 ends the
  // loop.
  for (;;) {
    size_t got = converter.read(buf.data(), block);
    out.insert(out.end(), buf.begin(), buf.begin() + got * converter.channels());
    if (got < block) return out;
  }
}

struct ChannelCase {
  const char* name;
  uint16_t in_channels;
  uint16_t out_channels;
  std::vector<float> in;
  std::vector<float> expected;
};

TEST(Converter, MapsChannels) {
  // The expected values show three rules: fewer output channels keep the leading input channels, a
  // mono input fills the first two outputs, and any further output channel is zero.
  std::vector<ChannelCase> cases = {
      {"mono to stereo", 1, 2, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
      {"stereo to mono", 2, 1, {1, 2, 3, 4}, {1, 3}},
      {"six to stereo", 6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 7, 8}},
      {"mono to three", 1, 3, {1, 2}, {1, 1, 0, 2, 2, 0}},
      {"stereo to four", 2, 4, {1, 2, 3, 4}, {1, 2, 0, 0, 3, 4, 0, 0}},
      {"three to two", 3, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 4, 5}},
  };
  for (const auto& c : cases) {
    for (size_t block : {1u, 2u, 1000u}) {
      Converter converter(std::make_unique<VectorSource>(c.in_channels, 48000, c.in), c.out_channels, 48000);
      EXPECT_EQ(converter.channels(), c.out_channels);
      EXPECT_EQ(read_all(converter, block), c.expected) << c.name << ", blocks of " << block;
    }
  }
}

TEST(Converter, EqualRatesPassSamplesBitExact) {
  // Awkward values (subnormals, negative zero, extremes) over more frames than one internal block.
  std::vector<float> in(2 * 1000);
  for (size_t i = 0; i < in.size(); ++i) {
    // Multiplying the index spreads its bits over the whole float pattern, so the values vary in
    // sign and exponent.
    uint32_t bits = static_cast<uint32_t>(i * 2654435761u);
    if (i % 7 == 0) bits &= 0x807FFFFFu;  // subnormal or zero
    std::memcpy(&in[i], &bits, sizeof bits);
    // Patterns that come out as NaN are replaced, so the input holds no NaN; infinities are kept.
    if (std::isnan(in[i])) in[i] = -0.0f;
  }
  for (uint16_t out_channels : {uint16_t{2}, uint16_t{1}}) {
    Converter converter(std::make_unique<VectorSource>(2, 44100, in), out_channels, 44100);
    std::vector<float> out = read_all(converter, 333);
    ASSERT_EQ(out.size(), in.size() / 2 * out_channels);
    for (size_t f = 0; f < 1000; ++f) {
      for (uint16_t c = 0; c < out_channels; ++c) {
        // memcmp rather than ==, so negative zero must stay negative zero and each subnormal keep
        // its exact bits; == would let -0 match +0.
        ASSERT_EQ(std::memcmp(&out[f * out_channels + c], &in[f * 2 + c], sizeof(float)), 0) << f;
      }
    }
  }
}

struct RateCase {
  const char* name;
  uint32_t from;
  uint32_t to;
  uint16_t channels;
  std::vector<float> in;
  std::vector<float> expected;
};

TEST(Converter, InterpolatesBetweenNeighbouringFrames) {
  // The last input frame is held until the output position passes it.
  std::vector<RateCase> cases = {
      {"double", 24000, 48000, 1, {0, 10, 20}, {0, 5, 10, 15, 20, 20}},
      {"half", 48000, 24000, 1, {0, 1, 2, 3, 4}, {0, 2, 4}},
      {"two thirds", 72000, 48000, 1, {0, 10, 20, 30, 40, 50}, {0, 15, 30, 45}},
      {"four thirds", 36000, 48000, 1, {0, 12, 24}, {0, 9, 18, 24}},
      {"stereo double", 22050, 44100, 2, {0, 100, 10, 200}, {0, 100, 5, 150, 10, 200, 10, 200}},
      {"single frame", 24000, 48000, 1, {7}, {7, 7}},
      {"nothing", 24000, 48000, 1, {}, {}},
  };
  // In "four thirds" each output frame steps 0.75 input frames: positions 0, 0.75, 1.5 and 2.25
  // give 0, 9, 18, and then 24 held from the last frame.
  for (const auto& c : cases) {
    for (size_t block : {1u, 3u, 100u}) {
      Converter converter(std::make_unique<VectorSource>(c.channels, c.from, c.in), c.channels, c.to);
      EXPECT_EQ(converter.rate(), c.to);
      EXPECT_EQ(read_all(converter, block), c.expected) << c.name << ", blocks of " << block;
    }
  }
}

TEST(Converter, Resamples44100To48000OnARamp) {
  // One second of a ramp: 48000 output frames, frame n at input position n * 441 / 480.
  constexpr size_t kIn = 44100;
  for (size_t block : {37u, 480u, 4096u}) {
    Converter converter(std::make_unique<VectorSource>(1, 44100, ramp(kIn, 1)), 2, 48000);
    std::vector<float> out = read_all(converter, block);
    ASSERT_EQ(out.size(), 2u * 48000) << "blocks of " << block;
    for (size_t n = 0; n < 48000; ++n) {
      // Frame 47999 falls at 44099.08, past the last input frame 44099, so the expected position
      // is clamped there to match the hold.
      double p = std::min(static_cast<double>(n) * 441.0 / 480.0, static_cast<double>(kIn - 1));
      ASSERT_NEAR(out[2 * n], p, 0.01) << n;
      ASSERT_EQ(out[2 * n + 1], out[2 * n]) << n;
    }
  }
}

TEST(Converter, ReadsNothingBeforeTheFirstRead) {
  auto source = std::make_unique<VectorSource>(1, 16000, ramp(100, 1));
  // The reference is taken before the source moves into the converter, so frames_read can still be
  // checked afterwards.
  VectorSource& upstream = *source;
  Converter converter(std::move(source), 2, 48000);
  EXPECT_EQ(upstream.frames_read, 0u);
  std::vector<float> out(2 * 3);
  EXPECT_EQ(converter.read(out.data(), 3), 3u);
  EXPECT_GE(upstream.frames_read, 2u);
  // Three output frames need input frames 0 and 1 only; the source is not drawn far ahead.
  EXPECT_LE(upstream.frames_read, 4u);
  // From 16000 to 48000 each output frame steps a third of an input frame, so input frames 0 and 1
  // give 0, 1/3 and 2/3, each copied to both channels.
  EXPECT_EQ(out, (std::vector<float>{0, 0, 1.0f / 3, 1.0f / 3, 2.0f / 3, 2.0f / 3}));
}

}  // namespace
}  // namespace tamberlync::audio
