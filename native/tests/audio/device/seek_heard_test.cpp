// Seeking judged by what the cable carries: the clip's content tells its own position (its tone
// steps up every half second), so a seek that lands anywhere but the asked position is heard. A
// short clip is held whole; a long one plays from its file, and a seek far ahead of what has been
// decoded must land as exactly and as soon.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "support/bench.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kShortSteps = 20;
// Past the length up to which a clip is held whole.
constexpr int kLongSteps = 70;
constexpr double kStepSeconds = 0.5;
// Well away from the test microphone's 440 Hz, and two analysis bins apart from each other.
double step_hz(int step) { return 1000.0 + 200.0 * step; }

// A clip of `steps` tones of half a second each, at the cable's rate (no resampling blurs the steps).
class StepClip {
 public:
  explicit StepClip(int steps) {
    path_ = (dir_.path() / "steps.wav").string();
    std::string command = "sox -D -n -r " + std::to_string(kRate) + " -c 2 -b 16 " + path_;
    for (int k = 0; k < steps; ++k) {
      if (k > 0) command += " :";
      command += " synth " + std::to_string(kStepSeconds) + " sine " + std::to_string(step_hz(k)) + " vol 0.5";
    }
    test::run(command + " 2>/dev/null");
  }
  const std::string& path() const { return path_; }

 private:
  test::TempDir dir_{"tamberlync-steps"};
  std::string path_;
};

// Which step sounds in each millisecond of the recording (10 ms windows), or -1 for silence
// (below `floor`; a half-scale tone reads 0.5).
std::vector<int> steps_heard(const std::vector<float>& x, int steps, double floor = 0.2) {
  constexpr size_t kHop = kRate / 1000;
  constexpr size_t kWindow = kRate / 100;
  std::vector<int> out;
  for (size_t at = 0; at + kWindow <= x.size(); at += kHop) {
    std::vector<float> window(x.begin() + at, x.begin() + at + kWindow);
    int best = -1;
    double best_level = floor;
    for (int k = 0; k < steps; ++k) {
      double level = test::tone(window, step_hz(k), kRate);
      if (level > best_level) {
        best = k;
        best_level = level;
      }
    }
    out.push_back(best);
  }
  return out;
}

// The first millisecond from `from` on where `step` sounds for at least `hold` milliseconds.
std::optional<size_t> first_run(const std::vector<int>& steps, int step, size_t from, size_t hold = 20) {
  for (size_t at = from; at + hold <= steps.size(); ++at) {
    if (std::all_of(steps.begin() + at, steps.begin() + at + hold, [&](int s) { return s == step; })) return at;
  }
  return std::nullopt;
}

// The steps heard as "step x milliseconds" runs, for a failure's message.
std::string runs(const std::vector<int>& steps) {
  std::string out;
  for (size_t at = 0; at < steps.size();) {
    size_t end = at;
    while (end < steps.size() && steps[end] == steps[at]) ++end;
    out += " " + std::to_string(steps[at]) + "x" + std::to_string(end - at);
    at = end;
  }
  return out;
}

// A listening spoilt (a dropout, a step not heard) is taken again; what spoilt it is said, so that
// a run that needed its retries shows why.
void retrying(const std::string& why) { std::fprintf(stderr, "listening again: %s\n", why.c_str()); }

// What a recorder hears first, before the action: enough to know the stream runs.
constexpr size_t kLeadMs = 200;

// Mono samples from a source: kLeadMs of them, then `action`, then 1.2 s more. Reading the
// recorder's pipe as it fills ties the action to audio actually arriving, not to a guess of how
// long the recorder takes to start.
template <class Action>
std::vector<float> listen_around(const std::string& source, Action action) {
  std::string command = "parec --device=" + source +
                        " --format=float32le --channels=1 --rate=48000 --latency-msec=20 --raw 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<float> samples;
  if (!pipe) {
    ADD_FAILURE() << "cannot run parec";
    return samples;
  }
  auto read_until = [&](size_t count) {
    size_t got = samples.size();
    samples.resize(count);
    while (got < count) {
      size_t n = fread(samples.data() + got, sizeof(float), count - got, pipe);
      if (n == 0) break;
      got += n;
    }
    samples.resize(got);
  };
  read_until(kLeadMs * kRate / 1000);
  action();
  read_until(samples.size() + kRate * 12 / 10);
  pclose(pipe);
  return samples;
}

