// Devices that go away while the engine uses them: the clips on them end, the pages are told once
// what was lost and why, later plays go only where they can, and a new choice brings sound back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/pulse/pulse_host.h"
#include "support/bench.h"
#include "support/wait.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using test::kTestMic;
using namespace std::chrono_literals;

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

void unload_modules(std::initializer_list<const char*> matches) {
  for (const char* match : matches) {
    test::run(std::string("pactl list short modules | awk '/") + match + "/ {print $1}' | xargs -r -n1 pactl unload-module");
  }
}

std::vector<std::string> names(const Events& events) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events) out.push_back(name);
  return out;
}

// The levels of the clip's and the microphone's tones on the cable, over the last two thirds of a
// listening.
struct Levels {
  double clip = 0.0;
  double mic = 0.0;
};

// Listens until `good` holds, at most three times: a late render thread on a busy machine can spoil
// one listening, not three in a row. Answers the last levels heard.
template <class Good>
Levels listen_for(Good good) {
  Levels last;
  for (int i = 0; i < 3; ++i) {
    auto rec = test::record("cable_out", 0.6);
    auto x = rec.channel(0, rec.frames() / 3);
    last = {test::steady_tone(x, 1000.0, rec.rate), test::steady_tone(x, 440.0, rec.rate)};
    if (good(last)) return last;
  }
  return last;
}

class LostDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::set_devices(engine, "", kCableInput, "")); }
  void TearDown() override {
    // A lost microphone alone does not make restore_cable rebuild the bench: take the cable too.
    if (test::run("pactl list short modules").find("source_name=test_mic") == std::string::npos) {
      unload_modules({"source_name=cable_out", "sink_name=cable_in"});
    }
    test::restore_cable();
  }

  // Sweeps as the audio thread does until an event named `name` comes, for at most `limit`.
  // Answers every event seen, in order.
  Events sweep_until(std::string_view name, std::chrono::milliseconds limit = test::kPatience) {
    Events seen;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      engine.sweep(StopPredicate{});
      for (auto& event : events.take()) seen.push_back(std::move(event));
      for (const auto& [n, payload] : seen) {
        if (n == name) return seen;
      }
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
  test::RecordingSink events;
  Engine engine{*host, events};
  test::ToneFile clip{1000.0, 10.0};
};

TEST_F(LostDevicesTest, CableUnloadedMidPlayEndsTheClipAndIsToldOnce) {
  engine.handle(Play{clip.path(), "file:long", 1.0f, false});
  engine.handle(Play{clip.path(), "file:preview", 1.0f, true});
  ASSERT_EQ(engine.state_for_tests().active.size(), 3u);
  events.take();

  unload_modules({"source_name=cable_out", "sink_name=cable_in"});
  auto seen = sweep_until("devices-lost");
  // The clip that went to the cable ends on both outputs at once; the preview plays on.
  std::vector<std::string> expected{"sound-ended", "devices-lost", "sound-progress"};
  auto order = names(seen);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()), expected);
  auto lost = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "devices-lost"; });
  EXPECT_EQ(lost->second, "The cable \u201c" + kCableInput +
                              "\u201d stopped: The requested audio device is not available. It may have been "
                              "disconnected.");
  auto ended = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "sound-ended"; });
  EXPECT_EQ(ended->second, "file:long");
  EXPECT_FALSE(engine.state_for_tests().cable);
  ASSERT_EQ(engine.state_for_tests().active.size(), 1u);
  EXPECT_EQ(engine.state_for_tests().active[0].key, "file:preview");

  // Told once: later sweeps report nothing more about it.
  for (int i = 0; i < 3; ++i) engine.sweep(StopPredicate{});
  for (const auto& name : names(events.take())) EXPECT_NE(name, "devices-lost");

  // A pad pressed now plays in the headphones only, and its voice ends like any other.
  engine.handle(Play{clip.path(), "file:after", 1.0f, false});
  ASSERT_EQ(engine.state_for_tests().active.size(), 2u);
  EXPECT_EQ(engine.state_for_tests().active[1].output, &engine.state_for_tests().monitor->mixer());

  test::restore_cable();
  ASSERT_TRUE(test::set_devices(engine, "", kCableInput, ""));
  auto heard = listen_for([](Levels l) { return std::abs(l.mic - 0.5) <= 0.03; });
  EXPECT_NEAR(heard.mic, 0.5, 0.03);
}

// Between the stream's failure and the sweep that closes its output, a play must not attach a
// voice there: the failed mixer would hand it back and the clip would show as playing for ever.
TEST_F(LostDevicesTest, PlayBetweenTheFailureAndTheSweepSkipsTheFailedOutput) {
  unload_modules({"source_name=cable_out", "sink_name=cable_in"});
  ASSERT_TRUE(test::wait_until([&] { return engine.state_for_tests().cable->mixer().gone(); }))
      << "the cable's stream never noticed that its sink went";
  ASSERT_TRUE(engine.state_for_tests().cable);  // not swept yet

  engine.handle(Play{clip.path(), "file:late", 1.0f, false});
  auto seen = events.take();
  EXPECT_EQ(names(seen), (std::vector<std::string>{"sound-started", "devices-lost", "sound-progress"}));
  ASSERT_EQ(engine.state_for_tests().active.size(), 1u);
  EXPECT_EQ(engine.state_for_tests().active[0].output, &engine.state_for_tests().monitor->mixer());
  EXPECT_FALSE(engine.state_for_tests().cable);
}

// A microphone that goes away stops the pass-through and is told; clips still reach the cable.
TEST_F(LostDevicesTest, MicrophoneLostStopsThePassThroughOnly) {
  unload_modules({"source_name=test_mic"});
  auto seen = sweep_until("devices-lost");
  auto lost = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "devices-lost"; });
  ASSERT_NE(lost, seen.end());
  EXPECT_EQ(lost->second, "The microphone \u201c" + kTestMic +
                              "\u201d stopped: The requested audio device is not available. It may have been "
                              "disconnected.");
  EXPECT_TRUE(engine.state_for_tests().cable);
  EXPECT_FALSE(engine.state_for_tests().mic);

  engine.handle(Play{clip.path(), "file:tone", 1.0f, false});
  auto heard = listen_for([](Levels l) { return std::abs(l.clip - 0.5) <= 0.05 && l.mic < 0.01; });
  EXPECT_NEAR(heard.clip, 0.5, 0.05);
  EXPECT_LT(heard.mic, 0.01);
}

}  // namespace
}  // namespace tamberlync::audio
