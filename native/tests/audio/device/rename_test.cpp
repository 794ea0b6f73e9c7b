// Renaming the cable's endpoints on the bench through the server's command socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio/pulse/command_socket.h"
#include "audio/pulse/pulse_host.h"
#include "audio/rename_cable.h"
#include "support/bench.h"

namespace tamberlync::audio {
namespace {

using namespace std::chrono_literals;

const std::string kRenamedOutput = "tamberlync (VB-Audio Virtual Cable)";
const std::string kRenamedInput = "tamberlync mic (VB-Audio Virtual Cable)";

void describe(const char* kind, const char* name, const std::string& description) {
  auto session = pulse::CommandSocket::open(pulse::command_socket_path());
  ASSERT_TRUE(session) << session.error();
  auto answer = session->run(std::string("update-") + kind + "-proplist " + name +
                             " device.description=" + pulse::quote_argument(description));
  ASSERT_TRUE(answer && answer->empty());
}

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
    test::restore_cable();
    describe("sink", "cable_in", test::kCableInput);
    describe("source", "cable_out", test::kCableOutput);
    test::run("rm -rf " + bin_);
  }
  // The arguments the settings program was started with, or nothing.
  std::string settings_started() {
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(bin_ + "/started");
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(20ms);
    }
    return "";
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
  std::vector<std::string> names(DataFlow flow) {
    std::vector<std::string> out;
    auto devices = host->devices();
    EXPECT_TRUE(devices);
    if (!devices) return out;
    for (const auto& d : *devices) {
      if (d.flow == flow) out.push_back(*d.name);
    }
    return out;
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
    EXPECT_EQ(names(DataFlow::Render), test::server_names("sinks"));
    EXPECT_EQ(names(DataFlow::Capture), test::server_names("sources"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(settings_started(), "") << "the settings open only on a failure";
}

TEST_F(RenameTest, OnlyTheRecordingSidePresent) {
  describe("sink", "cable_in", "Plain Sink");
  auto result = rename_cable();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(name_of("cable_in"), "Plain Sink");
  EXPECT_EQ(name_of("cable_out"), kRenamedInput);
}

TEST_F(RenameTest, MarkerInOtherLetterCaseIsNoCable) {
  describe("sink", "cable_in", "CABLE Input (vb-audio virtual cable)");
  describe("source", "cable_out", "CABLE Output (VB-AUDIO VIRTUAL CABLE)");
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

TEST_F(RenameTest, UnreachableCommandSocketRenamesNothing) {
  auto result = rename_endpoints(*host, "/nonexistent/pulse/cli");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "the sound server's command socket /nonexistent/pulse/cli cannot be reached: No such file or directory "
            "(os error 2)");
  EXPECT_EQ(settings_started(), "--tab=4");
  EXPECT_EQ(name_of("cable_in"), test::kCableInput);
  EXPECT_EQ(name_of("cable_out"), test::kCableOutput);
}

}  // namespace
}  // namespace tamberlync::audio