struct SeekCase {
  const char* label;
  double before;  // where the clip is sent first, so that the seek under test comes from there
  double target;
  int steps = kShortSteps;  // the clip's length
};

class SeekHeard : public ::testing::TestWithParam<SeekCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.set_devices("", kCableInput, "")); }
  test::EngineRunner engine;
  StepClip clip{GetParam().steps};
};

// After the seek the target's step must sound for exactly the rest of its half second, then the
// next step must follow. A landing elsewhere plays another step, or the right one for too long
// or too short. A late render thread stretches what it plays with silence or a gap, and the next
// listening tells: such a listening is taken again, never judged more loosely.
TEST_P(SeekHeard, PlaybackResumesAtTheAskedPosition) {
  const auto& c = GetParam();
  const int step = static_cast<int>(std::floor(c.target / kStepSeconds));
  const double rest_ms = ((step + 1) * kStepSeconds - c.target) * 1000.0;
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    engine.send(Play{clip.path(), "file:steps", 1.0f, false});
    ASSERT_TRUE(engine.wait_for("sound-started", "file:steps"));
    engine.send(Seek{"file:steps", c.before});
    // The seek under test is sent once the cable is heard, however long the recorder took to start.
    auto samples = listen_around("cable_out", [&] { engine.send(Seek{"file:steps", c.target}); });
    engine.send(Stop{"file:steps"});
    ASSERT_TRUE(engine.wait_for("sound-ended", "file:steps"));

    auto steps = steps_heard(samples, c.steps);
    auto landed = first_run(steps, step, kLeadMs);
    auto next = landed ? first_run(steps, step + 1, *landed) : std::nullopt;
    if (!landed || !next) {
      last = std::string(c.label) + ": step " + std::to_string(step) + " then the next were not heard after the seek;" +
             runs(steps);
      continue;
    }
    // At the step's end the 10 ms windows may flicker to the next step for a millisecond or two.
    bool gap = std::any_of(steps.begin() + *landed, steps.begin() + *next, [&](int s) { return s != step && s != step + 1; });
    double heard_ms = static_cast<double>(*next - *landed);
    last = std::string(c.label) + ": step " + std::to_string(step) + " heard for " + std::to_string(heard_ms) +
           " ms, expected " + std::to_string(rest_ms) + " ms;" + runs(steps);
    if (gap || std::abs(heard_ms - rest_ms) > 4.0) retrying(last);
    if (!gap && std::abs(heard_ms - rest_ms) <= 4.0) {
      // From the command to the landing, as the recorder hears it (its own latency included).
      std::printf("[ figure ] %s: the seek was heard %zu ms after it was sent\n", c.label, *landed - kLeadMs);
      return;
    }
  }
  ADD_FAILURE() << last;
}

INSTANTIATE_TEST_SUITE_P(Cable, SeekHeard,
                         // Short rests of the step: less time for a dropout to spoil a listening.
                         ::testing::Values(SeekCase{"forward", 0.6, 3.4}, SeekCase{"backward", 8.1, 2.37},
                                           SeekCase{"backward one step", 6.3, 5.91},
                                           SeekCase{"forward far", 0.0, 7.88},
                                           SeekCase{"long forward far", 0.6, 33.88, kLongSteps},
                                           SeekCase{"long backward", 30.1, 2.37, kLongSteps}),
                         [](const auto& info) {
                           std::string name = info.param.label;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });


