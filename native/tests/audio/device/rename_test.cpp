// Renaming the cable's endpoints on the bench's sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio/pulse/pulse_host.h"
#include "audio/rename_cable.h"
#include "support/bench.h"
#include "support/listen.h"
#include "support/wait.h"

namespace tamberlync::audio {
namespace {

using namespace std::chrono_literals;

const std::string kRenamedOutput = "tamberlync (VB-Audio Virtual Cable)";
const std::string kRenamedInput = "tamberlync mic (VB-Audio Virtual Cable)";

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop's sound settings are replaced by a program that notes how it was started.
    char dir[] = "/tmp/tamberlync-settings.XXXXXX";
    bin_ = mkdtemp(dir);
    std::ofstream(bin_ + "/pavucontrol") << "#!/bin/sh\necho \"$@\" > " << bin_ << "/started\n";
    test::run("chmod +x " + bin_ + "/pavucontrol");
    old_path_ = std::getenv("PATH");
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    test::rebuild_bench();
    test::run("rm -rf " + bin_);
  }
  // The arguments the settings program was started with, once it has noted them, or nothing when
  // it has not within `limit`.
  std::string settings_started(std::chrono::milliseconds limit = test::kPatience) {
    std::string line;
    test::wait_until([&] {
      std::ifstream in(bin_ + "/started");
      return static_cast<bool>(std::getline(in, line));
    }, limit, 20ms);
    return line;
  }

  // The name of the endpoint the server calls `id`.
  std::string name_of(const std::string& id) {
    auto devices = host->devices();
    EXPECT_TRUE(devices);
    if (!devices) return "";
    for (const auto& d : *devices) {
      if (d.id == id) return *d.name;
    }
    return "<absent>";
  }
  std::unique_ptr<DeviceHost> host = pulse::make_pulse_host();
  std::string bin_;
  std::string old_path_;
};

TEST_F(RenameTest, BothEndpointsTakeTheProgramsNameKeepingTheMarker) {
  for (int round = 0; round < 2; ++round) {
    auto result = rename_cable();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(name_of("cable_in"), kRenamedOutput);
    EXPECT_EQ(name_of("cable_out"), kRenamedInput);
    EXPECT_EQ(test::device_names(*host, DataFlow::Render), test::server_names("sinks"));
    EXPECT_EQ(test::device_names(*host, DataFlow::Capture), test::server_names("sources"));
  }
  // A start that was asked for would have noted itself well within two seconds.
  EXPECT_EQ(settings_started(2s), "") << "the settings open only on a failure";
}

// The recording side is made again on the new playback side: the game hears what is played into the
// cable, and nothing of what the user hears.
TEST_F(RenameTest, TheRenamedCableStillCarriesItsOwnAudioOnly) {
  auto result = rename_cable();
  ASSERT_TRUE(result) << result.error();
  test::settle_bench();
  EXPECT_NEAR(test::tone_heard_on_cable("cable_in"), 0.5, 0.05);
  EXPECT_LT(test::tone_heard_on_cable("headphones"), 0.01);
}

TEST_F(RenameTest, OnlyTheRecordingSidePresent) {
  test::rebuild_bench({{test::kCableInput, "Plain Sink"}});
  auto result = rename_cable();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(name_of("cable_in"), "Plain Sink");
  EXPECT_EQ(name_of("cable_out"), kRenamedInput);
}

TEST_F(RenameTest, MarkerInOtherLetterCaseIsNoCable) {
  test::rebuild_bench({{test::kCableInput, "CABLE Input (vb-audio virtual cable)"},
                       {test::kCableOutput, "CABLE Output (VB-AUDIO VIRTUAL CABLE)"}});
  auto result = rename_cable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "VB-Cable not found");
  EXPECT_EQ(settings_started(), "--tab=4");
  EXPECT_EQ(name_of("cable_in"), "CABLE Input (vb-audio virtual cable)");
}

TEST_F(RenameTest, NoCableOpensTheSoundSettings) {
  for (const char* module : {"source_name=cable_out", "sink_name=cable_in"}) {
    test::run(std::string("pactl list short modules | awk '/") + module + "/ {print $1}' | xargs -r -n1 pactl unload-module");
  }
  auto result = rename_cable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "VB-Cable not found");
  EXPECT_EQ(settings_started(), "--tab=4");
}

TEST_F(RenameTest, SoundSettingsThatCannotStartAreSaidSo) {
  test::rebuild_bench({{test::kCableInput, "Plain Sink"}, {test::kCableOutput, "Plain Source"}});
  setenv("PATH", "/nonexistent", 1);
  auto result = rename_cable();
  setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "VB-Cable not found. The sound settings could not be opened: pavucontrol: No such file or directory "
            "(os error 2)");
}

// PipeWire's own devices belong to no module; with no command socket they cannot be renamed, and the
// walk stops at the first of them.
TEST_F(RenameTest, AnEndpointNoModuleOwnsStopsTheWalkWithoutACommandSocket) {
  if (!test::on_pipewire()) GTEST_SKIP() << "every endpoint of PulseAudio is made by a module";
  test::run(
      "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=spare_cable "
      "media.class=Audio/Sink object.linger=true audio.position=[FL FR] "
      "node.description=\"Spare (VB-Audio Virtual Cable)\" }' >/dev/null");
  ASSERT_TRUE(test::wait_until([&] { return name_of("spare_cable") != "<absent>"; }, test::kPatience, 20ms))
      << "the node made with pw-cli was never listed";
  auto result = rename_endpoints(*host, "/nonexistent/pulse/cli");
  test::run("pw-cli destroy spare_cable >/dev/null");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "the sound server's command socket /nonexistent/pulse/cli cannot be reached: No such file or directory "
            "(os error 2)");
  EXPECT_EQ(settings_started(), "--tab=4");
  EXPECT_EQ(name_of("cable_in"), kRenamedOutput) << "renamed before the refusal";
  EXPECT_EQ(name_of("cable_out"), test::kCableOutput) << "recording endpoints come after every playback endpoint";
}

}  // namespace
}  // namespace tamberlync::audio
