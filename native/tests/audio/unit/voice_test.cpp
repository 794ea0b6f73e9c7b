#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "audio/clip_ring.h"
#include "audio/mixer.h"
#include "audio/voice.h"
#include "test_sources.h"

namespace tamberlync::audio {
namespace {

using namespace std::chrono_literals;
using testing_support::ramp;

std::vector<float> render(Mixer& mixer, size_t frames) {
  std::vector<float> out(frames * mixer.channels(), 123.0f);
  mixer.render(out.data(), frames);
  return out;
}

ClipBuffer constant_clip(size_t frames, uint16_t channels, uint32_t rate, float value) {
  return ClipBuffer(channels, rate, std::vector<float>(frames * channels, value));
}

// At 48 kHz stereo a control refresh falls every 480 samples: frames 0, 240, 480, ...
constexpr size_t kRefresh = 240;

TEST(Voice, GainMultipliesEverySampleThenTheVoiceFinishes) {
  for (float gain : {0.0f, 0.5f, 2.0f, -1.0f}) {
    Mixer mixer(2, 48000, 480);
    Voice voice = Voice::attach(mixer);
    voice.set_gain(gain);
    voice.append(constant_clip(1000, 2, 48000, 0.25f));
    EXPECT_FALSE(voice.is_finished());
    std::vector<float> out = render(mixer, 1200);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], i < 2000 ? 0.25f * gain : 0.0f) << "gain " << gain << " sample " << i;
    }
    EXPECT_TRUE(voice.is_finished()) << "gain " << gain;
  }
}

// The output learns of every buffer queued on a voice, not only of the voice's arrival: a voice is
// handed to the mixer before its first buffer, and an output that started it at once on that
// first notice would only have silence to play. Once the output is closed (its hook cleared) and
// the mixer gone, appending reaches nothing.
TEST(Voice, EveryAppendWakesTheOutput) {
  int woken = 0;
  std::optional<Voice> voice;
  {
    Mixer mixer(2, 48000, 480);
    mixer.set_on_add([&] { ++woken; });
    voice.emplace(Voice::attach(mixer));
    EXPECT_EQ(woken, 1) << "the voice's arrival";
    voice->append(constant_clip(100, 2, 48000, 0.25f));
    EXPECT_EQ(woken, 2) << "its first buffer";
    voice->append(constant_clip(100, 2, 48000, 0.25f));
    EXPECT_EQ(woken, 3) << "its second buffer";
    mixer.set_on_add(nullptr);
    voice->append(constant_clip(100, 2, 48000, 0.25f));
    EXPECT_EQ(woken, 3) << "after the output let go of the hook";
    mixer.set_on_add([&] { ++woken; });
  }
  voice->append(constant_clip(100, 2, 48000, 0.25f));
  EXPECT_EQ(woken, 3) << "after the mixer is gone";
}

TEST(Voice, GainChangeActsAtTheNextRefresh) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(ClipBuffer(2, 48000, ramp(1000, 2)));
  render(mixer, 100);
  voice.set_gain(0.5f);
  std::vector<float> out = render(mixer, 300);
  for (size_t f = 100; f < 400; ++f) {
    float expected = static_cast<float>(f) * (f < kRefresh ? 1.0f : 0.5f);
    ASSERT_EQ(out[2 * (f - 100)], expected) << f;
  }
}

TEST(Voice, PauseIsSilentAndHoldsThePosition) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(ClipBuffer(2, 48000, ramp(4000, 2)));
  render(mixer, 480);
  voice.set_paused(true);
  EXPECT_TRUE(voice.is_paused());
  // The refresh at frame 480 reports 480 frames taken and takes the pause.
  std::vector<float> paused = render(mixer, 2000);
  EXPECT_EQ(paused, std::vector<float>(4000, 0.0f));
  EXPECT_EQ(voice.position(), Duration::from_frames(480, 48000));
  EXPECT_FALSE(voice.is_finished());
  voice.set_paused(false);
  EXPECT_FALSE(voice.is_paused());
  std::vector<float> resumed = render(mixer, 480);
  // Silence until the next refresh, which falls in whole periods of the silence as well.
  size_t first = 0;
  while (first < 480 && resumed[2 * first] == 0.0f) ++first;
  ASSERT_LT(first, 480u);
  EXPECT_LE(first, kRefresh);
  for (size_t f = first; f < 480; ++f) ASSERT_EQ(resumed[2 * f], static_cast<float>(480 + f - first)) << f;
}