// The step clip of GetParam() steps played on the cable: one held whole, or one long enough to be
// played from its file.
class StepsOnTheCable : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.set_devices("", kCableInput, "")); }
  test::EngineRunner engine;
  StepClip clip{GetParam()};
};

std::string held_or_long(const ::testing::TestParamInfo<int>& info) {
  return info.param == kShortSteps ? "held_whole" : "from_the_file";
}

// A pause takes back what the output has queued of the clip, so that it is heard at once, and
// resuming plays that part first: across a pause the step that was sounding is heard for exactly
// the rest of its half second, nothing of the clip skipped or played twice (beyond the few
// milliseconds it fades out over). From a clip held whole and from one played from its file.
class PauseHeard : public StepsOnTheCable {};

TEST_P(PauseHeard, ResumingLosesNothingOfTheClip) {
  const double from = 2.6;  // step 5, 400 ms before step 6
  const int step = 5;
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    engine.send(Play{clip.path(), "file:steps", 1.0f, false});
    ASSERT_TRUE(engine.wait_for("sound-started", "file:steps"));
    double paused_at = 0, resumed_at = 0;
    auto samples = listen_around("cable_out", [&] {
      const auto start = std::chrono::steady_clock::now();
      auto ms_since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
      engine.send(Seek{"file:steps", from});
      // The listener's own timing: a pause part-way into the step, and a resume a moment later
      // (short enough for the recorder's pipe to hold what arrives meanwhile).
      std::this_thread::sleep_for(150ms);
      paused_at = ms_since();
      engine.send(Pause{"file:steps"});
      std::this_thread::sleep_for(250ms);
      resumed_at = ms_since();
      engine.send(Resume{"file:steps"});
    });
    engine.send(Stop{"file:steps"});
    ASSERT_TRUE(engine.wait_for("sound-ended", "file:steps"));

    auto steps = steps_heard(samples, GetParam());
    auto landed = first_run(steps, step, kLeadMs);
    auto next = landed ? first_run(steps, step + 1, *landed) : std::nullopt;
    if (!landed || !next) {
      last = "step " + std::to_string(step) + " then the next were not heard;" + runs(steps);
      continue;
    }
    const auto heard = std::count(steps.begin() + *landed, steps.begin() + *next, step);
    const auto silent = std::count(steps.begin() + *landed, steps.begin() + *next, -1);
    const bool other = std::any_of(steps.begin() + *landed, steps.begin() + *next, [&](int s) { return s != step && s != -1; });
    last = "step " + std::to_string(step) + " heard for " + std::to_string(heard) + " ms around a pause of " +
           std::to_string(silent) + " ms, expected 400 ms;" + runs(steps);
    // A dropout on a loaded machine shows as a second silence; such a listening is taken again.
    const size_t pauses = [&] {
      size_t n = 0;
      for (size_t at = *landed + 1; at < *next; ++at) n += steps[at] == -1 && steps[at - 1] != -1;
      return n;
    }();
    if (other || pauses != 1 || silent < 150) {
      retrying(last);
      continue;
    }
    // Up to 5 ms fade heard twice, and what the server read while the rewrite was on its way.
    EXPECT_GE(heard, 400 - 4) << last;
    EXPECT_LE(heard, 400 + 15) << last;
    const auto silence_at = std::find(steps.begin() + *landed, steps.begin() + *next, -1) - steps.begin();
    const auto sound_again = std::find(steps.begin() + silence_at, steps.begin() + *next, step) - steps.begin();
    std::printf("[ figure ] %d steps: the pause was heard %.0f ms after it was sent, the resume %.0f ms\n", GetParam(),
                static_cast<double>(silence_at) - kLeadMs - paused_at, static_cast<double>(sound_again) - kLeadMs - resumed_at);
    return;
  }
  ADD_FAILURE() << last;
}

INSTANTIATE_TEST_SUITE_P(Cable, PauseHeard, ::testing::Values(kShortSteps, kLongSteps), held_or_long);

