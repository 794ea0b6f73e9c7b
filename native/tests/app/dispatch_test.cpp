#include <gtest/gtest.h>

#include <thread>

#include "dispatch_support.h"

namespace tamberlync::app {
namespace {

using nlohmann::json;
using test::Answer;
using test::dispatch;

// The engine message as data, to compare with what a row expects.
json describe(const audio::EngineCommand& command) {
  return std::visit(
      [](const auto& m) -> json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, audio::Play>)
          return {{"Play", {{"path", m.path}, {"key", m.key}, {"volume", m.volume}, {"preview", m.preview}}}};
        else if constexpr (std::is_same_v<M, audio::Stop>) return {{"Stop", m.key}};
        else if constexpr (std::is_same_v<M, audio::Pause>) return {{"Pause", m.key}};
        else if constexpr (std::is_same_v<M, audio::Resume>) return {{"Resume", m.key}};
        else if constexpr (std::is_same_v<M, audio::Seek>) return {{"Seek", {{"key", m.key}, {"secs", m.secs}}}};
        else if constexpr (std::is_same_v<M, audio::StopAll>) return "StopAll";
        else if constexpr (std::is_same_v<M, audio::SetVolume>) return {{"SetVolume", m.volume}};
        else return {{"SetDevices", {m.mic, m.cable, m.monitor}}};
      },
      command);
}

// A headless application whose engine channel ends in the test.
struct Harness {
  shell::AppHandle app = shell::headless_app({});
  std::optional<audio::EngineReceiver> engine;

  Harness() {
    auto [sender, receiver] = audio::EngineChannel::make();
    app.manage(EngineHandle{std::move(sender)});
    engine.emplace(std::move(receiver));
  }
  // Every message sent so far.
  json sent() {
    json messages = json::array();
    for (;;) {
      auto got = engine->receive_until(std::chrono::steady_clock::now());
      if (got.status != audio::EngineChannel::Status::Message) return messages;
      messages.push_back(describe(*got.message));
    }
  }
};

constexpr const char* kArgs = "invalid args ";

struct Row {
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // JSON of the resolved value, or the rejection text
  const char* sent;    // JSON array of the engine messages sent
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.command << " " << row.args; }

class Dispatch : public ::testing::TestWithParam<Row> {};

