// Clips played through the running audio thread, heard on the bench's cable and headphones.
#include <gtest/gtest.h>

#include <thread>

#include "support/bench.h"
#include "support/listen.h"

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
  ASSERT_TRUE(engine.wait_for("sound-started", "file:tone"));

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

  ASSERT_TRUE(engine.wait_for("sound-ended", "file:tone", 7s));
  auto after = listen("headphones.monitor", 0.4);
  EXPECT_LT(after.clip, 0.01);
}

TEST_F(PlayTest, PreviewPlaysOnTheHeadphonesOnly) {
  // Still playing while the cable is listened to, however often the headphones were.
  test::ToneFile clip(kClipHz, 8.0);
  engine.send(Play{clip.path(), "file:preview", 1.0f, true});
  ASSERT_TRUE(engine.wait_for("sound-started", "file:preview"));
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
  ASSERT_TRUE(engine.wait_for("sound-started", "gg:long"));

  engine.send(Pause{"gg:long"});
  std::this_thread::sleep_for(100ms);  // the pause reaches the audio thread
  // The render threads take the flag at their next refresh, which a busy machine may run late:
  // the position is read once two reports in a row agree on it.
  auto paused = engine.next("sound-progress");
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)[0]["paused"], true);
  double held = (*paused)[0]["pos"].get<double>();
  for (int i = 0; i < 20; ++i) {
    auto again = engine.next("sound-progress");
    ASSERT_TRUE(again);
    if ((*again)[0]["pos"].get<double>() == held) break;
    held = (*again)[0]["pos"].get<double>();
  }
  EXPECT_LT(listen("headphones.monitor", 0.4).clip, 0.01);
  auto still = engine.next("sound-progress");
  ASSERT_TRUE(still);
  EXPECT_DOUBLE_EQ((*still)[0]["pos"].get<double>(), held);

  engine.send(Resume{"gg:long"});
  EXPECT_NEAR(listen("headphones.monitor", 0.4, {kFullLeast, 0.0}).clip, kFull, 0.05);

  engine.send(SetVolume{0.25f});
  EXPECT_NEAR(listen("cable_out", 0.4, {0.125 - 0.02, 0.0}).clip, 0.125, 0.02);

  engine.send(Seek{"gg:long", 4.0});
  auto sought = engine.next("sound-progress");
  ASSERT_TRUE(sought);
  EXPECT_GE((*sought)[0]["pos"].get<double>(), 4.0);
  EXPECT_LT((*sought)[0]["pos"].get<double>(), 4.5);

  engine.send(Stop{"gg:long"});
  ASSERT_TRUE(engine.wait_for("sound-ended", "gg:long"));
  EXPECT_LT(listen("headphones.monitor", 0.3).clip, 0.01);
}

TEST_F(PlayTest, StopAllEndsEveryKeyInBytewiseOrder) {
  test::ToneFile clip(kClipHz, 5.0);
  for (const char* key : {"gg:b", "file:z", "gg:a"}) {
    engine.send(Play{clip.path(), key, 0.3f, false});
    ASSERT_TRUE(engine.wait_for("sound-started", key));
  }
  engine.events->take();
  engine.send(StopAll{});
  std::vector<std::string> ended;
  for (int i = 0; i < 3; ++i) {
    auto e = engine.wait_for("sound-ended");
    ASSERT_TRUE(e);
    ended.push_back(e->get<std::string>());
  }
  EXPECT_EQ(ended, (std::vector<std::string>{"file:z", "gg:a", "gg:b"}));
  std::this_thread::sleep_for(300ms);
  for (const auto& [name, payload] : engine.events->take()) EXPECT_NE(name, "sound-progress");
}

TEST_F(PlayTest, UnreadableFileIsReportedPerTarget) {
  testing::internal::CaptureStderr();
  engine.send(Play{"/nonexistent/clip.mp3", "file:missing", 1.0f, false});
  engine.send(Play{"/nonexistent/clip.mp3", "file:missing", 1.0f, true});
  EXPECT_FALSE(engine.wait_for("sound-started", "file:missing", 500ms));
  std::string err = testing::internal::GetCapturedStderr();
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
    auto failed = engine.wait_for("sound-failed", nullptr, 2s);
    ASSERT_TRUE(failed) << c.key;
    EXPECT_EQ((*failed)["key"], c.key);
    auto error = (*failed)["error"].get<std::string>();
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(error.empty()) << c.key;
    EXPECT_FALSE(engine.wait_for("sound-started", c.key, 300ms)) << c.key;
  }
  // Long enough that a recorder slow to start on a busy machine still hears it.
  test::ToneFile good(kClipHz, 4.0);
  engine.send(Play{good.path(), "file:good", 1.0f, false});
  ASSERT_TRUE(engine.wait_for("sound-started", "file:good"));
  EXPECT_NEAR(listen("cable_out", 0.4).clip, 0.5, 0.05);
}

}  // namespace
}  // namespace tamberlync::audio
