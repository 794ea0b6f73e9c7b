// Files whose header fields lie, played through the running audio thread as pad presses: each is
// refused or played short, and the audio thread goes on playing the next pad on the cable.
#include <gtest/gtest.h>

#include <cmath>

#include "crafted_clips.h"
#include "support/bench.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using namespace std::chrono_literals;
using namespace testing;

constexpr double kGoodHz = 1000.0;

TEST(CraftedPlay, AGoodPadStillPlaysOnTheCableAfterEachCraftedFile) {
  TempDir dir("tamberlync-crafted");
  const std::vector<CraftedClip> clips = make_crafted_clips(dir.path());
  test::ToneFile good(kGoodHz, 4.0);
  test::EngineRunner engine;
  ASSERT_TRUE(engine.set_devices("", kCableInput, ""));

  for (const CraftedClip& crafted : clips) {
    SCOPED_TRACE(crafted.name);
    ::testing::internal::CaptureStderr();
    engine.send(Play{crafted.path.string(), "file:crafted", 1.0f, false});
    if (crafted.answer == Answer::ShortClip) {
      EXPECT_TRUE(engine.wait_for("sound-started", "file:crafted"));
    } else {
      // Refused at once, or, for a length only decoding finds, once decoding gets that far.
      EXPECT_TRUE(engine.wait_for("sound-failed", nullptr, 60s));
    }
    engine.send(Stop{"file:crafted"});

    engine.send(Play{good.path(), "file:good", 1.0f, false});
    // A crafted file that held the audio thread (a FIFO it waits on, gigabytes it converts) keeps
    // the good pad from starting.
    ASSERT_TRUE(engine.wait_for("sound-started", "file:good"));
    std::string err = ::testing::internal::GetCapturedStderr();
    if (crafted.answer == Answer::Error) {
      std::string line = "play " + crafted.path.string() + ": " + crafted.error + "\n";
      EXPECT_NE(err.find(line), std::string::npos) << err;
    }
    // A loaded machine can drop out for longer than one listen rides out: the pad counts as heard
    // when one of three listens finds its tone at its level. A held audio thread leaves silence.
    double heard = 0;
    for (int listen = 0; listen < 3 && std::abs(heard - 0.5) > 0.05; ++listen) {
      auto rec = test::record("cable_out", 0.6);
      heard = test::steady_tone(rec.channel(0, rec.frames() / 5), kGoodHz, rec.rate);
    }
    EXPECT_NEAR(heard, 0.5, 0.05);
    engine.send(Stop{"file:good"});
    ASSERT_TRUE(engine.wait_for("sound-ended", "file:good"));
  }
}

}  // namespace
}  // namespace tamberlync::audio