TEST(Voice, StopEndsTheBufferAtTheNextRefresh) {
  for (bool paused : {false, true}) {
    Mixer mixer(2, 48000, 480);
    Voice voice = Voice::attach(mixer);
    voice.append(constant_clip(10000, 2, 48000, 0.5f));
    voice.set_paused(paused);
    render(mixer, 100);
    voice.stop();
    std::vector<float> out = render(mixer, 100);  // frames 100 to 199: no refresh yet
    EXPECT_FALSE(voice.is_finished()) << "paused " << paused;
    EXPECT_EQ(out[0], paused ? 0.0f : 0.5f);
    out = render(mixer, 100);  // the refresh at frame 240 ends it
    EXPECT_TRUE(voice.is_finished()) << "paused " << paused;
    EXPECT_EQ(out[2 * 39], paused ? 0.0f : 0.5f);
    EXPECT_EQ(out[2 * 40], 0.0f);
  }
}

TEST(Voice, StopEndsEveryQueuedBuffer) {
  Mixer mixer(1, 8000, 64);
  Voice voice = Voice::attach(mixer);
  for (int i = 0; i < 3; ++i) voice.append(constant_clip(1000, 1, 8000, 1.0f));
  render(mixer, 10);
  voice.stop();
  render(mixer, 100);
  EXPECT_TRUE(voice.is_finished());
}

TEST(Voice, QueuedBuffersPlayInOrderAndCountDown) {
  Mixer mixer(1, 8000, 64);
  Voice voice = Voice::attach(mixer);
  // Nothing queued yet: the voice stays in the mix, silent, until a buffer arrives.
  EXPECT_EQ(render(mixer, 50), std::vector<float>(50, 0.0f));
  EXPECT_TRUE(voice.is_finished());
  voice.append(constant_clip(100, 1, 8000, 1.0f));
  voice.append(constant_clip(0, 1, 8000, 0.0f));
  voice.append(constant_clip(100, 1, 8000, 2.0f));
  std::vector<float> out = render(mixer, 150);
  EXPECT_EQ(out[99], 1.0f);
  EXPECT_EQ(out[100], 2.0f);
  EXPECT_FALSE(voice.is_finished());
  out = render(mixer, 100);
  EXPECT_EQ(out[49], 2.0f);
  EXPECT_EQ(out[50], 0.0f);
  EXPECT_TRUE(voice.is_finished());
}

TEST(Voice, EmptyBufferFinishesAsSoonAsRendered) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(ClipBuffer(2, 48000, {}));
  EXPECT_FALSE(voice.is_finished());
  render(mixer, 1);
  EXPECT_TRUE(voice.is_finished());
}

struct LayoutCase {
  const char* name;
  uint16_t clip_channels;
  uint16_t mixer_channels;
  std::vector<float> frame;     // one clip frame
  std::vector<float> expected;  // what the mixer carries for it
};

