// The sweep after every message: which records go, the order of "sound-ended", and the
// "sound-progress" payload. Voices play on mixers that the test renders itself.
#include <gtest/gtest.h>

#include "audio/pulse/pulse_host.h"
#include "support/bench.h"

namespace tamberlync::audio {
namespace {

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// Fixture: an Engine on a pulse host reports to a RecordingSink. Two mixers, cable and monitor,
// are rendered by hand, and play puts records straight into the engine's state.
class SweepTest : public ::testing::Test {
 protected:
  // A record whose voice plays `frames` frames of stereo audio at 48 kHz.
  void play(const std::string& key, Mixer& mixer, size_t frames, double duration = 1.0) {
    Voice voice = Voice::attach(mixer);
    voice.append(ClipBuffer(2, 48000, std::vector<float>(frames * 2, 0.1f)));
    // Durations are kept per key, so a second play of the same key overwrites the first one's
    // duration.
    engine.state_for_tests().durations[key] = duration;
    engine.state_for_tests().active.push_back(ActiveSound{key, std::move(voice)});
  }
  // Rendering moves each voice on or ends it; the sweep only sees what a render has done.
  void render(Mixer& mixer, size_t frames) {
    std::vector<float> out(frames * mixer.channels());
    mixer.render(out.data(), frames);
  }
  std::vector<std::string> active_keys() {
    std::vector<std::string> keys;
    for (const auto& r : engine.state_for_tests().active) keys.push_back(r.key);
    return keys;
  }

  // Members are initialized in the order they are declared, so host and events exist before engine
  // binds to them.
  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
  test::RecordingSink events;
  Engine engine{*host, events};
  Mixer cable{2, 48000};
  Mixer monitor{2, 48000};
};

Events ended(const std::vector<std::string>& keys) {
  Events out;
  for (const auto& k : keys) out.emplace_back("sound-ended", nlohmann::json(k));
  return out;
}

TEST_F(SweepTest, EndedKeysComeInBytewiseOrderOnce) {
  // With zero frames each voice ends at its first render. The key "a" is played twice but is
  // expected to end once.
  for (const char* key : {"b", "ab", "B", "a", "a", "\xc3\xa9", "A"}) play(key, cable, 0);
  // An empty buffer only counts as finished once a render has run.
  render(cable, 10);
  engine.sweep(StopPredicate{});
  // Upper case before lower case, a key before the longer keys it begins, bytes as unsigned.
  EXPECT_EQ(events.take(), ended({"A", "B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_TRUE(engine.state_for_tests().active.empty());
  EXPECT_TRUE(engine.state_for_tests().durations.empty());
}

TEST_F(SweepTest, StopAllEndsEveryKeyWithoutProgress) {
  // 48000 frames each, so every voice is still playing when StopAll comes.
  for (const char* key : {"gg:b", "file:z", "gg:a"}) play(key, cable, 48000);
  render(cable, 480);
  engine.handle(StopAll{});
  // No "sound-progress" follows, since nothing is left playing.
  EXPECT_EQ(events.take(), ended({"file:z", "gg:a", "gg:b"}));
  // A second StopAll with nothing active emits nothing.
  engine.handle(StopAll{});
  EXPECT_TRUE(events.take().empty());
}

TEST_F(SweepTest, KeyOnBothOutputsEndsWhenItsLastRecordGoes) {
  play("gg:x", cable, 240, 0.5);
  play("gg:x", monitor, 48000, 0.5);
  // 240 frames fit in the 1000 rendered, so only the cable record goes and gg:x stays active.
  render(cable, 1000);  // the cable voice plays out; the monitor voice has not started
  engine.sweep(StopPredicate{});
  auto got = events.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "sound-progress");
  // pos is 0.0 because the monitor voice was never rendered; the members appear in name order.
  EXPECT_EQ(got[0].second.dump(), R"([{"duration":0.5,"key":"gg:x","paused":false,"pos":0.0}])");
  EXPECT_EQ(active_keys(), std::vector<std::string>{"gg:x"});

  // Stopping removes the last record, so the key ends and its duration is erased.
  engine.handle(Stop{"gg:x"});
  EXPECT_EQ(events.take(), ended({"gg:x"}));
  EXPECT_FALSE(engine.state_for_tests().durations.contains("gg:x"));
}

TEST_F(SweepTest, KeyPlayedTwiceEndsOnceAfterAllFourRecords) {
  play("file:a", cable, 48000);
  play("file:a", monitor, 48000);
  play("file:a", cable, 48000);
  play("file:a", monitor, 48000);
  play("file:b", cable, 48000);
  // All four records of file:a go at once, giving a single "sound-ended" and then the progress for
  // file:b.
  engine.handle(Stop{"file:a"});
  auto got = events.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, nlohmann::json>{"sound-ended", "file:a"}));
  EXPECT_EQ(got[1].first, "sound-progress");
  EXPECT_EQ(active_keys(), std::vector<std::string>{"file:b"});
}

TEST_F(SweepTest, StopOfAKeyNotPlayingOnlyReportsProgress) {
  play("gg:a", cable, 48000);
  // An unknown key removes nothing, so there is no "sound-ended", only the progress for gg:a.
  engine.handle(Stop{"gg:zz"});
  auto got = events.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "sound-progress");
}

TEST_F(SweepTest, ProgressTakesEachKeysFirstRecordInOrder) {
  play("A", cable, 48000, 2.0);
  play("B", cable, 48000, 3.0);
  play("A", monitor, 48000, 2.0);
  render(cable, 480);  // A's and B's cable voices move on; the monitor voice stays at 0
  engine.handle(Pause{"B"});
  render(cable, 4800);  // B is paused: its position stands
  // With no duration left for A, its progress entry is expected to carry null.
  engine.state_for_tests().durations.erase("A");
  engine.sweep(StopPredicate{});
  auto got = events.take();
  ASSERT_EQ(got.size(), 2u);
  // Events from both handle(Pause) and the sweep are recorded; the second one is the sweep's
  // progress.
  const auto& entries = got[1].second;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["key"], "A");
  EXPECT_TRUE(entries[0]["duration"].is_null());
  // A's cable voice has rendered 480 + 4800 = 5280 frames, 0.11 s at 48 kHz.
  EXPECT_GT(entries[0]["pos"].get<double>(), 0.09);
  EXPECT_EQ(entries[1]["key"], "B");
  EXPECT_EQ(entries[1]["paused"], true);
  EXPECT_EQ(entries[1]["duration"], 3.0);
  // B paused after 480 frames (0.01 s); the bound allows the pause to be taken up to a refresh
  // later.
  EXPECT_LT(entries[1]["pos"].get<double>(), 0.016);
  // Members are written in name order.
  EXPECT_EQ(entries[1].dump().substr(0, 12), R"({"duration":)");

