// Making the virtual cable on the bench's sound server, from a bench without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio/make_cable.h"
#include "audio/pulse/pulse_host.h"
#include "support/bench.h"
#include "support/listen.h"

namespace tamberlync::audio {
namespace {

class MakeCableTest : public ::testing::Test {
 protected:
  void SetUp() override { unload_cable(); }
  void TearDown() override { test::rebuild_bench(); }

  // Unloads the bench's cable: the recording side first, which would go with its sink anyway.
  static void unload_cable() {
    for (const char* pattern : {"source_name=cable_out", "sink_name=cable_in"}) {
      test::run(std::string("pactl list short modules | awk -F'\\t' '/") + pattern +
                "/ {print $1}' | xargs -r -n1 pactl unload-module");
    }
  }
  bool listed(DataFlow flow, const std::string& name) {
    auto all = test::device_names(*host, flow);
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
};

TEST_F(MakeCableTest, BothSidesAreMadeListedAndCarrySoundThenLeftAlone) {
  ASSERT_FALSE(listed(DataFlow::Render, test::kCableInput));
  ASSERT_FALSE(listed(DataFlow::Capture, test::kCableOutput));
  auto made = make_cable();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, CableMade::Made);
  // Listed as soon as the call answers.
  EXPECT_TRUE(listed(DataFlow::Render, test::kCableInput));
  EXPECT_TRUE(listed(DataFlow::Capture, test::kCableOutput));
  EXPECT_GT(test::tone_heard_on_cable("cable_in"), 0.45);

  // A second press loads nothing more.
  const auto modules = test::run("pactl list short modules | wc -l");
  auto again = make_cable();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, CableMade::AlreadyThere);
  EXPECT_EQ(test::run("pactl list short modules | wc -l"), modules);
  const auto outputs = test::device_names(*host, DataFlow::Render);
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(), test::kCableInput), 1);
}

TEST_F(MakeCableTest, APlaybackSideAloneGetsItsRecordingSide) {
  test::run("pactl load-module module-null-sink sink_name=other_cable "
            "\"sink_properties='device.description=\\\"tamberlync (VB-Audio Virtual Cable)\\\"'\"");
  auto made = make_cable();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, CableMade::Made);
  EXPECT_FALSE(listed(DataFlow::Render, test::kCableInput)) << "no second playback side";
  EXPECT_TRUE(listed(DataFlow::Capture, test::kCableOutput));
  EXPECT_NE(test::run("pactl list short modules").find("master=other_cable.monitor"), std::string::npos);
}

TEST_F(MakeCableTest, ARecordingSideAloneIsRefusedAndNothingIsLoaded) {
  test::run("pactl load-module module-remap-source source_name=cable_out master=headphones.monitor "
            "\"source_properties='device.description=\\\"CABLE Output (VB-Audio Virtual Cable)\\\"'\"");
  const auto modules = test::run("pactl list short modules | wc -l");
  auto made = make_cable();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(),
            "the sound server has the cable's recording side (cable_out) without its playback side; remove it first");
  EXPECT_EQ(test::run("pactl list short modules | wc -l"), modules);
}

}  // namespace
}  // namespace tamberlync::audio
