// The engine's thread never opens or decodes a clip: twenty presses of different clips and a Stop
// are handled in no time, a Stop or StopAll cancels a press still loading (it never starts), and
// controls sent while a press loads are carried out when it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/pulse_host.h"
#include "support/bench.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPresses = 20;

class PressLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = std::make_unique<std::vector<std::unique_ptr<test::ToneFile>>>();
    // Longer than what is held whole, so that each press opens a file of its own.
    for (int i = 0; i < kPresses; ++i) clips_->push_back(std::make_unique<test::ToneFile>(500.0 + 20 * i, 40.0, 44100, 2));
  }
  static void TearDownTestSuite() { clips_.reset(); }

  // Sweeps as the audio thread does until no load is under way any more.
  void settle(Engine& engine) {
    const auto give_up = Clock::now() + 20s;
    while ((engine.loading() || engine.loads_in_flight() > 0) && Clock::now() < give_up) {
      engine.sweep(StopPredicate{});
      std::this_thread::sleep_for(2ms);
    }
    engine.sweep(StopPredicate{});
    ASSERT_EQ(engine.loads_in_flight(), 0u);
  }

  static std::unique_ptr<std::vector<std::unique_ptr<test::ToneFile>>> clips_;
  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
  test::RecordingSink events;
};
std::unique_ptr<std::vector<std::unique_ptr<test::ToneFile>>> PressLoadTest::clips_;

size_t count(const std::vector<std::pair<std::string, nlohmann::json>>& seen, const std::string& name) {
  size_t n = 0;
  for (const auto& [event, payload] : seen) n += event == name;
  return n;
}

// The same twenty presses and Stop, handled by an engine that loads on its own thread and by one
// that loads off it: the figure is how long the engine's thread is busy before the Stop is done.
TEST_F(PressLoadTest, AStopAfterTwentyPressesIsHandledAtOnceAndCancelsThem) {
  for (auto loading : {Engine::Loading::Inline, Engine::Loading::OffThread}) {
    const bool off = loading == Engine::Loading::OffThread;
    SCOPED_TRACE(off ? "off the engine's thread" : "on the engine's thread");
    Engine engine(*host, events, loading);
    ASSERT_TRUE(test::set_devices(engine, "", kCableInput, ""));
    events.take();
    const auto start = Clock::now();
    for (int i = 0; i < kPresses; ++i) engine.handle(Play{(*clips_)[i]->path(), "file:" + std::to_string(i), 1.0f, false});
    engine.handle(StopAll{});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("[ figure ] %d presses of different 40 s clips, then StopAll, handled in %.1f ms %s (load %s)\n",
                kPresses, ms, off ? "with the clips loading off the engine's thread" : "with each clip loading on it",
                test::run("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());
    if (!off) continue;
    // Nothing was started: the StopAll came before any clip had loaded, and none starts later.
    EXPECT_TRUE(engine.state_for_tests().active.empty());
    settle(engine);
    auto seen = events.take();
    EXPECT_EQ(count(seen, "sound-started"), 0u);
    EXPECT_TRUE(engine.state_for_tests().active.empty());
  }
}

// A Stop for one key ends that press only, whether it was still loading (it never starts) or had
// started; Pause, Seek and volume sent right after a press are carried out whether it had started
// by then or starts later.
TEST_F(PressLoadTest, ControlsSentWhileAPressLoadsApplyWhenItStarts) {
  Engine engine(*host, events, Engine::Loading::OffThread);
  ASSERT_TRUE(test::set_devices(engine, "", kCableInput, ""));
  events.take();
  engine.handle(Play{(*clips_)[0]->path(), "file:kept", 1.0f, false});
  engine.handle(Play{(*clips_)[1]->path(), "file:stopped", 1.0f, false});
  engine.handle(Pause{"file:kept"});
  engine.handle(Seek{"file:kept", 12.5});
  engine.handle(SetVolume{0.25f});
  engine.handle(Stop{"file:stopped"});
  settle(engine);
  auto seen = events.take();
  size_t stopped_started = 0, stopped_ended = 0;
  for (const auto& [event, payload] : seen) {
    stopped_started += event == "sound-started" && payload == "file:stopped";
    stopped_ended += event == "sound-ended" && payload == "file:stopped";
  }
  EXPECT_EQ(stopped_started, stopped_ended);
  const auto& active = engine.state_for_tests().active;
  ASSERT_FALSE(active.empty());
  for (const auto& record : active) {
    EXPECT_EQ(record.key, "file:kept");
    EXPECT_TRUE(record.voice.is_paused());
    EXPECT_EQ(record.voice.position(), (Duration{12, 500'000'000}));
  }
  auto progress = engine.progress_entries();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0].paused);
  EXPECT_NEAR(progress[0].pos.value_or(-1), 12.5, 1e-9);
}

}  // namespace
}  // namespace tamberlync::audio
