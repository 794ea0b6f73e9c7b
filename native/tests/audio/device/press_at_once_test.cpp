// A press on an output that only has silence queued starts at the server's read position, in place
// of that silence. What may never come of it: a clip cut at its start, played twice, or a clip that
// is already sounding cut short or repeated by a press that comes while it plays. Judged by how
// long each clip is heard on the cable: one clip in the left channel only, the other in the right.
// Each case with the microphone muted, and live as a user's is, passing into the cable all the time.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/bench.h"
#include "support/listen.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr size_t kWindow = kRate / 1000;  // 1 ms
constexpr float kLoud = 0.25f;            // the tones are at half scale
// A window of a millisecond may straddle either end of a tone, and a loaded bench was seen to hear
// a tone up to 4 ms longer or shorter than it is. A wrong rewrite of the server's queue repeats or
// cuts a whole block: the 10 ms of a request or the whole queue of 20 to 30 ms.
constexpr size_t kSlackMs = 6;

// A 1 kHz half-scale tone of `ms` milliseconds in one channel of a stereo 48 kHz WAV, silence in
// the other.
class SideTone {
 public:
  SideTone(int ms, int channel) {
    path_ = (dir_.path() / "side.wav").string();
    test::run("sox -D -n -r 48000 -c 2 -b 16 " + path_ + " synth " + std::to_string(ms / 1000.0) +
              " sine 1000 vol 0.5 remix " + (channel == 0 ? "1 0" : "0 1") + " 2>/dev/null");
  }
  const std::string& path() const { return path_; }

 private:
  test::TempDir dir_{"tamberlync-side"};
  std::string path_;
};

// Milliseconds of a channel in which the tone is heard.
size_t heard_ms(const test::Recording& rec, int channel) {
  auto x = rec.channel(channel);
  size_t loud = 0;
  for (size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
    float peak = 0.0f;
    for (size_t i = at; i < at + kWindow; ++i) peak = std::max(peak, std::fabs(x[i]));
    if (peak > kLoud) ++loud;
  }
  return loud;
}

struct Case {
  const char* name;
  int left_ms;          // the first clip, in the left channel
  int right_ms;         // the second, in the right channel; 0 for none
  int right_after_ms;   // how long after the first the second is pressed
};

class PressAtOnce : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  // The bench microphone is silent only when muted. Live, it is turned down to about 0.1 (the
  // server's volume scale is cubic), well below the level at which a clip counts as heard.
  void SetUp() override {
    const bool live_mic = std::get<1>(GetParam());
    test::run(std::string("pactl set-source-volume test_mic ") + (live_mic ? "58%" : "100%"));
    test::run(std::string("pactl set-source-mute test_mic ") + (live_mic ? "0" : "1"));
    ASSERT_TRUE(engine.set_devices("", kCableInput, ""));
  }
  void TearDown() override {
    test::run("pactl set-source-mute test_mic 0");
    test::run("pactl set-source-volume test_mic 100%");
  }
  test::EngineRunner engine;
};

TEST_P(PressAtOnce, EveryClipIsHeardOnceAndWhole) {
  const Case& c = std::get<0>(GetParam());
  SideTone left(c.left_ms, 0);
  std::optional<SideTone> right;
  if (c.right_ms > 0) right.emplace(c.right_ms, 1);

  size_t left_heard = 0, right_heard = 0;
  for (int attempt = 0; attempt < test::kListenAttempts; ++attempt) {
    // Presses come well into the recording, after more than the server's queue of quiet: the
    // recorder is running before the first (a busy machine may start it late).
    test::Recorder recorder("cable_out", 2, kRate);
    ASSERT_TRUE(recorder.wait_for(0.5)) << "the recorder heard nothing";
    engine.send(Play{left.path(), "file:left", 1.0f, false});
    if (right) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.right_after_ms));
      engine.send(Play{right->path(), "file:right", 1.0f, false});
    }
    std::vector<nlohmann::json> keys{"file:left"};
    if (right) keys.push_back("file:right");
    auto never_ended = engine.wait_for_each("sound-ended", keys, test::kPatience);
    ASSERT_TRUE(never_ended.empty()) << "never ended: " << nlohmann::json(never_ended).dump();
    // An ended clip has been handed to the server; what it still holds plays out meanwhile.
    ASSERT_TRUE(recorder.wait_for(recorder.seconds() + 0.5)) << "the recorder stopped";
    auto rec = recorder.stop();
    left_heard = heard_ms(rec, 0);
    right_heard = heard_ms(rec, 1);
    // A too long clip is judged on the first recording: lateness of a busy machine takes sound away.
    ASSERT_LE(left_heard, static_cast<size_t>(c.left_ms) + kSlackMs) << "the first clip, attempt " << attempt;
    ASSERT_LE(right_heard, static_cast<size_t>(c.right_ms) + kSlackMs) << "the second clip, attempt " << attempt;
    if (left_heard + kSlackMs >= static_cast<size_t>(c.left_ms) && right_heard + kSlackMs >= static_cast<size_t>(c.right_ms)) {
      break;
    }
  }
  EXPECT_GE(left_heard + kSlackMs, static_cast<size_t>(c.left_ms)) << "the first clip cut short";
  EXPECT_GE(right_heard + kSlackMs, static_cast<size_t>(c.right_ms)) << "the second clip cut short";
}

INSTANTIATE_TEST_SUITE_P(Cable, PressAtOnce,
                         ::testing::Combine(::testing::Values(Case{"OneClip", 300, 0, 0},
                                                              // pressed while the first sounds: the first must stay whole
                                                              Case{"SecondWhileFirstSounds", 500, 200, 150},
                                                              // pressed just after the first ended, while its tail is still queued
                                                              Case{"SecondJustAfterFirst", 100, 200, 105}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_LiveMic" : "_MutedMic");
                         });

}  // namespace
}  // namespace tamberlync::audio
