// Long clips played from their files: the voice's ring holds a few seconds, every frame arrives
// once and in order, a seek lands on the asked frame whether it was decoded or not, a file cut
// short while it plays ends with the reason, and what is held is paid for and given back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/clip_feed.h"
#include "audio/clip_load.h"
#include "audio/decode_clip.h"
#include "audio/mixer.h"
#include "audio/voice.h"
#include "decode_fixtures.h"

namespace tamberlync::audio {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A float WAV whose every sample tells its frame: never zero, so silence is told apart.
float mark(size_t frame) { return 0.25f + static_cast<float>(frame % 65536) / 262144.0f; }

void write_marked_wav(const std::filesystem::path& path, size_t frames, uint16_t channels, uint32_t rate) {
  std::string data;
  data.reserve(frames * channels * 4);
  for (size_t n = 0; n < frames; ++n)
    for (uint16_t c = 0; c < channels; ++c) put_float_le(data, mark(n));
  write_file(path, wav_head(3, channels, rate, 32, data.size()) + data);  // IEEE float
}

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = 12 * kRate;

class ClipFeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    write_marked_wav(dir_->path() / "mono.wav", kFrames, 1, kRate);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string path(const char* name) { return (dir_->path() / name).string(); }

  static std::unique_ptr<ClipFeed> feed_of(const std::string& file, uint16_t channels, uint32_t rate) {
    auto decoder = ClipDecoder::open(file);
    EXPECT_TRUE(decoder.has_value()) << decoder.error();
    if (!decoder) return nullptr;
    auto feed = ClipFeed::create(std::move(*decoder), channels, rate);
    EXPECT_TRUE(feed.has_value()) << feed.error();
    if (!feed) return nullptr;
    auto primed = (*feed)->prime();
    EXPECT_TRUE(primed.has_value()) << primed.error();
    return std::move(*feed);
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> ClipFeedTest::dir_;

// The left channel of what the voice plays, with the silence it yields while it waits for the
// feed left out, until it finishes or `frames` have been heard.
std::vector<float> hear(Mixer& mixer, Voice& voice, size_t frames) {
  std::vector<float> heard;
  std::vector<float> block(480 * mixer.channels());
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (heard.size() < frames && !voice.is_finished() && std::chrono::steady_clock::now() < give_up) {
    mixer.render(block.data(), 480);
    bool silent = true;
    for (size_t f = 0; f < 480; ++f) {
      float v = block[f * mixer.channels()];
      if (v != 0.0f) {
        heard.push_back(v);
        silent = false;
      }
    }
    // Caught up with the feed: give it time as a real output would.
    if (silent) std::this_thread::sleep_for(1ms);
  }
  return heard;
}

// Where `heard` stops being frames first, first + 1, ...: its length when it never does.
size_t run_of_frames(const std::vector<float>& heard, size_t first) {
  for (size_t i = 0; i < heard.size(); ++i)
    if (heard[i] != mark(first + i)) return i;
  return heard.size();
}

TEST_F(ClipFeedTest, EveryFrameArrivesOnceInOrderInTheOutputsChannels) {
  const size_t before = MemoryGrant::in_use();
  {
    auto feed = feed_of(path("mono.wav"), 2, kRate);
    ASSERT_TRUE(feed);
    // Only the ring is held, a few seconds whatever the clip's length, and the budget knows it.
    ClipBuffer buffer = feed->buffer();
    ASSERT_NE(buffer.ring(), nullptr);
    EXPECT_EQ(buffer.channels(), 2);
    EXPECT_LE(buffer.ring()->capacity(), static_cast<size_t>(ClipFeed::AHEAD_SECONDS * kRate) + kRate / 2);
    EXPECT_EQ(MemoryGrant::in_use() - before, buffer.ring()->bytes());

    Mixer mixer(2, kRate, 480);
    Voice voice = Voice::attach(mixer);
    voice.append(std::move(buffer));
    feed->start();
    std::vector<float> block(480 * 2);
    mixer.render(block.data(), 480);
    // A mono clip sounds on both sides.
    for (size_t f = 0; f < 480; ++f) ASSERT_EQ(block[2 * f], block[2 * f + 1]);
    ASSERT_EQ(block[0], mark(0));
    auto heard = hear(mixer, voice, kFrames);
    heard.insert(heard.begin(), 479, 0.0f);  // the first block, checked above
    for (size_t f = 0; f < 479; ++f) heard[f] = mark(f + 1);
    EXPECT_EQ(heard.size(), kFrames - 1);
    EXPECT_EQ(run_of_frames(heard, 1), heard.size());
    // The clip ends once played out.
    mixer.render(block.data(), 480);
    EXPECT_TRUE(voice.is_finished());
    EXPECT_FALSE(feed->failed());
    EXPECT_EQ(feed->length(), Duration::from_frames(kFrames, kRate));
  }
  EXPECT_EQ(MemoryGrant::in_use(), before);
}

// A seek is heard from exactly the asked frame, whether the feed had decoded it or not, backwards
// as well, one after another; past the end the voice finishes.
TEST_F(ClipFeedTest, SeekLandsOnTheAskedFrame) {
  auto feed = feed_of(path("mono.wav"), 2, kRate);
  ASSERT_TRUE(feed);
  Mixer mixer(2, kRate, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(feed->buffer());
  feed->start();
  hear(mixer, voice, 1000);
  struct Case {
    const char* label;
    Duration target;
  };
  const Case cases[] = {
      {"far ahead, not decoded yet", Duration{10, 123'456'789}},
      {"back to what was played", Duration{0, 500'000'000}},
      {"just ahead, in the ring", Duration{1, 0}},
      {"to the last second", Duration{11, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(voice.seek(c.target).has_value());
    EXPECT_EQ(voice.position(), c.target);
    const size_t frame = static_cast<size_t>(c.target.secs * kRate + uint64_t{c.target.nanos} * kRate / 1'000'000'000);
    auto heard = hear(mixer, voice, 4800);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(run_of_frames(heard, frame), heard.size()) << "first heard " << heard[0] << ", wanted " << mark(frame);
  }
  ASSERT_TRUE(voice.seek(Duration{100, 0}).has_value());
  hear(mixer, voice, kFrames);
  EXPECT_TRUE(voice.is_finished());
}

// Through the converter: a steady ramp (which a linear-phase filter keeps) tells where the seek
// landed, within 10 ms of the asked point.
TEST_F(ClipFeedTest, ConvertedSeekLandsWithinTenMilliseconds) {
  constexpr uint32_t kFileRate = 44100;
  constexpr size_t kFileFrames = 20 * kFileRate;
  const std::filesystem::path file = dir_->path() / "ramp44k.wav";
  {
    std::string data;
    for (size_t n = 0; n < kFileFrames; ++n) put_float_le(data, 0.1f + 0.8f * static_cast<float>(n) / kFileFrames);
    write_file(file, wav_head(3, 1, kFileRate, 32, data.size()) + data);
  }
  auto feed = feed_of(file.string(), 2, kRate);
  ASSERT_TRUE(feed);
  Mixer mixer(2, kRate, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(feed->buffer());
  feed->start();
  hear(mixer, voice, 1000);
  for (double target : {15.25, 3.5, 9.0}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(voice.seek(Duration{static_cast<uint64_t>(target), static_cast<uint32_t>((target - std::floor(target)) * 1e9)}).has_value());
    auto heard = hear(mixer, voice, 2000);
    ASSERT_GT(heard.size(), 1000u);
    // Past the filter's settling at the new start, the ramp says which moment plays.
    double landed = (heard[1000] - 0.1) / 0.8 * kFileFrames / kFileRate - 1000.0 / kRate;
    EXPECT_NEAR(landed, target, 0.010);
  }
}

// A file cut short on disk while it plays: what decoded plays, then the feed says why.
TEST_F(ClipFeedTest, AFileThatShrinksPlaysWhatDecodedThenSaysWhy) {
  const std::filesystem::path file = dir_->path() / "shrinks.wav";
  write_marked_wav(file, kFrames, 1, kRate);
  auto feed = feed_of(file.string(), 2, kRate);
  ASSERT_TRUE(feed);
  Mixer mixer(2, kRate, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(feed->buffer());
  feed->start();
  hear(mixer, voice, 4800);
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  auto heard = hear(mixer, voice, kFrames);
  EXPECT_TRUE(voice.is_finished());
  ASSERT_TRUE(feed->failed());
  EXPECT_EQ(feed->failure(), "could not read the file: the file got shorter while it played");
  EXPECT_FALSE(feed->refused());
  // About half the clip played, every frame of it in order.
  EXPECT_EQ(run_of_frames(heard, 4800), heard.size());
  EXPECT_GT(heard.size() + 4800, kFrames / 2 - kRate);
  EXPECT_LT(heard.size() + 4800, kFrames / 2 + kRate);
}

// The press of a short clip already held decodes nothing: it plays the very samples the last
// press decoded. A long one gets a feed of its own. A press past the budget is refused with a text
// that says so.
TEST_F(ClipFeedTest, ShortClipsAreSharedLongOnesStreamedAndTheBudgetRefuses) {
  const std::filesystem::path short_file = dir_->path() / "short.wav";
  write_marked_wav(short_file, 2 * kRate, 1, kRate);
  const std::filesystem::path long_file = dir_->path() / "long.wav";
  write_marked_wav(long_file, (WHOLE_CLIP_SECONDS + 2) * kRate, 1, kRate);
  ClipCache cache;
  const std::vector<ClipTarget> stereo{{kRate, 2}, {kRate, 2}};

  LoadedClip first = load_clip(short_file.string(), stereo, cache);
  ASSERT_FALSE(first.refused) << *first.refused;
  ASSERT_TRUE(first.stream);
  ASSERT_TRUE(first.targets[0] && first.targets[1]);
  // Both outputs of one format share one copy, held in their channels.
  EXPECT_EQ(first.targets[0]->buffer.samples().data(), first.targets[1]->buffer.samples().data());
  EXPECT_EQ(first.targets[0]->buffer.channels(), 2);
  first.stream->start();
  first.stream->join();
  ASSERT_TRUE(first.stream->ended());
  cache.keep(*first.file, first.stream->stores());
  LoadedClip again = load_clip(short_file.string(), stereo, cache);
  ASSERT_FALSE(again.refused);
  EXPECT_FALSE(again.stream);
  ASSERT_TRUE(again.targets[0]);
  EXPECT_EQ(again.targets[0]->buffer.samples().data(), first.targets[0]->buffer.samples().data());
  EXPECT_EQ(again.targets[0]->buffer.frames(), 2 * kRate);

  LoadedClip longer = load_clip(long_file.string(), stereo, cache);
  ASSERT_FALSE(longer.refused) << *longer.refused;
  ASSERT_TRUE(longer.targets[0] && longer.targets[1]);
  EXPECT_TRUE(longer.targets[0]->feed);
  EXPECT_NE(longer.targets[0]->feed, longer.targets[1]->feed);
  EXPECT_FALSE(longer.stream);

  auto all = MemoryGrant::take(CLIP_MEMORY_BUDGET_BYTES - MemoryGrant::in_use());
  ASSERT_TRUE(all);
  for (const auto& file : {long_file, dir_->path() / "mono.wav"}) {
    cache.clear();
    LoadedClip refused = load_clip(file.string(), stereo, cache);
    ASSERT_EQ(refused.failures.size(), 2u) << file;
    EXPECT_EQ(refused.failures[0], budget_refusal());
    EXPECT_TRUE(budget_refusal().starts_with("limit reached: "));
  }
}

// The decoder's own seek, in every container: it hands out what a decode from the start hands out
// at that frame, within 10 ms for the lossy formats and exactly for the others.
TEST(ClipDecoderSeek, LandsWhereADecodeFromTheStartHasTheFrame) {
  TempDir dir;
  // A sweep: no two moments alike, so a landing elsewhere cannot match.
  run_in(dir.path(), "sox -D -n -r 44100 -c 2 -b 16 sweep.wav synth 20 sine 200-6000 vol 0.5");
  run_in(dir.path(), "flac --silent sweep.wav -o sweep.flac");
  run_in(dir.path(), "oggenc --quiet sweep.wav -o sweep.ogg");
  run_in(dir.path(), "lame --quiet -b 192 sweep.wav sweep.mp3");
  run_in(dir.path(), "ffmpeg -v error -i sweep.wav -c:a aac -b:a 192k sweep.m4a");
  struct Case {
    const char* file;
    bool exact;
  };
  for (const Case& c : {Case{"sweep.wav", true}, Case{"sweep.flac", true}, Case{"sweep.ogg", false},
                        Case{"sweep.mp3", false}, Case{"sweep.m4a", false}}) {
    SCOPED_TRACE(c.file);
    const std::string file = (dir.path() / c.file).string();
    auto whole = decode_clip(file);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    auto decoder = ClipDecoder::open(file);
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    decoder->keep_open();
    std::vector<float> first;
    ASSERT_TRUE(decoder->read(first, 4096).has_value());
    const size_t total = whole->samples.size() / 2;
    for (uint64_t target : {uint64_t{15 * 44100 + 123}, uint64_t{3 * 44100 + 7}, uint64_t{44100 / 2}}) {
      SCOPED_TRACE(target);
      ASSERT_TRUE(decoder->seek(target).has_value());
      std::vector<float> got;
      ASSERT_TRUE(decoder->read(got, 2048).has_value());
      ASSERT_GE(got.size(), 4096u);
      // The lag at which the sought frames best match the whole decode.
      long best = 0;
      double best_error = 1e9;
      for (long lag = -960; lag <= 960; ++lag) {
        double error = 0;
        for (size_t i = 0; i < 2048; ++i) {
          size_t at = static_cast<size_t>(static_cast<long>(target) + lag) + i;
          if (at >= total) break;
          for (int ch = 0; ch < 2; ++ch) error += std::abs(got[2 * i + ch] - whole->samples[2 * at + ch]);
        }
        if (error < best_error) {
          best_error = error;
          best = lag;
        }
      }
      EXPECT_LE(std::abs(best), 441) << "landed " << best << " frames off";
      if (c.exact) {
        EXPECT_EQ(best, 0);
        EXPECT_EQ(best_error, 0.0);
      } else {
        EXPECT_LT(best_error / 4096, 0.02);
      }
    }
    // Past the end the clip ends.
    ASSERT_TRUE(decoder->seek(total + 44100).has_value());
    std::vector<float> none;
    auto more = decoder->read(none, 2048);
    ASSERT_TRUE(more.has_value()) << more.error();
    EXPECT_FALSE(*more);
    EXPECT_TRUE(none.empty());
  }
}

}  // namespace
}  // namespace tamberlync::audio
