// Endpoints the engine never takes as the microphone or the headphones, even when the sound server
// makes them its default, and the watch that hears of endpoints coming and going.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/pulse/device_watch.h"
#include "audio/pulse/pulse_host.h"
#include "support/bench.h"
#include "support/listen.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using test::kCableOutput;
using test::kHeadphones;
using test::kTestMic;
using namespace std::chrono_literals;

const std::string kLoops = " is the cable's own recording side, so it is not taken as your microphone (the cable would be "
                           "fed back into itself): plug in a microphone or choose one";
const std::string kRecordsPlayback =
    " only records what this computer plays, so it is not taken as your microphone: plug in a microphone or choose one";

struct RefusalCase {
  const char* label;
  const char* default_kind;    // "source" or "sink": the server's default made `default_name`
  const char* default_name;
  std::string mic, monitor;    // the choice applied, with the cable
  std::string error;           // the text it is refused with; the beginning "“" + name + "”" is added
  std::string refused_name;
};

class RefusedDefaults : public ::testing::TestWithParam<RefusalCase> {
 protected:
  void TearDown() override {
    test::run("pactl set-default-source test_mic");
    test::run("pactl set-default-sink headphones");
  }
  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
  test::RecordingSink events;
  Engine engine{*host, events};
};

TEST_P(RefusedDefaults, AreRefusedWithTheirTextAndNothingIsRecorded) {
  const auto& c = GetParam();
  test::run(std::string("pactl set-default-") + c.default_kind + " " + c.default_name);
  // The server takes its new default at once; a busy one may need a moment.
  for (int i = 0; i < 50; ++i) {
    auto device = std::string(c.default_kind) == "source" ? host->default_input() : host->default_output();
    if (device && device->id == c.default_name) break;
    std::this_thread::sleep_for(50ms);
  }
  auto result = test::set_devices(engine, c.mic, kCableInput, c.monitor);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error.substr(0, c.error.find('\x01')) + "\u201c" + c.refused_name + "\u201d" +
                                c.error.substr(c.error.find('\x01') + 1));
  EXPECT_FALSE(engine.state_for_tests().cable);
  EXPECT_EQ(test::run("pactl list source-outputs").find("Tamberlync"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedDefaults,
    ::testing::Values(
        RefusalCase{"DefaultMicIsTheCable", "source", "cable_out", "", "",
                    "the default recording device \x01" + kLoops, kCableOutput},
        RefusalCase{"DefaultMicIsAMonitor", "source", "headphones.monitor", "", "",
                    "the default recording device \x01" + kRecordsPlayback, "Monitor of Headphones"},
        RefusalCase{"ChosenMicIsTheCable", "source", "test_mic", kCableOutput, "", "\x01" + kLoops, kCableOutput},
        RefusalCase{"DefaultHeadphonesAreTheCable", "sink", "cable_in", kTestMic, "",
                    "the default playback device \x01 is the cable itself, so it is not taken as your headphones: "
                    "plug in headphones or choose them",
                    kCableInput}),
    [](const auto& info) { return info.param.label; });

// The server's default recording endpoint may be a monitor; it comes marked so.
TEST(DefaultDevices, AMonitorAsTheDefaultComesMarked) {
  auto host = pulse::make_pulse_host();
  test::run("pactl set-default-source headphones.monitor");
  std::optional<Device> in;
  for (int i = 0; i < 50 && !(in && in->monitor); ++i) {
    in = host->default_input();
    std::this_thread::sleep_for(50ms);
  }
  test::run("pactl set-default-source test_mic");
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->monitor);
  EXPECT_EQ(in->id, "headphones.monitor");
  auto back = host->default_input();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->monitor);
  EXPECT_EQ(back->name, kTestMic);
}

// The watch tells of a sink that comes and goes, and of a changed default, without being asked.
TEST(DefaultDevices, WatchHearsEndpointsComeAndGo) {
  std::atomic<int> told{0};
  pulse::DeviceWatch watch([&] { told.fetch_add(1); });
  auto wait_past = [&](int count) {
    for (int i = 0; i < 200 && told.load() <= count; ++i) std::this_thread::sleep_for(50ms);
    return told.load() > count;
  };
  ASSERT_TRUE(wait_past(0)) << "the watch's start is told";
  int before = told.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(told.load(), before) << "nothing happened, nothing is told";

  std::string module = test::run("pactl load-module module-null-sink sink_name=watched "
                                 "sink_properties=device.description=Watched");
  EXPECT_TRUE(wait_past(before)) << "a new sink";
  before = told.load();
  module.erase(module.find_last_not_of(" \n") + 1);
  test::run("pactl unload-module " + module);
  EXPECT_TRUE(wait_past(before)) << "a sink gone";
  before = told.load();
  test::run("pactl set-default-sink cable_in");
  EXPECT_TRUE(wait_past(before)) << "a new default";
  test::run("pactl set-default-sink headphones");
}

}  // namespace
}  // namespace tamberlync::audio
