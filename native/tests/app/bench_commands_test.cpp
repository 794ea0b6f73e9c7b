// The device listing and the engine's device set-up through the dispatcher, on the audio bench's
// sound server with a real audio thread.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "audio/pulse/pulse_host.h"
#include "dispatch_support.h"
#include "support/bench.h"

namespace tamberlync::app {
namespace {

using nlohmann::json;
using test::Answer;
using test::dispatch;

class NoEvents final : public audio::EventSink {
 public:
  void emit(const audio::EngineEvent&) override {}
};

// The descriptions of the server's sinks, or of its sources that are not monitors, in its order.
json server_names(const std::string& kind) {
  std::string listing = tamberlync::test::run("pactl list " + kind);
  json names = json::array();
  size_t at = 0;
  while ((at = listing.find("\n\tDescription: ", at)) != std::string::npos) {
    at += 15;
    size_t end = listing.find('\n', at);
    std::string name = listing.substr(at, end - at);
    size_t next = listing.find(kind == "sinks" ? "\nSink #" : "\nSource #", at);
    std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (kind == "sinks" || block.find("\tMonitor of Sink: n/a") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(BenchCommands, ListDevicesAnswersTheServersEndpointsInOrder) {
  auto result = dispatch(shell::headless_app({}), "list_devices", json::object());
  ASSERT_TRUE(result.answer.has_value());
  ASSERT_TRUE(result.answer->ok);
  // The bench's defaults are its headphones and its test microphone.
  json expected = {{"defaultInput", tamberlync::test::kTestMic},
                   {"defaultOutput", tamberlync::test::kHeadphones},
                   {"inputs", server_names("sources")},
                   {"outputs", server_names("sinks")}};
  EXPECT_EQ(expected["outputs"].size(), 3u);  // the bench's cable, headphones and microphone feed
  EXPECT_EQ(expected["inputs"].size(), 2u);   // the cable's recording side and the test microphone
  EXPECT_EQ(result.answer->value.dump(), expected.dump());
}

TEST(BenchCommands, DeviceListsStopAtAnUnreadableName) {
  // A device layer whose third endpoint has no readable name.
  struct Partial final : audio::DeviceHost {
    std::unique_ptr<audio::DeviceHost> real = audio::pulse::make_pulse_host();
    std::expected<std::vector<audio::Device>, audio::DeviceError> devices() override {
      auto all = real->devices();
      if (all) (*all)[2].name.reset();
      return all;
    }
    std::optional<audio::Device> default_output() override { return real->default_output(); }
    std::optional<audio::Device> default_input() override { return real->default_input(); }
    std::expected<audio::StreamFormat, audio::DeviceError> default_output_format(const audio::Device& d) override {
      return real->default_output_format(d);
    }
    std::expected<audio::StreamFormat, audio::DeviceError> default_input_format(const audio::Device& d) override {
      return real->default_input_format(d);
    }
    std::expected<std::unique_ptr<audio::Stream>, audio::DeviceError> build_playback(
        const audio::Device& d, const audio::StreamFormat& f, audio::RenderCallback r,
        audio::StreamErrorCallback e, const std::string& name) override {
      return real->build_playback(d, f, std::move(r), std::move(e), name);
    }
    std::expected<std::unique_ptr<audio::Stream>, audio::DeviceError> build_capture(
        const audio::Device& d, const audio::StreamFormat& f, audio::CaptureCallback c,
        audio::StreamErrorCallback e) override {
      return real->build_capture(d, f, std::move(c), std::move(e));
    }
  } partial;
  auto all = partial.real->devices().value();
  json lists = device_lists(partial);
  // The lists hold the names before the unreadable one in its direction, and all of the other.
  json inputs = json::array(), outputs = json::array();
  bool cut_inputs = false, cut_outputs = false;
  for (size_t i = 0; i < all.size(); ++i) {
    bool capture = all[i].flow == audio::DataFlow::Capture;
    bool& cut = capture ? cut_inputs : cut_outputs;
    if (i == 2) cut = true;
    if (!cut) (capture ? inputs : outputs).push_back(*all[i].name);
  }
  EXPECT_EQ(lists, (json{{"defaultInput", tamberlync::test::kTestMic},
                          {"defaultOutput", tamberlync::test::kHeadphones},
                          {"inputs", inputs},
                          {"outputs", outputs}}));
  EXPECT_LT(lists["inputs"].size() + lists["outputs"].size(), all.size());
}

TEST(BenchCommands, SetDevicesThroughARealAudioThread) {
  shell::AppHandle app = shell::headless_app({});
  auto [sender, receiver] = audio::EngineChannel::make();
  app.manage(app::EngineHandle{std::move(sender)});
  std::thread([r = std::move(receiver)]() mutable {
    audio::audio_thread(std::move(r), std::make_shared<NoEvents>());
  }).detach();
  EXPECT_EQ(dispatch(app, "set_devices", json::parse(R"({"mic":"","cable":"No Such Cable","monitor":""})")).answer,
            (Answer{false, "device not found: No Such Cable"}));
  EXPECT_EQ(dispatch(app, "set_devices",
                     json{{"mic", tamberlync::test::kTestMic}, {"cable", tamberlync::test::kCableInput},
                          {"monitor", tamberlync::test::kHeadphones}})
                .answer,
            (Answer{true, nullptr}));
  EXPECT_EQ(dispatch(app, "set_devices", json::parse(R"({"mic":"","cable":"","monitor":""})")).answer,
            (Answer{true, nullptr}));
}

TEST(BenchCommands, RenameCableAnswersNullAndTheNewNamesAreListed) {
  auto renamed = dispatch(shell::headless_app({}), "rename_cable", json::object());
  EXPECT_EQ(renamed.answer, (Answer{true, nullptr}));
  auto lists = dispatch(shell::headless_app({}), "list_devices", json::object()).answer;
  ASSERT_TRUE(lists.has_value());
  // A renamed endpoint is made again, so it may come last in the server's order.
  auto listed = [&](const char* kind, const std::string& name) {
    const auto& list = lists->value[kind];
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  EXPECT_TRUE(listed("outputs", "tamberlync (VB-Audio Virtual Cable)")) << lists->value.dump();
  EXPECT_TRUE(listed("inputs", "tamberlync mic (VB-Audio Virtual Cable)")) << lists->value.dump();
  EXPECT_FALSE(listed("outputs", tamberlync::test::kCableInput));
  EXPECT_FALSE(listed("inputs", tamberlync::test::kCableOutput));
  // Back to the bench's own names.
  tamberlync::test::rebuild_bench();
}

}  // namespace
}  // namespace tamberlync::app
