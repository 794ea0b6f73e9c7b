// Clips played through the running audio thread, heard on the bench's cable and headphones.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/bench.h"
#include "support/listen.h"
#include "support/wait.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using test::TempDir;
using namespace std::chrono_literals;

constexpr double kClipHz = 1000.0;
constexpr double kMicHz = 440.0;

// The tone levels of the last `seconds` of audio on a source, one channel.
struct Heard {
  double clip;
  double mic;
};
Heard levels(const test::Recording& rec) {
  auto x = rec.channel(0, rec.frames() / 5);
  return {test::steady_tone(x, kClipHz, rec.rate), test::steady_tone(x, kMicHz, rec.rate)};
}
// Listened to again while a tone is quieter than the least it should be heard at.
Heard listen(const std::string& source, double seconds, Heard at_least = {0.0, 0.0}) {
  return levels(test::listen(source, seconds, [&](const test::Recording& rec) {
    auto heard = levels(rec);
    return heard.clip >= at_least.clip && heard.mic >= at_least.mic;
  }));
}
// The tones at half scale, as the clips and the bench's microphone play them (±0.05).
constexpr double kFull = 0.5;
constexpr double kFullLeast = kFull - 0.05;

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.set_devices("", kCableInput, "")); }
  test::EngineRunner engine;
};

TEST_F(PlayTest, ClipReachesCableWithTheMicAndTheHeadphones) {
  // Long enough to be heard out on both endpoints however often the listening is repeated.
  test::ToneFile clip(kClipHz, 6.0);
  engine.send(Play{clip.path(), "file:tone", 1.0f, false});
  ASSERT_TRUE(engine.wait_for("sound-started", "file:tone", test::kPatience));

  auto cable = listen("cable_out", 0.5, {kFullLeast, kFullLeast});
  EXPECT_NEAR(cable.clip, kFull, 0.05);
  EXPECT_NEAR(cable.mic, kFull, 0.05);
  auto phones = listen("headphones.monitor", 0.5, {kFullLeast, 0.0});
  EXPECT_NEAR(phones.clip, kFull, 0.05);
  EXPECT_LT(phones.mic, 0.01);

  auto progress = engine.next("sound-progress");
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->size(), 1u);
  EXPECT_EQ((*progress)[0]["key"], "file:tone");
  EXPECT_DOUBLE_EQ((*progress)[0]["duration"].get<double>(), 6.0);
  EXPECT_GT((*progress)[0]["pos"].get<double>(), 0.5);

  ASSERT_TRUE(engine.wait_for("sound-ended", "file:tone", test::kPatience));
  auto after = listen("headphones.monitor", 0.4);
  EXPECT_LT(after.clip, 0.01);
}

TEST_F(PlayTest, PreviewPlaysOnTheHeadphonesOnly) {
  // Still playing while the cable is listened to, however often the headphones were.
  test::ToneFile clip(kClipHz, 8.0);
  engine.send(Play{clip.path(), "file:preview", 1.0f, true});
  ASSERT_TRUE(engine.wait_for("sound-started", "file:preview", test::kPatience));
  auto phones = listen("headphones.monitor", 0.5, {kFullLeast, 0.0});
  EXPECT_NEAR(phones.clip, kFull, 0.05);
  auto cable = listen("cable_out", 0.5, {0.0, kFullLeast});
  EXPECT_LT(cable.clip, 0.01);
  EXPECT_NEAR(cable.mic, kFull, 0.05);
}

TEST_F(PlayTest, ControlsActAudiblyAndAreReported) {
  // Long enough to be still playing at the seek however often the listening is repeated.
  test::ToneFile clip(kClipHz, 8.0);
  engine.send(Play{clip.path(), "gg:long", 1.0f, false});
  ASSERT_TRUE(engine.wait_for("sound-started", "gg:long", test::kPatience));

  engine.send(Pause{"gg:long"});
  // The render threads take the flag at their next refresh, which a busy machine may run late. The
  // pause has reached them once two reports in a row (a sweep apart) are paused at one position.
  std::vector<std::string> seen;
  double held = -1.0;
  bool stopped = test::wait_until([&] {
    auto report = engine.next("sound-progress");
    if (!report) return false;
    seen.push_back((*report)[0].dump());
    if ((*report)[0]["paused"] != true) return false;
    double pos = (*report)[0]["pos"].get<double>();
    if (pos == held) return true;
    held = pos;
    return false;
  });
  ASSERT_TRUE(stopped) << "the position never stood still; the last reports: "
                       << testing::PrintToString(std::vector<std::string>(
                              seen.end() - std::min<long>(5, static_cast<long>(seen.size())), seen.end()));
  EXPECT_LT(listen("headphones.monitor", 0.4).clip, 0.01);
  auto still = engine.next("sound-progress");
  ASSERT_TRUE(still);
  EXPECT_DOUBLE_EQ((*still)[0]["pos"].get<double>(), held);

  engine.send(Resume{"gg:long"});
  EXPECT_NEAR(listen("headphones.monitor", 0.4, {kFullLeast, 0.0}).clip, kFull, 0.05);

  engine.send(SetVolume{0.25f});
  // Listened to again while the clip still sounds at its old volume: what the output had queued
  // before the change (its whole queue, once a loaded server made it deepen) plays out first.
  auto turned_down = levels(test::listen("cable_out", 0.4, [](const test::Recording& rec) {
    auto heard = levels(rec);
    return heard.clip >= 0.125 - 0.02 && heard.clip <= 0.125 + 0.02;
  }));
  EXPECT_NEAR(turned_down.clip, 0.125, 0.02);

  engine.send(Seek{"gg:long", 4.0});
  auto sought = engine.next("sound-progress");
  ASSERT_TRUE(sought);
  EXPECT_GE((*sought)[0]["pos"].get<double>(), 4.0);
  EXPECT_LT((*sought)[0]["pos"].get<double>(), 4.5);

  engine.send(Stop{"gg:long"});
  ASSERT_TRUE(engine.wait_for("sound-ended", "gg:long", test::kPatience));
  EXPECT_LT(listen("headphones.monitor", 0.3).clip, 0.01);
}