// A new volume is heard on what the output has queued, not behind it: the step that was sounding
// goes on for exactly the rest of its half second, at its old level and then at the new one,
// nothing of it skipped or played twice.
class VolumeHeard : public StepsOnTheCable {};

TEST_P(VolumeHeard, TheClipGoesOnAtTheNewLevel) {
  const double from = 2.6;  // step 5, 400 ms before step 6
  const int step = 5;
  constexpr float kVolume = 0.25f;
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    engine.send(Play{clip.path(), "file:steps", 1.0f, false});
    ASSERT_TRUE(engine.wait_for("sound-started", "file:steps"));
    double sent_at = 0;
    auto samples = listen_around("cable_out", [&] {
      const auto start = std::chrono::steady_clock::now();
      engine.send(Seek{"file:steps", from});
      std::this_thread::sleep_for(150ms);
      sent_at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      engine.send(SetVolume{kVolume});
    });
    engine.send(Stop{"file:steps"});
    ASSERT_TRUE(engine.wait_for("sound-ended", "file:steps"));

    auto steps = steps_heard(samples, GetParam(), 0.05);
    auto landed = first_run(steps, step, kLeadMs);
    auto next = landed ? first_run(steps, step + 1, *landed) : std::nullopt;
    if (!landed || !next) {
      last = "step " + std::to_string(step) + " then the next were not heard;" + runs(steps);
      retrying(last);
      continue;
    }
    // A dropout on a loaded machine shows as silence; such a listening is taken again.
    // (At the step's end the 10 ms windows may flicker to the next step for a millisecond or two.)
    if (std::any_of(steps.begin() + *landed, steps.begin() + *next, [&](int s) { return s != step && s != step + 1; })) {
      last = "step " + std::to_string(step) + " was broken up;" + runs(steps);
      retrying(last);
      continue;
    }
    // The step's level in the 10 ms from each millisecond on.
    auto level = [&](size_t ms) {
      const size_t at = ms * kRate / 1000;
      std::vector<float> window(samples.begin() + at, samples.begin() + at + kRate / 100);
      return test::tone(window, step_hz(step), kRate);
    };
    // The level the step starts at (a half-scale tone, as the server mixes it down to one channel),
    // and from where it is heard at a quarter of that.
    const double loud = level(*landed + 10);
    const double soft = loud * kVolume;
    size_t softer = *landed + 10;
    while (softer < *next && level(softer) > (loud + soft) / 2) ++softer;
    const auto heard = static_cast<long>(*next - *landed);
    const double after = softer + 20 < *next ? level(softer + 15) : -1.0;
    last = "step " + std::to_string(step) + " heard for " + std::to_string(heard) + " ms, expected 400 ms, at " +
           std::to_string(loud) + " then " + std::to_string(after) + " from " +
           std::to_string(softer - *landed) + " ms on;" + runs(steps);
    // Up to the 10 ms windows' edges either side, read at a low floor: a few milliseconds. What
    // was queued and skipped or played twice would be tens.
    EXPECT_GE(heard, 400 - 8) << last;
    EXPECT_LE(heard, 400 + 8) << last;
    // A quarter of the level, give or take what the test microphone's tone leaks into the step's.
    EXPECT_GT(loud, 0.3) << last;
    ASSERT_LT(softer + 20, *next) << last;
    EXPECT_NEAR(after / loud, kVolume, 0.06) << last;
    EXPECT_NEAR(level(*next - 15) / loud, kVolume, 0.06) << last;
    std::printf("[ figure ] %d steps: the new volume was heard %.0f ms after it was sent\n", GetParam(),
                static_cast<double>(softer) - kLeadMs - sent_at);
    return;
  }
  ADD_FAILURE() << last;
}

INSTANTIATE_TEST_SUITE_P(Cable, VolumeHeard, ::testing::Values(kShortSteps, kLongSteps), held_or_long);

}  // namespace
}  // namespace tamberlync::audio
