// Making the virtual cable on the bench's sound server, from a bench without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "audio/make_cable.h"
#include "audio/pulse/make_cable.h"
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
  // The sound server's modules of one name, one line each (index, name, argument).
  static std::vector<std::string> modules_named(const std::string& name) {
    std::vector<std::string> lines;
    std::string all = test::run("pactl list short modules");
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      if (line.find("\t" + name + "\t") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // The cable's modules of one kind, told apart from the bench's own by the cable's description.
  static std::vector<std::string> cable_modules(const std::string& name, std::string_view description) {
    auto lines = modules_named(name);
    std::erase_if(lines, [&](const std::string& l) { return l.find(description) == std::string::npos; });
    return lines;
  }
  // The server's name of the sink described as `description`.
  static std::string sink_named(const std::string& description) {
    return test::run("pactl list sinks | awk -v d='" + description +
                     "' '/^\tName: / {n=$2} /^\tDescription: / {sub(/^\tDescription: /, \"\"); if ($0 == d) print n}' | tr -d '\\n'");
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

// Presses at once (two windows, a double click, a test's threads): one cable, one "made", and the
// others find it. Without the turn each would find no cable and load one of its own.
TEST_F(MakeCableTest, CallsAtOnceMakeOneCable) {
  for (int callers : {2, 4, 8}) {
    SCOPED_TRACE(std::to_string(callers) + " callers");
    std::vector<std::expected<CableMade, std::string>> answers(callers, std::unexpected("not answered"));
    std::latch go(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[i] = make_cable();
      });
    }
    for (auto& t : threads) t.join();
    int made = 0;
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer) << answer.error();
      made += *answer == CableMade::Made;
    }
    EXPECT_EQ(made, 1);
    const auto sinks = cable_modules("module-null-sink", kCableSinkDescription);
    const auto sources = cable_modules("module-remap-source", kCableSourceDescription);
    ASSERT_EQ(sinks.size(), 1u) << test::run("pactl list short modules");
    ASSERT_EQ(sources.size(), 1u) << test::run("pactl list short modules");
    EXPECT_NE(sources[0].find("master=cable_in.monitor"), std::string::npos) << sources[0];
    const auto outputs = test::device_names(*host, DataFlow::Render);
    EXPECT_EQ(std::count(outputs.begin(), outputs.end(), test::kCableInput), 1);
    EXPECT_GT(test::tone_heard_on_cable("cable_in"), 0.45);
    unload_cable();
  }
}

// A sink of someone else's already called "cable_in" (no cable marker in its description): the new
// sink gets a free name and the recording side records it, not the other sink.
TEST_F(MakeCableTest, ASinkAlreadyCalledCableInIsLeftAlone) {
  test::run("pactl load-module module-null-sink sink_name=cable_in "
            "\"sink_properties='device.description=\\\"Studio Bus\\\"'\"");
  auto made = make_cable();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, CableMade::Made);
  const std::string ours = sink_named(test::kCableInput);
  ASSERT_FALSE(ours.empty()) << test::run("pactl list short sinks");
  EXPECT_NE(ours, "cable_in");
  const auto sources = cable_modules("module-remap-source", kCableSourceDescription);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_NE(sources[0].find("master=" + ours + ".monitor"), std::string::npos) << sources[0];
  EXPECT_EQ(sink_named("Studio Bus"), "cable_in");
  // What is played into "CABLE Input" is what "CABLE Output" records; the other sink is not.
  EXPECT_GT(test::tone_heard_on_cable(ours), 0.45);
  EXPECT_LT(test::tone_heard_on_cable("cable_in"), 0.05);
}

// The recording side refused: the playback side made for it is unloaded again, and the answer says
// both what failed and that nothing was left behind.
TEST_F(MakeCableTest, ACableThatCannotBeMadeWholeIsUnloadedAndSaid) {
  const auto modules = test::run("pactl list short modules | wc -l");
  auto made = pulse::make_cable(*host, {.sink = "module-null-sink", .source = "module-no-such-source"});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("the cable could not be made whole: the sound server refused to load "
                                       "module-no-such-source "))
      << made.error();
  EXPECT_TRUE(made.error().ends_with("; what was loaded for it was unloaded again")) << made.error();
  EXPECT_FALSE(listed(DataFlow::Render, test::kCableInput));
  EXPECT_EQ(test::run("pactl list short modules | wc -l"), modules);
  // And nothing stands in the way of the next press.
  auto again = make_cable();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, CableMade::Made);
}

}  // namespace
}  // namespace tamberlync::audio