  // Once A's first record has gone, B comes first.
  engine.state_for_tests().active.erase(engine.state_for_tests().active.begin());
  // A's remaining record is now the monitor one, which comes after B's, so B comes first.
  engine.sweep(StopPredicate{});
  got = events.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second[0]["key"], "B");
  EXPECT_EQ(got[0].second[1]["key"], "A");
}

TEST_F(SweepTest, NothingPlayingEmitsNothing) {
  // With nothing active, neither a sweep nor a control reports progress.
  engine.sweep(StopPredicate{});
  engine.handle(Pause{"gg:a"});
  engine.handle(SetVolume{0.5f});
  EXPECT_TRUE(events.take().empty());
}

TEST(FindDevice, ComparesNamesByteForByteAndKeepsOneDirection) {
  std::vector<Device> devices{{DataFlow::Capture, "in", "Mic"},
                              {DataFlow::Render, "x", std::nullopt},
                              {DataFlow::Render, "one", "Speakers"},
                              {DataFlow::Render, "two", "Speakers"}};
  // Two devices share the name "Speakers"; the first in the list wins.
  EXPECT_EQ(find_device(devices, DataFlow::Render, "Speakers")->id, "one");
  // A name that exists only among capture devices is not found when rendering.
  EXPECT_EQ(find_device(devices, DataFlow::Render, "Mic").error(), "device not found: Mic");
  EXPECT_EQ(find_device(devices, DataFlow::Capture, "Mic")->id, "in");
  EXPECT_EQ(find_device(devices, DataFlow::Render, "speakers").error(), "device not found: speakers");
  // The device with no name does not match an empty name.
  EXPECT_EQ(find_device(devices, DataFlow::Render, "").error(), "device not found: ");
}

}  // namespace
}  // namespace tamberlync::audio
