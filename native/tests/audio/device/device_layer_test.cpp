// The PulseAudio device layer against the bench's private sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "audio/pulse/pulse_host.h"
#include "support/bench.h"
#include "support/listen.h"
#include "support/wait.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using test::kCableOutput;

std::vector<std::string> names(const std::vector<Device>& devices, DataFlow flow) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    if (d.flow == flow) out.push_back(d.name.value_or("<unreadable>"));
  }
  return out;
}

// The bench's cable sink, for the playback tests.
std::expected<Device, std::string> cable_sink(DeviceHost& host) {
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error().text());
  return find_device(*devices, DataFlow::Render, kCableInput);
}

constexpr double kToneHz = 1000.0;
constexpr double kToneLevel = 0.25;

// Fills stereo frames with a 1 kHz tone at 0.25, continuing from `phase`.
void write_tone(float* out, size_t frames, size_t& phase) {
  for (size_t f = 0; f < frames; ++f, ++phase) {
    const double t = static_cast<double>(phase) / 48000.0;
    out[2 * f] = out[2 * f + 1] = static_cast<float>(kToneLevel * std::sin(2.0 * M_PI * kToneHz * t));
  }
}

// The level of write_tone's tone in the second half of a recording of the cable.
double tone_level(const test::Recording& rec) {
  return test::steady_tone(rec.channel(0, rec.frames() / 2), kToneHz, rec.rate);
}

// Half a second of the cable, listened to again while the tone is quieter than it is played.
double cable_tone_level() {
  auto rec = test::listen("cable_out", 0.5, [](const test::Recording& r) { return tone_level(r) >= kToneLevel - 0.02; });
  return tone_level(rec);
}

TEST(DeviceLayer, ListsEndpointsInServerOrderWithoutMonitors) {
  auto host = pulse::make_pulse_host();
  auto devices = host->devices();
  ASSERT_TRUE(devices) << devices.error().text();
  auto sinks = test::server_names("sinks");
  auto sources = test::server_names("sources");
  EXPECT_EQ(names(*devices, DataFlow::Render), sinks);
  EXPECT_EQ(names(*devices, DataFlow::Capture), sources);
  // What the bench script made is there, whatever order earlier tests left it in.
  std::sort(sinks.begin(), sinks.end());
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sinks, (std::vector<std::string>{kCableInput, "Headphones", "Mic Feed"}));
  EXPECT_EQ(sources, (std::vector<std::string>{kCableOutput, "Test Mic"}));
}

TEST(DeviceLayer, DefaultsAndFormats) {
  auto host = pulse::make_pulse_host();
  auto out = host->default_output();
  auto in = host->default_input();
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->name, "Headphones");
  EXPECT_EQ(in->name, "Test Mic");

  auto out_format = host->default_output_format(*out);
  ASSERT_TRUE(out_format);
  EXPECT_EQ(out_format->channels, 2);
  EXPECT_EQ(out_format->rate, 48000u);
  EXPECT_EQ(out_format->type, SampleType::F32);
  auto in_format = host->default_input_format(*in);
  ASSERT_TRUE(in_format);
  EXPECT_EQ(in_format->channels, 1);
  EXPECT_EQ(in_format->rate, 48000u);

  Device gone{DataFlow::Render, "no_such_sink", "Nothing"};
  auto missing = host->default_output_format(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DeviceErrorKind::DeviceNotAvailable);
}

// A playback stream pulls from its callback on a thread of its own; what it plays reaches the
// sink's monitor.
TEST(DeviceLayer, PlaybackStreamRendersIntoTheSink) {
  auto host = pulse::make_pulse_host();
  auto cable = cable_sink(*host);
  ASSERT_TRUE(cable) << cable.error();
  std::atomic<size_t> rendered{0};
  std::atomic<bool> on_caller{false};
  auto caller = std::this_thread::get_id();
  size_t phase = 0;  // render thread only
  auto stream = host->build_playback(
      *cable, StreamFormat{2, 48000, SampleType::F32},
      [&](float* out, size_t frames) {
        if (std::this_thread::get_id() == caller) on_caller = true;
        write_tone(out, frames, phase);
        rendered += frames;
        return true;
      },
      nullptr, kClipsStreamName);
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->start());
  on_caller = false;
  const double level = cable_tone_level();
  EXPECT_GT(rendered.load(), 0u);
  EXPECT_FALSE(on_caller.load());
  EXPECT_NEAR(level, kToneLevel, 0.02);
  stream->reset();  // stops and joins
  size_t after_close = rendered.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rendered.load(), after_close);
}