TEST_F(PlayTest, StopAllEndsEveryKeyInBytewiseOrder) {
  test::ToneFile clip(kClipHz, 5.0);
  for (const char* key : {"gg:b", "file:z", "gg:a"}) {
    engine.send(Play{clip.path(), key, 0.3f, false});
    ASSERT_TRUE(engine.wait_for("sound-started", key, test::kPatience));
  }
  engine.events->take();
  engine.send(StopAll{});
  // A press that fails at once is answered within a pass of the loop, which then sweeps: every pass
  // after the stop's has run by the time its failure is told, and none of them may report progress.
  std::vector<std::string> told;  // the events' names, a key for each sound that ended
  std::vector<std::string> ended;
  auto take = [&] {
    for (const auto& [name, payload] : engine.events->take()) {
      if (name == "sound-ended") ended.push_back(payload.get<std::string>());
      told.push_back(name == "sound-ended" ? payload.get<std::string>() : name);
    }
  };
  ASSERT_TRUE(test::wait_until([&] { take(); return ended.size() >= 3; })) << testing::PrintToString(told);
  engine.send(Play{"/nonexistent/marker.mp3", "file:marker", 1.0f, false});
  ASSERT_TRUE(test::wait_until([&] { take(); return std::count(told.begin(), told.end(), "sound-failed") == 1; }))
      << testing::PrintToString(told);
  EXPECT_EQ(ended, (std::vector<std::string>{"file:z", "gg:a", "gg:b"}));
  // Progress may be reported before the stop's pass, never after it.
  auto after_stop = std::find(told.begin(), told.end(), ended.back());
  EXPECT_EQ(std::count(after_stop, told.end(), "sound-progress"), 0) << testing::PrintToString(told);
}

TEST_F(PlayTest, UnreadableFileIsReportedPerTarget) {
  testing::internal::CaptureStderr();
  engine.send(Play{"/nonexistent/clip.mp3", "file:missing", 1.0f, false});
  engine.send(Play{"/nonexistent/clip.mp3", "file:missing", 1.0f, true});
  // Each press is said on the error output before its failure is told to the pages.
  std::vector<std::string> told;
  bool both = test::wait_until([&] {
    for (const auto& [name, payload] : engine.events->take()) told.push_back(name);
    return std::count(told.begin(), told.end(), "sound-failed") == 2;
  });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both) << testing::PrintToString(told);
  EXPECT_EQ(std::count(told.begin(), told.end(), "sound-started"), 0) << testing::PrintToString(told);
  std::string line = "play /nonexistent/clip.mp3: No such file or directory (os error 2)\n";
  EXPECT_EQ(err, line + line + line);
}

// A pad whose file is gone, empty or not audio tells the pages which key and why, once per press;
// the next pad plays as usual.
TEST_F(PlayTest, FileThatCannotPlayIsReportedToThePages) {
  TempDir dir{"tamberlync-bad"};
  std::string empty = (dir.path() / "empty.mp3").string();
  std::string text = (dir.path() / "notes.wav").string();
  test::run("touch " + empty + " && echo 'not a sound at all' > " + text);
  struct Case {
    std::string path, key, error;
  };
  for (const Case& c : {Case{"/nonexistent/clip.mp3", "file:missing", "No such file or directory (os error 2)"},
                        Case{empty, "file:empty", ""}, Case{text, "file:text", ""}}) {
    engine.send(Play{c.path, c.key, 1.0f, false});
    // Everything a press tells comes in the one pass of the loop that takes it; the first press
    // also loads the decoder's libraries, which a busy machine may take seconds over.
    std::vector<std::pair<std::string, nlohmann::json>> told;
    ASSERT_TRUE(test::wait_until([&] {
      for (auto& e : engine.events->take()) told.push_back(std::move(e));
      return std::any_of(told.begin(), told.end(), [](const auto& e) { return e.first == "sound-failed"; });
    })) << c.key << ": no failure told";
    std::vector<nlohmann::json> failures;
    for (const auto& [name, payload] : told) {
      EXPECT_NE(name, "sound-started") << c.key;
      if (name == "sound-failed") failures.push_back(payload);
    }
    ASSERT_EQ(failures.size(), 1u) << c.key;
    EXPECT_EQ(failures[0]["key"], c.key);
    auto error = failures[0]["error"].get<std::string>();
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(error.empty()) << c.key;
  }
  // Long enough that a recorder slow to start on a busy machine still hears it.
  test::ToneFile good(kClipHz, 4.0);
  engine.send(Play{good.path(), "file:good", 1.0f, false});
  ASSERT_TRUE(engine.wait_for("sound-started", "file:good", test::kPatience));
  EXPECT_NEAR(listen("cable_out", 0.4).clip, 0.5, 0.05);
}

}  // namespace
}  // namespace tamberlync::audio
