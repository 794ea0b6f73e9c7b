// Applying a device choice on the bench: what the cable carries, every failure, and a cable that
// disappears while in use.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/pulse/pulse_host.h"
#include "support/bench.h"
#include "support/listen.h"
#include "support/wait.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using test::kCableOutput;
using test::kHeadphones;
using test::kTestMic;

// The bench's microphone: a half-scale 440 Hz sine.
constexpr double kMicHz = 440.0;
constexpr double kMicLevel = 0.5;
constexpr double kMicRms = 0.3536;

// The microphone's level on the cable after the first `skip` of the recording.
double mic_level(const test::Recording& rec, int channel, size_t skip) {
  return test::steady_tone(rec.channel(channel, rec.frames() / skip), kMicHz, rec.rate);
}

// `seconds` of the cable, listened to again while the microphone is quieter on it than it plays.
test::Recording listen_to_mic(double seconds, size_t skip) {
  return test::listen("cable_out", seconds, [&](const test::Recording& rec) {
    for (int c = 0; c < rec.channels; ++c) {
      if (mic_level(rec, c, skip) < kMicLevel - 0.03) return false;
    }
    return true;
  });
}

class SetDevicesTest : public ::testing::Test {
 protected:
  void TearDown() override { test::restore_cable(); }

  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
  test::RecordingSink events;
  Engine engine{*host, events};
};

TEST_F(SetDevicesTest, MicrophoneIsHeardOnTheCable) {
  auto result = test::set_devices(engine, "", kCableInput, "");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(engine.state_for_tests().cable && engine.state_for_tests().monitor);
  EXPECT_EQ(engine.state_for_tests().cable->rate(), 48000u);

  auto rec = listen_to_mic(1.0, 4);
  // A mono microphone reaches both channels of the stereo cable.
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(mic_level(rec, c, 4), kMicLevel, 0.03) << "channel " << c;
    // Over 50 ms windows, so that a dropout of a late scheduler does not lower it.
    EXPECT_NEAR(test::median_over_windows(rec.channel(c, rec.frames() / 4), rec.rate / 20, test::rms), kMicRms, 0.05)
        << "channel " << c;
  }
  // The headphones never carry the microphone.
  auto phones = test::record("headphones.monitor", 0.5);
  EXPECT_LT(test::rms(phones.samples), 1e-4);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(SetDevicesTest, NamedDevicesAreOpenedByTheirNames) {
  auto result = test::set_devices(engine, kTestMic, kCableInput, kHeadphones);
  ASSERT_TRUE(result) << result.error();
  auto rec = listen_to_mic(0.6, 3);
  EXPECT_NEAR(mic_level(rec, 0, 3), kMicLevel, 0.03);
}

TEST_F(SetDevicesTest, EmptyCableNameSendsNothingToTheCable) {
  ASSERT_TRUE(test::set_devices(engine, "", kCableInput, ""));
  // Applying again replaces the running cable: the microphone stops reaching it.
  auto result = test::set_devices(engine, "No Such Mic", "", "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(engine.state_for_tests().cable);
  EXPECT_TRUE(engine.state_for_tests().monitor);
  auto rec = test::record("cable_out", 0.5);
  EXPECT_LT(test::rms(rec.channel(0, rec.frames() / 2)), 1e-4);
}

struct FailureCase {
  const char* label;
  std::string mic, cable, monitor;
  std::string error;
};

class SetDevicesFailure : public SetDevicesTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetDevicesFailure, AnswersTheTextAndLeavesNoOutput) {
  // A working choice first, so the failure has something to tear down.
  ASSERT_TRUE(test::set_devices(engine, "", kCableInput, ""));
  const auto& c = GetParam();
  auto result = test::set_devices(engine, c.mic, c.cable, c.monitor);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error);
  EXPECT_FALSE(engine.state_for_tests().cable);
  EXPECT_FALSE(engine.state_for_tests().monitor);
  auto rec = test::record("cable_out", 0.4);
  EXPECT_LT(test::rms(rec.channel(0, rec.frames() / 2)), 1e-4) << "the microphone still reaches the cable";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SetDevicesFailure,
    ::testing::Values(
        FailureCase{"UnknownMonitor", "", kCableInput, "Speakers", "device not found: Speakers"},
        FailureCase{"UnknownMic", "Studio Mic", kCableInput, "", "device not found: Studio Mic"},
        FailureCase{"CableNamedByItsRecordingSide", "", kCableOutput, "", "device not found: " + kCableOutput},
        FailureCase{"CaseDiffers", "", "cable input (vb-audio virtual cable)", "",
                    "device not found: cable input (vb-audio virtual cable)"},
        FailureCase{"TrailingSpace", "", kCableInput + " ", "", "device not found: " + kCableInput + " "},
        FailureCase{"MonitorNamedByARecordingEndpoint", "", "", kTestMic, "device not found: " + kTestMic},
        FailureCase{"MicNamedByAPlaybackEndpoint", kHeadphones, kCableInput, "", "device not found: " + kHeadphones}),
    [](const auto& info) { return info.param.label; });

// The cable disappears while the engine plays into it and captures for it: nothing crashes or
// hangs, and the next choice is answered.
TEST_F(SetDevicesTest, CableUnloadedWhileInUse) {
  ASSERT_TRUE(test::set_devices(engine, "", kCableInput, ""));
  for (const char* module : {"source_name=cable_out", "sink_name=cable_in"}) {
    test::run(std::string("pactl list short modules | awk '/") + module + "/ {print $1}' | xargs -r -n1 pactl unload-module");
  }
  // The cable's stream notices on its own thread; the sweep then closes the cable.
  ASSERT_TRUE(test::wait_until([&] { return engine.state_for_tests().cable->mixer().gone(); }))
      << "the cable's stream never noticed that its sink went";
  engine.sweep(StopPredicate{});
  EXPECT_FALSE(engine.state_for_tests().cable);

  auto gone = test::set_devices(engine, "", kCableInput, "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "device not found: " + kCableInput);

  test::restore_cable();
  auto back = test::set_devices(engine, "", kCableInput, "");
  ASSERT_TRUE(back) << back.error();
  auto rec = listen_to_mic(0.6, 3);
  EXPECT_NEAR(mic_level(rec, 0, 3), kMicLevel, 0.03);
}

// Through the channel, as the shell drives it: the thread answers, stays quiet while idle and ends
// when its last sender goes.
TEST(AudioThread, AnswersAndEndsWhenTheLastSenderGoes) {
  auto events = std::make_shared<test::RecordingSink>();
  auto [sender, receiver] = EngineChannel::make();
  std::thread thread([receiver = std::move(receiver), events]() mutable { audio_thread(std::move(receiver), events); });

  auto [reply, answer] = OneShot<DevicesResult>::make();
  sender.send(SetDevices{"", kCableInput, "", std::move(reply)});
  auto got = answer.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value()) << got->error();

  sender.send(Stop{"gg:nothing"});
  sender.send(StopAll{});
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_TRUE(events->take().empty());

  { auto gone = std::move(sender); }
  thread.join();
  EXPECT_TRUE(events->take().empty());
}

}  // namespace
}  // namespace tamberlync::audio
