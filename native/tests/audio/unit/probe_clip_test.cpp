// The download check: what a library sends is kept only when it is a clip of at most an hour, and
// a refusal says why in the decoder's words.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "audio/probe_clip.h"
#include "long_bodies.h"
#include "support/temp_dir.h"

namespace tamberlync::audio {
namespace {

using namespace tamberlync::audio::testing;

// Expected reason when the audio actually counted in the body runs past one hour, whether the
// length is told in a header (and told short) or not told at all.
const std::string GOES_ON = "too long: the clip goes on past one hour, and a clip may last at most one hour";

// One case: the name labels failures, the bytes become the file probed, and an empty reason goes
// with ProbeOutcome::Clip.
struct Body {
  std::string name;
  std::string bytes;
  ProbeOutcome outcome;
  std::string reason;
};

// Frames of `block` samples at `rate` for `seconds`, rounded down.
uint32_t flac_frames(double seconds, uint32_t rate, uint32_t block) {
  // Rounding down can only shorten the audio. For example flac_frames(3598, 48000, 65535) gives
  // 2635 frames, about 3597.7 s, still under the hour. For 3606 s it gives 2641 frames, about
  // 3605.8 s, past the hour.
  return static_cast<uint32_t>(seconds * rate / block);
}

TEST(ProbeClip, KeepsClipsOfAtMostAnHourAndRefusesTheRestWithTheReason) {
  // At 48 kHz stereo, so that a check that held every sample would need gigabytes, not tens of them.
  const uint32_t block = 65535;
  // The expected outcomes show that a WAV that tells 1 s but carries 80 min is kept, while a FLAC
  // that tells 10 s but carries 2 hours is refused. So a told WAV length stands, but FLAC audio is
  // counted.
  const std::vector<Body> bodies = {
      {"WAV, 1 s", wav_telling(48000, 96000, 96000), ProbeOutcome::Clip, ""},
      {"FLAC, 59 min 58 s of silence, length not told",
       flac_of_silence(2, 48000, block, flac_frames(3598, 48000, block), 0), ProbeOutcome::Clip, ""},
      {"FLAC, 60 min 4 s of silence, length not told",
       flac_of_silence(2, 48000, block, flac_frames(3606, 48000, block), 0), ProbeOutcome::NotAClip, GOES_ON},
      {"FLAC, 2 hours of silence, STREAMINFO telling 10 s",
       flac_of_silence(2, 48000, block, flac_frames(7200, 48000, block), 480000), ProbeOutcome::NotAClip, GOES_ON},
      {"FLAC, STREAMINFO telling 2 hours, 10 s in it",
       flac_of_silence(2, 48000, block, flac_frames(10, 48000, block), 48000ull * 7200), ProbeOutcome::NotAClip,
       "too long: the clip lasts 2 h 00 min, and a clip may last at most one hour"},
      {"MP3 of 72-byte frames, 50 min", mp3_of_tiny_frames(41'600, std::nullopt), ProbeOutcome::Clip, ""},
      {"MP3 of 72-byte frames, 2.8 hours, Xing telling 100 frames", mp3_of_tiny_frames(140'000, 100u),
       ProbeOutcome::NotAClip, GOES_ON},
      {"MP3 of 72-byte frames, 2.8 hours, nothing told", mp3_of_tiny_frames(140'000, std::nullopt),
       ProbeOutcome::NotAClip, GOES_ON},
      {"WAV of untold length at 1 kHz, 58 min", wav_telling(1000, 0xFFFFFFFFu, 2 * 1000 * 58 * 60), ProbeOutcome::Clip,
       ""},
      {"WAV of untold length at 1 kHz, 70 min", wav_telling(1000, 0xFFFFFFFFu, 2 * 1000 * 70 * 60),
       ProbeOutcome::NotAClip, GOES_ON},
      {"WAV telling 1 s, with 80 min behind it", wav_telling(1000, 2000, 2 * 1000 * 80 * 60), ProbeOutcome::Clip, ""},
      {"a captive portal's page", "<!doctype html><html><body>Log in to the hotel Wi-Fi</body></html>",
       ProbeOutcome::NotAClip, "unrecognised format"},
      {"an empty body", "", ProbeOutcome::NotAClip, "unrecognised format"},
      {"FLAC with no frames", flac_of_silence(2, 48000, block, 0, 0), ProbeOutcome::NotAClip,
       "no audio: nothing in the file decodes to sound"},
  };
  // Each body is written to its own file under this directory, so probe_clip reads it from disk as
  // a real download would be.
  tamberlync::test::TempDir dir("probe");
  for (size_t i = 0; i < bodies.size(); ++i) {
    const Body& body = bodies[i];
    // Files are named by index, so a case name never has to be a valid path.
    const auto path = dir.path() / ("body-" + std::to_string(i) + ".part");
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before probe_clip opens it.
    std::ofstream(path, std::ios::binary).write(body.bytes.data(), static_cast<std::streamsize>(body.bytes.size()));
    // 10u << 20 is 10,485,760 bytes. The long cases have to reach an hour or more through silence
    // or tiny frames within this bound.
    ASSERT_LE(body.bytes.size(), 10u << 20) << body.name;
    Probe probe = probe_clip(path.string());
    // The probe's own reason is printed when the outcome differs, so an unexpected refusal shows
    // why it happened.
    EXPECT_EQ(probe.outcome, body.outcome) << body.name << ": " << probe.reason;
    EXPECT_EQ(probe.reason, body.reason) << body.name;
  }
}

}  // namespace
}  // namespace tamberlync::audio