TEST(Voice, ConvertsTheClipToTheMixersChannels) {
  std::vector<LayoutCase> cases = {
      {"mono on stereo", 1, 2, {0.3f}, {0.3f, 0.3f}},
      {"six channels on stereo", 6, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {0.1f, 0.2f}},
      {"stereo on mono", 2, 1, {0.1f, 0.2f}, {0.1f}},
      {"stereo on stereo", 2, 2, {0.1f, 0.2f}, {0.1f, 0.2f}},
  };
  for (const auto& c : cases) {
    Mixer mixer(c.mixer_channels, 48000, 480);
    Voice voice = Voice::attach(mixer);
    std::vector<float> samples;
    for (int i = 0; i < 500; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
    voice.append(ClipBuffer(c.clip_channels, 48000, samples));
    std::vector<float> out = render(mixer, 600);
    for (size_t f = 0; f < 600; ++f) {
      for (size_t ch = 0; ch < c.mixer_channels; ++ch) {
        ASSERT_EQ(out[f * c.mixer_channels + ch], f < 500 ? c.expected[ch] : 0.0f) << c.name << " frame " << f;
      }
    }
    EXPECT_TRUE(voice.is_finished()) << c.name;
  }
}

TEST(Voice, ConvertsTheClipToTheMixersRate) {
  Mixer mixer(1, 48000, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(ClipBuffer(1, 24000, {0, 10, 20, 30}));
  std::vector<float> out = render(mixer, 10);
  EXPECT_EQ(out, (std::vector<float>{0, 5, 10, 15, 20, 25, 30, 30, 0, 0}));
  EXPECT_TRUE(voice.is_finished());
}

struct PositionCase {
  uint16_t channels;
  uint32_t rate;
  size_t rendered;
  size_t expected_frames;  // frames taken at the last refresh
};

TEST(Voice, PositionIsTakenAtEachRefresh) {
  // At 44.1 kHz a refresh falls every 220.5 frames; the half frame carries over, so the
  // fourth refresh is at exactly 882 frames (20 ms).
  std::vector<PositionCase> cases = {
      {2, 48000, 1000, 960}, {2, 44100, 1000, 882}, {6, 44100, 1000, 882}, {1, 8000, 1000, 960}, {1, 100, 10, 9},
  };
  for (const auto& c : cases) {
    Mixer mixer(2, c.rate, 256);
    Voice voice = Voice::attach(mixer);
    EXPECT_EQ(voice.position(), Duration{});
    voice.append(ClipBuffer(c.channels, c.rate, ramp(c.rendered * 3, c.channels)));
    render(mixer, c.rendered);
    EXPECT_EQ(voice.position(), Duration::from_frames(c.expected_frames, c.rate))
        << c.channels << " channels at " << c.rate;
  }
}

// Renders a mixer on its own thread, as an output's render thread does.
class RenderThread {
 public:
  explicit RenderThread(Mixer& mixer)
      : thread_([this, &mixer] {
          std::vector<float> block(480 * mixer.channels());
          while (!done_.load()) {
            mixer.render(block.data(), 480);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~RenderThread() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(Voice, SeekIsAnsweredByTheRenderThread) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(ClipBuffer(2, 48000, ramp(480000, 2)));
  {
    RenderThread output(mixer);
    ASSERT_TRUE(voice.seek(Duration{2, 0}, 5000ms).has_value());
    // The requested position shows at once.
    EXPECT_EQ(voice.position(), (Duration{2, 0}));
  }
  std::vector<float> out = render(mixer, 1);
  EXPECT_GE(out[0], 96000.0f);
  EXPECT_LT(out[0], 96000.0f + 5 * 48000.0f);
}

TEST(Voice, SeekPastTheEndFinishesTheVoice) {
  for (Duration target : {Duration{100, 0}, Duration{UINT64_MAX, 999'999'999}}) {
    Mixer mixer(2, 48000, 480);
    Voice voice = Voice::attach(mixer);
    voice.append(ClipBuffer(2, 48000, ramp(48000, 2)));
    RenderThread output(mixer);
    ASSERT_TRUE(voice.seek(target, 5000ms).has_value());
    EXPECT_EQ(voice.position(), target);
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!voice.is_finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(voice.is_finished()) << target.secs;
  }
}

// The engine's thread never waits for a render thread: the order is placed, the asked position
// shows at once, and the render thread carries out the latest order at its next refresh.
TEST(Voice, SeekNeverWaitsAndTheLatestOrderIsCarriedOut) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(ClipBuffer(2, 48000, ramp(48000, 2)));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(voice.seek(Duration{0, 250'000'000}, 10s).has_value());
  ASSERT_TRUE(voice.seek(Duration{0, 500'000'000}, 10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(voice.position(), (Duration{0, 500'000'000}));
  std::vector<float> out = render(mixer, 2);
  EXPECT_EQ(out[0], 24000.0f);
  EXPECT_EQ(out[2], 24001.0f);
  EXPECT_EQ(voice.position(), (Duration{0, 500'000'000}));
  // Once the voice moves on, the position is the render thread's again.
  render(mixer, 480);
  EXPECT_EQ(voice.position(), Duration::from_frames(24480, 48000));
}

TEST(Voice, SeekOfAFinishedVoiceAnswersAtOnce) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  voice.append(constant_clip(10, 2, 48000, 1.0f));
  render(mixer, 20);
  ASSERT_TRUE(voice.is_finished());
  Duration before = voice.position();
  // No render thread: a wait would time out.
  EXPECT_TRUE(voice.seek(Duration{1, 0}, 10s).has_value());
  EXPECT_EQ(voice.position(), before);
}

TEST(Voice, VoiceOnAGoneMixerNeverPlaysNorFinishes) {
  Mixer mixer(2, 48000, 480);
  mixer.mark_gone();
  Voice voice = Voice::attach(mixer);
  voice.append(constant_clip(100, 2, 48000, 1.0f));
  EXPECT_EQ(render(mixer, 200), std::vector<float>(400, 0.0f));
  EXPECT_FALSE(voice.is_finished());
  // Nothing can ever answer, so the seek does not wait.
  EXPECT_TRUE(voice.seek(Duration{0, 1000}, 10s).has_value());
}

TEST(Voice, DroppedVoiceIsFreedByTheOwnerNotTheRenderThread) {
  // A buffer big enough to be mapped on its own, so its release shows in the allocator's figures.
  // The threshold is set, not left to the allocator: it rises after earlier tests in this process
  // free large blocks, and the buffer would then come from the heap.
  constexpr size_t kSamples = 4 << 20;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSamples * sizeof(float) / 2));
  Mixer mixer(2, 48000, 480);
  {
    Voice voice = Voice::attach(mixer);
    voice.append(constant_clip(kSamples / 2, 2, 48000, 0.5f));
    EXPECT_EQ(render(mixer, 10)[0], 0.5f);
  }
  size_t held = mallinfo2().hblkhd;
  // The refresh at frame 240 (the 230th of this block) ends the dropped voice; the mixer lets it go.
  std::vector<float> out = render(mixer, 480);
  EXPECT_EQ(out[2 * 229], 0.5f);
  EXPECT_EQ(out[2 * 230], 0.0f);
  EXPECT_EQ(mallinfo2().hblkhd, held) << "the render thread freed memory";
  mixer.collect();
  EXPECT_LE(mallinfo2().hblkhd + kSamples * sizeof(float), held);
}

TEST(Voice, MovedVoiceKeepsPlaying) {
  Mixer mixer(1, 8000, 64);
  Voice first = Voice::attach(mixer);
  first.append(constant_clip(100, 1, 8000, 1.0f));
  Voice second = std::move(first);
  EXPECT_EQ(render(mixer, 10)[0], 1.0f);
  EXPECT_FALSE(second.is_finished());
  Voice other = Voice::attach(mixer);
  other = std::move(second);  // the voice assigned over is stopped
  render(mixer, 200);
  EXPECT_TRUE(other.is_finished());
}

// A buffer still being decoded: frames 0.. of a ramp, written into the store `count` at a time.
struct GrowingClip {
  std::shared_ptr<ClipStore> store = std::make_shared<ClipStore>(2, 48000, 48000);
  size_t next = 0;
  void add(size_t count) {
    std::vector<float> part = ramp(next + count, 2);
    std::copy(part.begin() + 2 * next, part.end(), store->write_at());
    store->publish(count);
    next += count;
  }
};

TEST(Voice, AGrowingBufferWaitsInSilenceForItsNextFramesAndEndsOnlyWhenComplete) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  GrowingClip clip;
  clip.add(300);
  voice.append(ClipBuffer(clip.store));
  std::vector<float> out = render(mixer, 1000);
  for (size_t f = 0; f < 1000; ++f) ASSERT_EQ(out[2 * f], f < 300 ? static_cast<float>(f) : 0.0f) << f;
  EXPECT_FALSE(voice.is_finished());
  EXPECT_EQ(voice.position(), Duration::from_frames(300, 48000));

  // The next frames go on from where the first ones stopped: nothing skipped, nothing repeated.
  clip.add(500);
  clip.store->finish(800);
  out = render(mixer, 1000);
  size_t first = 0;
  while (first < 1000 && out[2 * first] == 0.0f) ++first;
  ASSERT_LT(first, 1000u);
  for (size_t f = 0; f < 500; ++f) ASSERT_EQ(out[2 * (first + f)], static_cast<float>(300 + f)) << f;
  out = render(mixer, 1000);
  EXPECT_TRUE(voice.is_finished());
}

// A seek to frames not yet decoded lands exactly there once they are, never at the frames there now.
TEST(Voice, SeekBeyondTheDecodedFramesWaitsForThem) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  GrowingClip clip;
  clip.add(4800);
  voice.append(ClipBuffer(clip.store));
  render(mixer, 480);
  {
    RenderThread output(mixer);
    ASSERT_TRUE(voice.seek(Duration{0, 500'000'000}, 5000ms).has_value());  // frame 24000
  }
  EXPECT_EQ(voice.position(), (Duration{0, 500'000'000}));
  std::vector<float> out = render(mixer, 2000);
  for (size_t f = 0; f < 2000; ++f) ASSERT_EQ(out[2 * f], 0.0f) << "played before its frames were there: " << f;
  // Still reported at the asked position while it waits.
  EXPECT_EQ(voice.position(), (Duration{0, 500'000'000}));
  clip.add(30000);
  out = render(mixer, 1000);
  size_t first = 0;
  while (first < 1000 && out[2 * first] == 0.0f) ++first;
  ASSERT_LT(first, 1000u);
  EXPECT_EQ(out[2 * first], 24000.0f);
  EXPECT_EQ(out[2 * (first + 1)], 24001.0f);
}

// A seek past the end of a clip that then ends short of it ends the voice.
TEST(Voice, SeekBeyondAClipThatEndsShortOfItEndsTheVoice) {
  Mixer mixer(2, 48000, 480);
  Voice voice = Voice::attach(mixer);
  GrowingClip clip;
  clip.add(4800);
  voice.append(ClipBuffer(clip.store));
  {
    RenderThread output(mixer);
    ASSERT_TRUE(voice.seek(Duration{0, 900'000'000}, 5000ms).has_value());
  }
  render(mixer, 1000);
  EXPECT_FALSE(voice.is_finished());
  clip.add(1000);
  clip.store->finish(5800);
  render(mixer, 1000);
  EXPECT_TRUE(voice.is_finished());
}


// ---- Controls heard from the server's read position ----

// An output that rewrites what it has queued, as the sound server's stream does: every frame
// rendered is kept in order (what the listener hears, once the server reads it), and a redo from
// `read` rewrites the frames from there to the end, the part not played yet.
class RewritingOutput {
 public:
  explicit RewritingOutput(size_t history = 2000) { mixer.keep_history(history); }
  void render(size_t frames) {
    const size_t at = frames_;
    heard_.resize((at + frames) * 2);
    mixer.render_at(heard_.data() + at * 2, frames, at);
    frames_ += frames;
  }
  bool redo_from(size_t read) { return mixer.redo(heard_.data() + read * 2, frames_ - read, read); }
  float left(size_t frame) const { return heard_[frame * 2]; }

  Mixer mixer{2, 48000, 480};

 private:
  std::vector<float> heard_;
  size_t frames_ = 0;
};

// 5 ms at 48 kHz: a voice taken out fades over this many frames.
constexpr size_t kFade = 240;
float faded(float value, size_t k) { return value - value * (static_cast<float>(k) / static_cast<float>(kFade)); }

// The queued part of a paused voice is taken back from the read position (faded out), and on
// resuming it plays first, then the clip goes on from where its reading had got to: every frame
// once, in order, with no gap between the two.
TEST(VoiceTakenBack, PauseTakesBackTheQueueAndResumePlaysItFirst) {
  RewritingOutput out;
  Voice voice = Voice::attach(out.mixer);
  voice.append(ClipBuffer(2, 48000, ramp(20000, 2)));
  out.render(1000);
  voice.set_paused(true);
  // The output renders the end of its queue before it learns where the server reads: the pause
  // waits for the rewrite rather than being taken there first.
  out.render(100);
  EXPECT_EQ(out.left(1099), 1099.0f);
  ASSERT_TRUE(out.redo_from(400));
  for (size_t k = 0; k < kFade; ++k) ASSERT_FLOAT_EQ(out.left(400 + k), faded(400.0f + k, k)) << k;
  for (size_t f = 400 + kFade; f < 1100; ++f) ASSERT_EQ(out.left(f), 0.0f) << f;
  out.render(400);
  for (size_t f = 1000; f < 1500; ++f) ASSERT_EQ(out.left(f), 0.0f) << "paused, frame " << f;

  voice.set_paused(false);
  ASSERT_TRUE(out.redo_from(1300));
  out.render(1000);
  for (size_t j = 0; j < 1200; ++j) ASSERT_EQ(out.left(1300 + j), 400.0f + j) << "resumed, frame " << 1300 + j;
}

// A stop takes the voice out from the read position, fading, and the mixer lets it go; the other
// voice plays on unchanged.
TEST(VoiceTakenBack, StopTakesTheVoiceOutAndLeavesTheOthers) {
  RewritingOutput out;
  Voice kept = Voice::attach(out.mixer);
  Voice stopped = Voice::attach(out.mixer);
  kept.append(constant_clip(20000, 2, 48000, 0.25f));
  stopped.append(constant_clip(20000, 2, 48000, 0.5f));
  out.render(1000);
  stopped.stop();
  ASSERT_TRUE(out.redo_from(400));
  for (size_t k = 0; k < kFade; ++k) ASSERT_FLOAT_EQ(out.left(400 + k), 0.25f + faded(0.5f, k)) << k;
  for (size_t f = 400 + kFade; f < 1000; ++f) ASSERT_EQ(out.left(f), 0.25f) << f;
  out.render(100);
  EXPECT_EQ(out.left(1050), 0.25f);
  EXPECT_TRUE(stopped.is_finished());
  EXPECT_FALSE(kept.is_finished());
}

// A seek of a clip held whole sounds from the read position: the old place fades out while the
// new one starts, and the clip goes on from there.
TEST(VoiceTakenBack, SeekIsHeardFromTheReadPosition) {
  RewritingOutput out;
  Voice voice = Voice::attach(out.mixer);
  voice.append(ClipBuffer(2, 48000, ramp(20000, 2)));
  out.render(1000);
  ASSERT_TRUE(voice.seek(Duration::from_frames(12000, 48000)));
  ASSERT_TRUE(out.redo_from(400));
  for (size_t k = 0; k < kFade; ++k) ASSERT_FLOAT_EQ(out.left(400 + k), faded(400.0f + k, k) + 12000.0f + k) << k;
  out.render(300);
  for (size_t k = kFade; k < 900; ++k) ASSERT_EQ(out.left(400 + k), 12000.0f + k) << k;
}

// What a voice queued before it played out is its end, not to be taken back when the engine lets
// go of the finished voice; nor does anything change for a control when the output keeps no
// history (it is taken at the voice's next refresh instead, behind the queue).
TEST(VoiceTakenBack, NothingIsTakenBackOfAFinishedVoiceNorWithoutHistory) {
  {
    RewritingOutput out;
    std::optional<Voice> voice(Voice::attach(out.mixer));
    voice->append(constant_clip(500, 2, 48000, 0.5f));
    out.render(1000);
    ASSERT_TRUE(voice->is_finished());
    voice.reset();
    EXPECT_FALSE(out.redo_from(200));
    EXPECT_EQ(out.left(499), 0.5f);
  }
  {
    RewritingOutput out(0);
    Voice voice = Voice::attach(out.mixer);
    voice.append(constant_clip(20000, 2, 48000, 0.5f));
    out.render(1000);
    voice.set_paused(true);
    EXPECT_FALSE(out.redo_from(400));
    EXPECT_EQ(out.left(900), 0.5f);
  }
}


// A voice set up before the output gets it: the output's first look at it (a press written at the
// read position at once) finds its clip there, not an empty voice to play as silence.
TEST(VoiceTakenBack, AVoiceReachesTheOutputWithItsFirstBuffer) {
  Mixer mixer(2, 48000, 480);
  mixer.hold_new_sources();
  int woken = 0;
  mixer.set_on_add([&] { ++woken; });
  Voice voice = Voice::attach(mixer, [&](Voice& v) {
    v.set_gain(0.5f);
    v.append(constant_clip(1000, 2, 48000, 0.5f));
  });
  EXPECT_GE(woken, 1);
  std::vector<float> out(200, 0.0f);
  ASSERT_TRUE(mixer.render_new(out.data(), 100, 0));
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[199], 0.25f);
}


