#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "dispatch_support.h"
#include "online/local_server.h"
#include "online/sites.h"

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

// Opening devices may take the sound server a long while: the caller (the main thread, which
// runs the windows and hotkeys) is let go at once, in order behind the messages sent before, and
// the answer follows when the engine gives it.
TEST(Dispatch, SetDevicesLetsTheCallerGoBeforeTheEngineAnswers) {
  Harness h;
  std::atomic<bool> returned{false};
  std::atomic<bool> answered_before_return{false};
  std::thread engine([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 2; ++i) {
      auto got = h.engine->receive_until(deadline);
      ASSERT_EQ(got.status, audio::EngineChannel::Status::Message);
      if (i == 0) {
        EXPECT_EQ(describe(*got.message), json("StopAll"));
        continue;
      }
      auto& request = std::get<audio::SetDevices>(*got.message);
      // Held until the caller is let go, or for ten seconds when it is not.
      while (!returned.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      answered_before_return = !returned.load();
      request.reply.send({});
    }
  });
  EXPECT_EQ(dispatch(h.app, "stop_all", json::object()).answer, (Answer{true, nullptr}));
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Invoke invoke{"set_devices", json::parse(R"({"mic":"m","cable":"c","monitor":""})"), h.app, "main",
                       shell::Responder([promise](bool ok, json value) { promise->set_value(Answer{ok, std::move(value)}); })};
  ASSERT_TRUE(dispatch_command(invoke));
  returned = true;
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), (Answer{true, nullptr}));
  engine.join();
  EXPECT_FALSE(answered_before_return.load()) << "the caller waited for the engine's answer";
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

// Where the program downloads its clips during a test, and the library's address through a proxy
// of the test's own: whatever the build's library address, requests reach the test's server.
struct OnlineScope {
  online::testing::ProxyEnvironment proxies;
  online::testing::TempDir data;
  online::testing::ScopedVariable data_home{"XDG_DATA_HOME", data.path().string()};
  explicit OnlineScope(const std::string& proxy) { proxies.set("ALL_PROXY", proxy); }
};

TEST(Dispatch, TasksRunSideBySideWhateverTheyWaitFor) {
  using online::testing::ProxyServer;
  std::optional<ProxyServer> trickling(std::in_place, ProxyServer::Mode::Trickle);
  OnlineScope scope(trickling->address());
  Harness h;
  // Twice as many slow downloads as a pool of max(4, cores) workers, each of its own clip, and as
  // many presses of one slow pad.
  const unsigned slow = 2 * std::max(4u, std::thread::hardware_concurrency());
  const auto download = [&](std::string slug) {
    return std::async(std::launch::async, [&h, slug] { return dispatch(h.app, "download", json{{"slug", slug}}); });
  };
  std::vector<std::future<test::Dispatched>> own_clips;
  std::vector<std::future<test::Dispatched>> one_pad;
  for (unsigned i = 0; i < slow; ++i) {
    own_clips.push_back(download("slow-" + std::to_string(i)));
    one_pad.push_back(download("one-pad"));
  }
  for (int i = 0; i < 2000 && trickling->requests().size() < slow + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Every clip is asked for once, the pad's clip too.
  ASSERT_EQ(trickling->requests().size(), slow + 1);

  // With all of them trickling, a search and a download still answer.
  EXPECT_EQ(dispatch(h.app, "search", json::parse(R"({"query":"!!!","page":1})")).answer, (Answer{true, json::array()}));
  EXPECT_EQ(dispatch(h.app, "download", json::parse(R"({"slug":"Bad Slug"})")).answer,
            (Answer{false, "bad slug: Bad Slug"}));

  // The server goes away: every slow download answers with a text, the pad's presses with the one
  // fetch's outcome.
  trickling.reset();
  for (auto& call : own_clips) {
    const auto answer = call.get().answer;
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->value.is_string()) << answer->value;
  }
  std::optional<Answer> pad;
  for (auto& call : one_pad) {
    const auto answer = call.get().answer;
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    if (!pad) pad = answer;
    EXPECT_EQ(answer, pad);
  }
}

TEST(Dispatch, LongAndOddArgumentsAreAnsweredWithAText) {
  // A request that gets as far as the network meets a proxy that is not there.
  const int port = online::testing::closed_port();
  OnlineScope scope("http://127.0.0.1:" + std::to_string(port));
  const std::string no_proxy = "proxy connection failed: 127.0.0.1:" + std::to_string(port);
  Harness h;
  // libcurl takes addresses of up to 8,000,000 bytes; a result page's address adds "&page=1".
  constexpr std::size_t most = 8'000'000;
  const std::string huge(10 << 20, 'a');
  const std::string just_over(most + 1 - online::SEARCH_BASE.size() - 7, 'a');
  const auto too_long = [](std::size_t bytes) {
    return "the HTTP client cannot send an address this long: " + std::to_string(bytes) + " bytes";
  };
  struct Case {
    const char* what;
    std::string command;
    json args;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"a 10 MiB query", "search", {{"query", huge}, {"page", 1}},
       {false, too_long(online::SEARCH_BASE.size() + huge.size() + 7)}},
      {"a query just over the limit", "search", {{"query", just_over}, {"page", 1}}, {false, too_long(most + 1)}},
      {"a query of NUL bytes", "search", {{"query", std::string(10 << 20, '\0')}, {"page", 1}}, {true, json::array()}},
      {"a query with a NUL byte", "search", {{"query", std::string("a\0b", 3)}, {"page", 1}}, {false, no_proxy}},
      {"a 10 MiB slug", "download", {{"slug", huge}},
       {false, too_long(online::FILE_STORE_BASE.size() + 1 + huge.size() + 4)}},
      {"a slug with a NUL byte", "download", {{"slug", std::string("a\0b", 3)}}, {false, std::string("bad slug: a\0b", 13)}},
      {"a 10 MiB bad slug", "download", {{"slug", std::string(10 << 20, 'A')}},
       {false, "bad slug: " + std::string(10 << 20, 'A')}},
      {"a 10 MiB path and key", "play", {{"path", huge}, {"key", std::string("k\0", 2)}, {"volume", 1}, {"preview", false}},
       {true, nullptr}},
      {"a 10 MiB key", "stop", {{"key", huge}}, {true, nullptr}},
  };
  for (const Case& c : cases) {
    const auto result = dispatch(h.app, c.command, c.args);
    ASSERT_TRUE(result.answer.has_value()) << c.what;
    EXPECT_EQ(result.answer->ok, c.answer.ok) << c.what;
    EXPECT_TRUE(result.answer->value == c.answer.value) << c.what << ": " << result.answer->value.dump().substr(0, 200);
  }
}

}  // namespace
}  // namespace tamberlync::app