TEST_P(Dispatch, ReadsInOrderAnswersAndForwards) {
  const Row& row = GetParam();
  Harness h;
  auto result = dispatch(h.app, row.command, json::parse(row.args));
  ASSERT_TRUE(result.handled);
  ASSERT_TRUE(result.answer.has_value()) << "no answer";
  Answer expected{row.ok, row.ok ? json::parse(row.answer) : json(row.answer)};
  EXPECT_EQ(*result.answer, expected);
  EXPECT_EQ(h.sent(), json::parse(row.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(
        // play: path, key, volume, preview; the first failure answers and nothing is sent.
        Row{"play", R"({"path":"/a.wav","key":"k","volume":1,"preview":false,"extra":[1]})", true, "null",
            R"([{"Play":{"path":"/a.wav","key":"k","volume":1.0,"preview":false}}])"},
        Row{"play", R"({"path":"/b c.mp3","key":"ü","volume":0.5,"preview":true})", true, "null",
            R"([{"Play":{"path":"/b c.mp3","key":"ü","volume":0.5,"preview":true}}])"},
        Row{"play", R"({"key":"k","volume":1,"preview":false})", false,
            "invalid args `path` for command `play`: command play missing required key path", "[]"},
        Row{"play", R"({"path":"/a.wav","volume":1,"preview":false})", false,
            "invalid args `key` for command `play`: command play missing required key key", "[]"},
        Row{"play", R"({"path":"/a.wav"})", false,
            "invalid args `key` for command `play`: command play missing required key key", "[]"},
        Row{"play", R"({"path":"/a.wav","key":"k","volume":"loud","preview":false})", false,
            R"(invalid args `volume` for command `play`: invalid type: string "loud", expected f32)", "[]"},
        Row{"play", R"({"path":"/a.wav","key":"k","volume":1,"preview":1})", false,
            "invalid args `preview` for command `play`: invalid type: integer 1, expected a boolean", "[]"},
        Row{"play", R"({"path":null,"key":"k","volume":1,"preview":false})", false,
            "invalid args `path` for command `play`: invalid type: null, expected a string", "[]"},
        // A NUL byte would end the path early and name another file; a volume whose nearest float
        // is infinite is no gain. Any finite gain is taken as it is, however large.
        Row{"play", R"({"path":"/a.wav\u0000.mp3","key":"k","volume":1,"preview":false})", false,
            R"(invalid args `path` for command `play`: invalid value: string "/a.wav\0.mp3", expected a path without NUL bytes)",
            "[]"},
        Row{"play", R"({"path":"/a.wav","key":"k","volume":1e39,"preview":false})", false,
            "invalid args `volume` for command `play`: invalid value: floating point 999999999999999939709166371603178586112.0, expected f32",
            "[]"},
        Row{"play", R"({"path":"/a.wav","key":"k","volume":-2.5,"preview":false})", true, "null",
            R"([{"Play":{"path":"/a.wav","key":"k","volume":-2.5,"preview":false}}])"},
        Row{"play", R"([])", false,
            "invalid args `path` for command `play`: command play missing required key path", "[]"},
        Row{"play", R"("x")", false,
            "invalid args `path` for command `play`: command play missing required key path", "[]"},
        // stop, pause, resume: key.
        Row{"stop", R"({"key":"k"})", true, "null", R"([{"Stop":"k"}])"},
        Row{"pause", R"({"key":"k"})", true, "null", R"([{"Pause":"k"}])"},
        Row{"resume", R"({"key":""})", true, "null", R"([{"Resume":""}])"},
        Row{"stop", R"({})", false, "invalid args `key` for command `stop`: command stop missing required key key", "[]"},
        Row{"pause", R"({"key":5})", false,
            "invalid args `key` for command `pause`: invalid type: integer 5, expected a string", "[]"},
        Row{"resume", R"({"key":{"a":1}})", false,
            "invalid args `key` for command `resume`: invalid type: map, expected a string", "[]"},
        // seek: key, secs; a negative position is the engine's to clamp.
        Row{"seek", R"({"key":"k","secs":-3.5})", true, "null", R"([{"Seek":{"key":"k","secs":-3.5}}])"},
        Row{"seek", R"({"key":"k","secs":2})", true, "null", R"([{"Seek":{"key":"k","secs":2.0}}])"},
        Row{"seek", R"({})", false, "invalid args `key` for command `seek`: command seek missing required key key", "[]"},
        Row{"seek", R"({"key":"k","secs":"1"})", false,
            R"(invalid args `secs` for command `seek`: invalid type: string "1", expected f64)", "[]"},
        // stop_all, set_volume.
        Row{"stop_all", R"({})", true, "null", R"(["StopAll"])"},
        Row{"stop_all", R"(null)", true, "null", R"(["StopAll"])"},
        Row{"set_volume", R"({"volume":2})", true, "null", R"([{"SetVolume":2.0}])"},
        Row{"set_volume", R"({"volume":1.7014118346046923e38})", true, "null", R"([{"SetVolume":1.7014118346046923e38}])"},
        Row{"set_volume", R"({"volume":3.4028235e38})", true, "null", R"([{"SetVolume":3.4028234663852886e38}])"},
        Row{"set_volume", R"({"volume":-3.5e38})", false,
            "invalid args `volume` for command `set_volume`: invalid value: floating point -350000000000000001565567347835409530880.0, expected f32",
            "[]"},
        Row{"set_volume", R"({"volume":true})", false,
            "invalid args `volume` for command `set_volume`: invalid type: boolean true, expected f32", "[]"},
        Row{"set_volume", R"({"volume":[0.5]})", false,
            "invalid args `volume` for command `set_volume`: invalid type: sequence, expected f32", "[]"},
        // set_devices: mic, cable, monitor, read before anything is sent.
        Row{"set_devices", R"({"mic":"","monitor":""})", false,
            "invalid args `cable` for command `set_devices`: command set_devices missing required key cable", "[]"},
        Row{"set_devices", R"({"mic":1,"cable":"","monitor":""})", false,
            "invalid args `mic` for command `set_devices`: invalid type: integer 1, expected a string", "[]"},
        // set_overlay: visible; this application has no windows.
        Row{"set_overlay", R"({"visible":true})", false, "overlay window missing", "[]"},
        Row{"set_overlay", R"({})", false,
            "invalid args `visible` for command `set_overlay`: command set_overlay missing required key visible", "[]"},
        Row{"set_overlay", R"({"visible":"yes"})", false,
            R"(invalid args `visible` for command `set_overlay`: invalid type: string "yes", expected a boolean)", "[]"},
        // The tasks read their arguments inside the task.
        Row{"search", R"({"query":"x","page":-1})", false,
            "invalid args `page` for command `search`: invalid value: integer -1, expected u32", "[]"},
        Row{"search", R"({"query":"x","page":1.5})", false,
            "invalid args `page` for command `search`: invalid type: floating point 1.5, expected u32", "[]"},
        Row{"search", R"({"query":"x","page":4294967296})", false,
            "invalid args `page` for command `search`: invalid value: integer 4294967296, expected u32", "[]"},
        Row{"search", R"({"page":1})", false,
            "invalid args `query` for command `search`: command search missing required key query", "[]"},
        // A query of no words is answered at once, without a request.
        Row{"search", R"({"query":"   ","page":4294967295})", true, "[]", "[]"},
        Row{"download", R"({})", false,
            "invalid args `slug` for command `download`: command download missing required key slug", "[]"},
        Row{"download", R"({"slug":"Air Horn"})", false, "bad slug: Air Horn", "[]"}));

TEST(Dispatch, OnlyTheExactNamesAreHandled) {
  Harness h;
  for (const char* name : {"Play", "stopall", "", "play ", " play", "STOP", "list_device", "set_devices2",
                           "plugin:event|emit"}) {
    auto result = dispatch(h.app, name, json::object({{"key", "k"}}));
    EXPECT_FALSE(result.handled) << name;
    EXPECT_FALSE(result.answer.has_value()) << name;
  }
  EXPECT_EQ(h.sent(), json::array());
}

TEST(Dispatch, EngineCommandsResolveNullOnceTheAudioThreadIsGone) {
  Harness h;
  h.engine.reset();  // the receiving end goes, as when the audio thread has ended
  for (auto [name, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"play", R"({"path":"/a.wav","key":"k","volume":1,"preview":false})"},
           {"stop", R"({"key":"k"})"},
           {"pause", R"({"key":"k"})"},
           {"resume", R"({"key":"k"})"},
           {"seek", R"({"key":"k","secs":1})"},
           {"stop_all", "{}"},
           {"set_volume", R"({"volume":1})"}}) {
    auto result = dispatch(h.app, name, json::parse(args));
    EXPECT_EQ(result.answer, (Answer{true, nullptr})) << name;
  }
  auto devices = dispatch(h.app, "set_devices", json::parse(R"({"mic":"","cable":"","monitor":""})"));
  EXPECT_EQ(devices.answer, (Answer{false, "sending on a closed channel"}));
}

TEST(Dispatch, SetDevicesWaitsForTheEnginesAnswer) {
  Harness h;
  // The engine's side: answer the first request with an error, drop the second unanswered, accept the third.
  std::thread engine([&] {
    for (int i = 0; i < 3; ++i) {
      auto got = h.engine->receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      ASSERT_EQ(got.status, audio::EngineChannel::Status::Message);
      auto& request = std::get<audio::SetDevices>(*got.message);
      EXPECT_EQ(describe(*got.message), json::parse(R"({"SetDevices":["m","c",""]})"));
      if (i == 0) request.reply.send(std::unexpected(std::string("device not found: c")));
      if (i == 2) request.reply.send({});
      // i == 1: the reply end is dropped with the message
    }
  });
  const json args = json::parse(R"({"mic":"m","cable":"c","monitor":""})");
  EXPECT_EQ(dispatch(h.app, "set_devices", args).answer, (Answer{false, "device not found: c"}));
  EXPECT_EQ(dispatch(h.app, "set_devices", args).answer, (Answer{false, "receiving on a closed channel"}));
  EXPECT_EQ(dispatch(h.app, "set_devices", args).answer, (Answer{true, nullptr}));
  engine.join();
}

TEST(Dispatch, EngineCommandsBeforeTheEngineIsManaged) {
  shell::AppHandle app = shell::headless_app({});
  for (const char* name : {"play", "stop_all", "set_devices"}) {
    auto result = dispatch(app, name, json::object());
    EXPECT_EQ(result.answer,
              (Answer{false, std::string("state not managed for field `engine` on command `") + name +
                                 "`. You must call `.manage()` before using this command"}))
        << name;
  }
}

TEST(Dispatch, TasksRunSideBySide) {
  Harness h;
  // Many tasks at once all answer; none waits for another.
  std::vector<std::future<test::Dispatched>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return dispatch(h.app, "search", json::parse(R"({"query":"q","page":1})"));
    }));
  for (auto& call : calls) EXPECT_TRUE(call.get().answer.has_value());
}

}  // namespace
}  // namespace tamberlync::app