// With nothing to play for a second a playback stream stops asking (it is corked at the server);
// wake() brings it back, and what it plays then is heard.
TEST(DeviceLayer, QuietPlaybackStreamSleepsUntilWoken) {
  auto host = pulse::make_pulse_host();
  auto cable = cable_sink(*host);
  ASSERT_TRUE(cable) << cable.error();
  std::atomic<bool> active{false};
  std::atomic<size_t> rendered{0};
  size_t phase = 0;  // render thread only
  auto stream = host->build_playback(
      *cable, StreamFormat{2, 48000, SampleType::F32},
      [&](float* out, size_t frames) {
        const bool playing = active.load();
        if (playing) {
          write_tone(out, frames, phase);
        } else {
          std::fill(out, out + 2 * frames, 0.0f);
        }
        rendered += frames;
        return playing;
      },
      nullptr, kClipsStreamName);
  ASSERT_TRUE(stream) << stream.error().text();
  (*stream)->wake();  // before start: nothing to wake, nothing happens
  ASSERT_TRUE((*stream)->start());
  // How long the quiet second takes on the clock depends on how late the threads run on a busy
  // machine; what was asked for before the stream slept does not.
  bool corked = false;
  for (int i = 0; i < 100 && !corked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    corked = test::run("pactl list sink-inputs").find("Corked: yes") != std::string::npos;
  }
  ASSERT_TRUE(corked) << "the quiet stream never slept";
  const size_t asleep_at = rendered.load();
  EXPECT_GE(asleep_at, 48000u) << "asleep before a quiet second";
  EXPECT_LT(asleep_at, 48000u + 4800u) << "asleep well after a quiet second";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rendered.load(), asleep_at) << "an asleep stream is not asked for audio";

  active = true;
  (*stream)->wake();
  const double level = cable_tone_level();
  EXPECT_GT(rendered.load(), asleep_at);
  EXPECT_NEAR(level, kToneLevel, 0.02);
  EXPECT_EQ(test::run("pactl list sink-inputs").find("Corked: yes"), std::string::npos);
}

// Silent 10 ms stretches of the left channel between its first and its last loud one.
size_t dropouts(const test::Recording& rec) {
  const std::vector<float> x = rec.channel(0);
  const size_t block = static_cast<size_t>(rec.rate) / 100;
  std::vector<bool> loud;
  for (size_t at = 0; at + block <= x.size(); at += block) {
    float peak = 0.0f;
    for (size_t i = at; i < at + block; ++i) peak = std::max(peak, std::fabs(x[i]));
    loud.push_back(peak > 0.05f);
  }
  auto first = std::find(loud.begin(), loud.end(), true);
  auto last = std::find(loud.rbegin(), loud.rend(), true).base();
  if (first >= last) return loud.size();  // nothing heard at all
  return static_cast<size_t>(std::count(first, last, false));
}

