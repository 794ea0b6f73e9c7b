// A user's microphone passes into the cable all the time. It plays on a stream of its own beside the
// clips' stream, so that the clips' stream holds nothing but silence between clips (a press is then
// written in place of that silence) and sleeps when idle, while the microphone runs on. Both are
// heard on the cable together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/pulse/connection.h"
#include "audio/pulse/pulse_host.h"
#include "support/bench.h"
#include "support/listen.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using namespace std::chrono_literals;

constexpr double kMicHz = 440.0;  // the bench microphone: a half-scale sine
constexpr double kMicLevel = 0.5;
constexpr double kClipHz = 1000.0;
constexpr double kClipLevel = 0.3;  // with the microphone's 0.5, the cable stays below full scale

struct Levels {
  double clip = 0.0;
  double mic = 0.0;
};

// The two tones on the cable over the last two thirds of a listening, listened to again while
// either is quieter than it plays (a late thread takes sound away, never adds it).
Levels cable_levels(double clip_level) {
  Levels last;
  test::listen("cable_out", 0.6, [&](const test::Recording& rec) {
    auto x = rec.channel(0, rec.frames() / 3);
    last = {test::steady_tone(x, kClipHz, rec.rate), test::steady_tone(x, kMicHz, rec.rate)};
    return last.clip >= clip_level - 0.03 && last.mic >= kMicLevel - 0.03;
  });
  return last;
}

std::vector<test::PlaybackStream> on_cable() {
  auto all = test::program_playback_streams();
  std::erase_if(all, [](const test::PlaybackStream& s) { return s.sink != "cable_in"; });
  return all;
}

const test::PlaybackStream* named(const std::vector<test::PlaybackStream>& streams, const std::string& name) {
  auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.name == name; });
  return it == streams.end() ? nullptr : &*it;
}

// Has the server end a playback stream, as a mixer application's "kill" does (pactl has no
// command for it).
void kill_stream(uint32_t index) {
  auto deadline = pulse::deadline_from_now();
  auto connection = pulse::Connection::open(deadline);
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->wait(pa_context_kill_sink_input((*connection)->context(), index, nullptr, nullptr), deadline));
}

class LiveMicTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::set_devices(engine, "", kCableInput, "")); }

  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
  test::RecordingSink events;
  Engine engine{*host, events};
};

TEST_F(LiveMicTest, TheClipsStreamSleepsWhileTheMicrophoneRunsOn) {
  // A quiet second after the choice, the clips' stream is corked; how long that takes on the clock
  // depends on the load of the machine.
  std::vector<test::PlaybackStream> streams;
  for (int i = 0; i < 100; ++i) {
    streams = on_cable();
    const auto* clips = named(streams, kClipsStreamName);
    if (clips && clips->corked) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto* clips = named(streams, kClipsStreamName);
  ASSERT_TRUE(clips);
  EXPECT_TRUE(clips->corked) << "the clips' stream never slept while the microphone was live";
  EXPECT_EQ(streams.size(), 2u) << "the clips and the microphone, each on a stream of its own";
  const auto* mic = named(streams, kMicStreamName);
  ASSERT_TRUE(mic);
  EXPECT_FALSE(mic->corked);
  // The microphone is still heard while the clips' stream sleeps.
  EXPECT_NEAR(cable_levels(0.0).mic, kMicLevel, 0.03);

  // A press wakes the clips' stream; the cable carries the clip and the microphone together.
  test::ToneFile clip{kClipHz, 10.0, 48000, 2, kClipLevel};
  engine.handle(Play{clip.path(), "file:tone", 1.0f, false});
  auto heard = cable_levels(kClipLevel);
  EXPECT_NEAR(heard.clip, kClipLevel, 0.03);
  EXPECT_NEAR(heard.mic, kMicLevel, 0.03);
  streams = on_cable();
  ASSERT_TRUE(named(streams, kClipsStreamName));
  EXPECT_FALSE(named(streams, kClipsStreamName)->corked);
  EXPECT_FALSE(named(streams, kMicStreamName)->corked);

  // Stopped, the clip leaves the microphone alone on the cable.
  engine.handle(Stop{"file:tone"});
  auto after = cable_levels(0.0);
  EXPECT_LT(after.clip, 0.01);
  EXPECT_NEAR(after.mic, kMicLevel, 0.03);
}

// The microphone's stream is part of the cable: when the server ends it, the cable is lost like
// any other way, its clips end and the pages are told once.
TEST_F(LiveMicTest, TheMicrophonesStreamEndedIsTheCableLost) {
  test::ToneFile clip{kClipHz, 10.0};
  engine.handle(Play{clip.path(), "file:tone", 1.0f, false});
  auto streams = on_cable();
  const auto* mic = named(streams, kMicStreamName);
  ASSERT_TRUE(mic);
  events.take();

  kill_stream(mic->index);
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  bool lost = false;
  // How soon the server tells the stream depends on the load of the machine.
  for (int i = 0; i < 100 && !lost; ++i) {
    std::this_thread::sleep_for(100ms);
    engine.sweep(StopPredicate{});
    for (auto& event : events.take()) {
      lost = lost || event.first == "devices-lost";
      seen.push_back(std::move(event));
    }
  }
  ASSERT_TRUE(lost) << nlohmann::json(seen).dump() << "\n" << test::run("pactl list sink-inputs");
  auto told = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "devices-lost"; });
  EXPECT_TRUE(told->second.get<std::string>().starts_with("The cable \u201c" + kCableInput + "\u201d stopped: "))
      << told->second;
  auto ended = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "sound-ended"; });
  ASSERT_NE(ended, seen.end());
  EXPECT_EQ(ended->second, "file:tone");
  EXPECT_FALSE(engine.state_for_tests().cable);
  EXPECT_FALSE(engine.state_for_tests().mic);
  // Closed with the cable: none of the program's streams plays there any more.
  EXPECT_TRUE(on_cable().empty());

  // Told once.
  for (int i = 0; i < 3; ++i) engine.sweep(StopPredicate{});
  for (const auto& event : events.take()) EXPECT_NE(event.first, "devices-lost");
}

}  // namespace
}  // namespace tamberlync::audio
