#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/mixer.h"
#include "test_sources.h"

namespace tamberlync::audio {
namespace {

using testing_support::VectorSource;

std::vector<float> constant(size_t frames, uint16_t channels, float value) {
  return std::vector<float>(frames * channels, value);
}

TEST(Mixer, OverwritesWithSilenceWhenEmpty) {
  Mixer mixer(2, 48000, 4);
  std::vector<float> out(2 * 10, 9.0f);
  EXPECT_FALSE(mixer.render(out.data(), 10)) << "nothing is playing";
  EXPECT_EQ(out, std::vector<float>(20, 0.0f));
}

// The answer of render() lets an output sleep while nothing plays; every add() wakes it.
TEST(Mixer, ReportsWhetherAnythingPlaysAndAnnouncesEveryAdd) {
  Mixer mixer(1, 48000, 4);
  int announced = 0;
  mixer.set_on_add([&] { ++announced; });
  std::vector<float> out(10);
  EXPECT_EQ(mixer.add(std::make_unique<VectorSource>(1, 48000, constant(12, 1, 0.5f))), nullptr);
  EXPECT_EQ(announced, 1);
  EXPECT_TRUE(mixer.render(out.data(), 10));   // 2 frames left
  EXPECT_FALSE(mixer.render(out.data(), 10));  // ended in this block
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 0.0f);
  mixer.mark_gone();
  EXPECT_NE(mixer.add(std::make_unique<VectorSource>(1, 48000, constant(12, 1, 0.5f))), nullptr);
  EXPECT_EQ(announced, 1) << "a source handed back wakes nothing";
}

TEST(Mixer, SumsSourcesInPassesAndLetsEndedOnesGo) {
  // A block of 4 frames forces three passes over 10 frames; the short source ends in the second.
  Mixer mixer(2, 48000, 4);
  bool long_freed = false;
  bool short_freed = false;
  EXPECT_EQ(mixer.add(std::make_unique<VectorSource>(2, 48000, constant(100, 2, 0.25f), &long_freed)), nullptr);
  EXPECT_EQ(mixer.add(std::make_unique<VectorSource>(2, 48000, constant(6, 2, 0.5f), &short_freed)), nullptr);
  std::vector<float> out(2 * 10, 9.0f);
  EXPECT_TRUE(mixer.render(out.data(), 10));
  for (size_t f = 0; f < 10; ++f) {
    float expected = f < 6 ? 0.75f : 0.25f;
    EXPECT_EQ(out[2 * f], expected) << f;
    EXPECT_EQ(out[2 * f + 1], expected) << f;
  }
  // The render thread never frees: the ended source waits for the owner's collect().
  EXPECT_FALSE(short_freed);
  mixer.collect();
  EXPECT_TRUE(short_freed);
  EXPECT_FALSE(long_freed);
  mixer.render(out.data(), 10);
  EXPECT_EQ(out, constant(10, 2, 0.25f));
}

TEST(Mixer, HandsSourcesBackOnceGone) {
  Mixer mixer(1, 44100);
  EXPECT_FALSE(mixer.gone());
  mixer.mark_gone();
  EXPECT_TRUE(mixer.gone());
  bool freed = false;
  auto back = mixer.add(std::make_unique<VectorSource>(1, 44100, constant(10, 1, 1.0f), &freed));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->channels(), 1);
  EXPECT_FALSE(freed);
}

TEST(Mixer, FreesEverySourceWhenDestroyed) {
  bool queued = false;
  bool playing = false;
  bool retired = false;
  {
    Mixer mixer(1, 48000, 8);
    mixer.add(std::make_unique<VectorSource>(1, 48000, constant(100, 1, 1.0f), &playing));
    mixer.add(std::make_unique<VectorSource>(1, 48000, constant(2, 1, 1.0f), &retired));
    std::vector<float> out(8);
    mixer.render(out.data(), 8);
    mixer.add(std::make_unique<VectorSource>(1, 48000, constant(100, 1, 1.0f), &queued));
  }
  EXPECT_TRUE(queued);
  EXPECT_TRUE(playing);
  EXPECT_TRUE(retired);
}

}  // namespace
}  // namespace tamberlync::audio