// An output that never gets round to its rewrite (the server does not answer) still carries the
// change out, behind its queue, once the voice has waited 200 ms of its audio.
TEST(VoiceTakenBack, AChangeTheOutputNeverRewritesIsCarriedOutAllTheSame) {
  RewritingOutput out;
  Voice voice = Voice::attach(out.mixer);
  voice.append(constant_clip(48000, 2, 48000, 0.5f));
  out.render(1000);
  voice.stop();
  out.render(4800);  // 100 ms: still waiting for the rewrite
  EXPECT_FALSE(voice.is_finished());
  out.render(9600);  // past 200 ms
  EXPECT_TRUE(voice.is_finished());
}

// A seek whose frames come only after it was taken (part of a short clip not decoded yet, or a
// long clip's feed answering from its file) is landed by the output's rewrite; an output that
// never gets round to it still lands the seek, behind its queue, 200 ms of audio on.
TEST(VoiceTakenBack, ASeekWhoseFramesComeLateLandsWithoutTheRewriteAllTheSame) {
  constexpr size_t kTarget = 24000;
  struct Case {
    const char* clip;
    std::function<ClipBuffer()> make;
    std::function<void()> frames_come;  // the frames from kTarget on are there after this
  };
  GrowingClip growing;
  auto ring = std::make_shared<ClipRing>(2, 48000, 48000);
  const Case cases[] = {
      {"a short clip still decoding",
       [&] {
         growing.add(4800);
         return ClipBuffer(growing.store);
       },
       [&] { growing.add(kTarget + 9600 - growing.next); }},
      {"a long clip from its feed",
       [&] {
         ring->begin_span(0, 0);
         ring->write(ramp(4800, 2).data(), 4800);
         return ClipBuffer(ring);
       },
       [&] {
         const ClipRing::SeekOrder order = ring->seek_order();
         ASSERT_NE(order.id, 0u);
         ASSERT_EQ(order.frame, kTarget);
         ring->begin_span(order.id, order.frame);
         std::vector<float> tail = ramp(kTarget + 9600, 2);
         ring->write(tail.data() + kTarget * 2, 9600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    RewritingOutput out(4800);
    Voice voice = Voice::attach(out.mixer);
    voice.append(c.make());
    out.render(1000);
    ASSERT_TRUE(voice.seek(Duration::from_frames(kTarget, 48000)));
    // The order itself is rewritten from the read position; its frames are not there yet.
    ASSERT_TRUE(out.redo_from(500));
    out.render(500);
    c.frames_come();
    if (testing::Test::HasFatalFailure()) return;
    // The voice asks for a rewrite to land there and stands silent meanwhile; none ever comes.
    out.render(4800);
    for (size_t f = 1000; f < 6000; ++f) ASSERT_EQ(out.left(f), 0.0f) << "landed before its rewrite, frame " << f;
    out.render(9600);
    size_t first = 6000;
    while (first < 15600 && out.left(first) == 0.0f) ++first;
    ASSERT_LT(first, 15600u) << "the seek never landed";
    EXPECT_EQ(out.left(first), static_cast<float>(kTarget));
    EXPECT_EQ(out.left(first + 1), static_cast<float>(kTarget + 1));
  }
}

// A change that leaves the voice going on (a new volume; a pause undone before the output got to
// it) is heard from the read position on the same audio, exactly: no fade, nothing skipped or
// played twice, the other voice untouched. From a volume of 0 too, where what was queued was silent.
TEST(VoiceTakenBack, AVoiceThatGoesOnIsPlayedAgainFromTheReadPositionAtItsNewVolume) {
  struct Case {
    const char* change;
    float gain_before;
    std::function<void(Voice&)> make;
    float gain_after;
  };
  const Case cases[] = {
      {"volume halved", 1.0f, [](Voice& v) { v.set_gain(0.5f); }, 0.5f},
      {"volume up from 0", 0.0f, [](Voice& v) { v.set_gain(1.0f); }, 1.0f},
      {"paused and resumed at once",
       1.0f,
       [](Voice& v) {
         v.set_paused(true);
         v.set_paused(false);
       },
       1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    RewritingOutput out;
    Voice other = Voice::attach(out.mixer);
    other.append(constant_clip(20000, 2, 48000, 0.25f));
    Voice voice = Voice::attach(out.mixer, [&](Voice& v) {
      v.set_gain(c.gain_before);
      v.append(ClipBuffer(2, 48000, ramp(20000, 2)));
    });
    out.render(1000);
    c.make(voice);
    out.render(100);
    ASSERT_TRUE(out.redo_from(400));
    for (size_t f = 0; f < 400; ++f) ASSERT_FLOAT_EQ(out.left(f), 0.25f + c.gain_before * f) << f;
    out.render(1000);
    for (size_t f = 400; f < 2100; ++f) ASSERT_FLOAT_EQ(out.left(f), 0.25f + c.gain_after * f) << f;
  }
}


// An output that rewrites its queue renders as far ahead as it keeps history at once. A clip whose
// decoding has not got that far yet stands silent where it starts (a press, a seek) until it has,
// then starts from the read position and plays on without a gap, rather than sounding at once and
// breaking off where the decoding was.
TEST(VoiceTakenBack, AClipStartsOnlyOnceItsFramesReachAsFarAsTheOutputWritesAhead) {
  GrowingClip growing;
  auto ring = std::make_shared<ClipRing>(2, 48000, 48000);
  struct Case {
    const char* clip;
    std::function<ClipBuffer()> make;
    std::function<void(size_t)> add;  // the clip's next frames, `count` of them
  };
  size_t in_ring = 0;
  ring->begin_span(0, 0);
  const Case cases[] = {
      {"a short clip still decoding", [&] { return ClipBuffer(growing.store); }, [&](size_t n) { growing.add(n); }},
      {"a long clip from its feed", [&] { return ClipBuffer(ring); },
       [&](size_t n) {
         std::vector<float> part = ramp(in_ring + n, 2);
         ring->write(part.data() + in_ring * 2, n);
         in_ring += n;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    RewritingOutput out(2000);
    Voice voice = Voice::attach(out.mixer);
    c.add(1000);
    voice.append(c.make());
    out.render(600);
    for (size_t f = 0; f < 600; ++f) ASSERT_EQ(out.left(f), 0.0f) << "sounded with 1000 frames decoded, frame " << f;
    c.add(3000);
    out.render(300);  // past its next control refresh
    ASSERT_TRUE(out.redo_from(300)) << "never asked to start";
    out.render(3000);
    for (size_t k = 0; k < 3600; ++k) ASSERT_EQ(out.left(300 + k), static_cast<float>(k)) << "frame " << 300 + k;
  }
}

}  // namespace
}  // namespace tamberlync::audio