// A stream that the server finds empty (here: its render thread stalls, as a busy machine makes
// a thread or the server itself late) deepens its queue, up to its limit; with the deeper queue a
// stall longer than the first queue but shorter than the deeper one is no longer heard; and a
// stream of the same kind opened afterwards starts as deep. (The deepest queue so far is kept for
// the process's life: this test runs alone in its process.)
TEST(DeviceLayer, PlaybackStreamFoundEmptyDeepensItsQueue) {
  for (const char* name : {kClipsStreamName, kMicStreamName}) {
    SCOPED_TRACE(name);
    auto host = pulse::make_pulse_host();
    auto cable = cable_sink(*host);
    ASSERT_TRUE(cable) << cable.error();
    std::atomic<unsigned> stall{0};
    std::atomic<size_t> rendered{0};
    size_t phase = 0;  // render thread only
    auto open = [&] {
      return host->build_playback(
          *cable, StreamFormat{2, 48000, SampleType::F32},
          [&](float* out, size_t frames) {
            if (unsigned ms = stall.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            write_tone(out, frames, phase);
            rendered += frames;
            return true;
          },
          nullptr, name);
    };
    auto stream = open();
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE((*stream)->start());
    Stream& s = **stream;
    // A stall, then a second of sound after it: the server's answer to a deeper queue is in by then.
    auto stall_once = [&](unsigned ms) {
      const size_t at = rendered.load();
      stall = ms;
      return test::wait_until([&] { return rendered.load() > at + 48000; });
    };

    const unsigned base = s.queue_ms();
    ASSERT_GT(base, 0u);
    // Stalls far longer than any queue: each deepens it until the limit.
    unsigned grown = base;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(stall_once(600));
      grown = s.queue_ms();
    }
    EXPECT_GE(grown, base * 3 / 2) << "the queue did not deepen after the server found the stream empty";
    ASSERT_TRUE(stall_once(600));
    EXPECT_EQ(s.queue_ms(), grown) << "deeper than its limit";

    // A stall that the first queue would not have ridden out.
    const unsigned ms = (base + grown) / 2;
    size_t heard_gaps = 0;
    for (int attempt = 0; attempt < test::kListenAttempts; ++attempt) {
      test::Recorder recorder("cable_out");
      ASSERT_TRUE(recorder.wait_for(0.5));
      ASSERT_TRUE(stall_once(ms));
      ASSERT_TRUE(recorder.wait_for(recorder.seconds() + 0.5));
      heard_gaps = dropouts(recorder.stop());
      if (heard_gaps == 0) break;
    }
    EXPECT_EQ(heard_gaps, 0u) << "a " << ms << " ms stall broke the sound with " << grown << " ms queued (first "
                              << base << " ms)";

    stream->reset();
    auto later = open();
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_GE((*later)->queue_ms(), base * 3 / 2) << "a stream opened later starts with the first queue again";
  }
}

TEST(DeviceLayer, CaptureStreamDeliversTheMicrophone) {
  auto host = pulse::make_pulse_host();
  auto mic = host->default_input();
  ASSERT_TRUE(mic);
  std::mutex mutex;
  std::vector<float> got;
  size_t largest_block = 0;
  auto stream = host->build_capture(*mic, StreamFormat{1, 48000, SampleType::F32},
                                    [&](std::span<const float> samples) {
                                      std::lock_guard lock(mutex);
                                      got.insert(got.end(), samples.begin(), samples.end());
                                      largest_block = std::max(largest_block, samples.size());
                                    },
                                    nullptr);
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->start());
  // Five quarters of a second of audio, judged a quarter at a time: a stretch lost while a
  // thread of the busy machine ran late spoils a quarter or two, not the median. A busy machine
  // may also take longer to deliver them.
  constexpr size_t kQuarter = 12000;
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex);
    if (got.size() >= 5 * kQuarter) break;
  }
  stream->reset();
  std::lock_guard lock(mutex);
  ASSERT_GE(got.size(), 5 * kQuarter);
  got.resize(5 * kQuarter);
  EXPECT_NEAR(test::median_over_windows(got, kQuarter, [](const auto& x) { return test::frequency(x, 48000); }), 440.0,
              5.0);
  EXPECT_NEAR(test::median_over_windows(got, kQuarter, test::rms), 0.3536, 0.01);
  // A microphone delivers a few milliseconds at a time, never a long stretch at once.
  EXPECT_LT(largest_block, 4800u);
}

// A stopped (hung) server must not hold the caller: every request gives up within a few seconds.
TEST(DeviceLayer, HungServerAnswersWithinTheBound) {
  const char* pid_text = std::getenv("TAMBERLYNC_BENCH_PID");
  ASSERT_NE(pid_text, nullptr);
  pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
  auto host = pulse::make_pulse_host();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  auto devices = host->devices();
  auto out = host->default_output();
  auto took = std::chrono::steady_clock::now() - started;
  kill(pid, SIGCONT);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().text(),
            "The requested audio host is not available. The subsystem or daemon may not be installed or running.");
  EXPECT_FALSE(out);
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(host->devices());  // the server answers again once it runs
}

}  // namespace
}  // namespace tamberlync::audio
