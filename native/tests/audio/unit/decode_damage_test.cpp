/*
 * Damages encoded files in three ways (cut short, bits flipped, runs of bytes overwritten) and
 * hands each result to expect_clip_or_known_error. That check requires either a clip of consistent
 * shape that converts to 48 kHz, or one of a fixed set of failure texts. The fixtures are built
 * once per suite from the one known signal. Random damage uses fixed seeds, so every round
 * repeats.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio/decode_clip.h"
#include "audio/resample_clip.h"
#include "decode_fixtures.h"

namespace tamberlync::audio {
namespace {

using namespace testing;

// A damaged file either still yields a well-formed clip, which converts to 48 kHz as a pad press
// would convert it, or one of the decoder's failure texts.
void expect_clip_or_known_error(const std::string& path) {
  auto clip = decode_clip(path);
  if (clip) {
    EXPECT_GE(clip->channels, 1);
    EXPECT_GE(clip->rate, 1u);
    // Whole frames only: an interleaved buffer whose length is not a multiple of the channel count
    // would be misread.
    EXPECT_EQ(clip->samples.size() % clip->channels, 0u);
    auto converted = resample_clip(clip->samples, clip->channels, clip->rate, 48000);
    if (converted)
      EXPECT_EQ(converted->frames(), resampled_length(clip->samples.size() / clip->channels, clip->rate, 48000));
    else
      EXPECT_TRUE(converted.error().starts_with("resampler: ")) << converted.error();
    return;
  }
  const std::string& e = clip.error();
  // Any text outside these fixed prefixes and exact strings fails the test, so each failure text
  // the decoder can give must appear here.
  bool known = e.starts_with("unrecognised format") || e == "could not read the file" ||
               e.starts_with("malformed data: ") || e.starts_with("limit reached: ") ||
               e == "decoder reset required" || e == "no streams" || e.starts_with("no audio: ") ||
               e.starts_with("too long: ");
  EXPECT_TRUE(known) << e;
}

class DecodeDamaged : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    write_signal_wav(dir_->path() / "signal.wav");
    // Big-endian 24-bit integer PCM, written by hand like signal.wav.
    write_signal_rifx(dir_->path() / "rifx.wav", 24, 1);
    // Each command must succeed. long.ogg, three copies of the signal, serves only the truncation
    // test and is not listed in CONTAINERS.
    const char* makes[] = {
        "ffmpeg -i signal.wav -c:a pcm_f32le f32.wav",
        "ffmpeg -i signal.wav -rf64 always rf64.wav",
        "ffmpeg -i signal.wav -c:a pcm_s16be s16be.mov",
        "lame --quiet -b 128 signal.wav cbr.mp3",
        "lame --quiet -V 4 signal.wav vbr.mp3",
        "ffmpeg -i signal.wav -c:a aac aac.m4a",
        "ffmpeg -i signal.wav -c:a aac -f adts adts.aac",
        "flac -s signal.wav -o native.flac",
        "flac -s --ogg signal.wav -o flac.oga",
        "oggenc -Q signal.wav -o vorbis.ogg",
        "sox signal.wav long.wav repeat 3 && oggenc -Q long.wav -o long.ogg",
    };
    for (const char* make : makes) run_in(dir_->path(), make);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> DecodeDamaged::dir_;

const char* const CONTAINERS[] = {"signal.wav", "rifx.wav",   "f32.wav",     "rf64.wav", "s16be.mov",
                                  "cbr.mp3",    "vbr.mp3",    "aac.m4a",     "adts.aac", "native.flac",
                                  "flac.oga",   "vorbis.ogg"};

TEST_F(DecodeDamaged, TruncatedFilesNeverCrash) {
  for (const char* name : CONTAINERS) {
    std::string whole = read_file(dir_->path() / name);
    // The cuts range from the first header bytes to one byte short of the end; 44 is the end of a
    // plain WAV head, and the last four scale with the file.
    const size_t cuts[] = {1, 3, 4, 8, 11, 12, 36, 44, 45, 100, 417, 1000, 4096, whole.size() / 3,
                           whole.size() / 2, whole.size() - 1000, whole.size() - 1};
    for (size_t cut : cuts) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(cut));
      auto path = dir_->path() / "cut";
      write_file(path, whole.substr(0, cut));
      expect_clip_or_known_error(path.string());
    }
  }
}

TEST_F(DecodeDamaged, TruncatedStreamKeepsWhatDecoded) {
  // Losing the end of the stream is no failure: the clip is the part before the cut.
  for (const char* name : {"signal.wav", "native.flac", "cbr.mp3", "long.ogg"}) {
    SCOPED_TRACE(name);
    auto full = decode_clip((dir_->path() / name).string());
    ASSERT_TRUE(full.has_value()) << full.error();
    // Halving assumes stereo, which holds here because every fixture comes from the two-channel
    // signal.
    size_t full_frames = full->samples.size() / 2;
    std::string whole = read_file(dir_->path() / name);
    auto path = dir_->path() / "part";
    // Three quarters of the bytes are kept, and the frames decoded must land between half and nine
    // tenths of the full count.
    write_file(path, whole.substr(0, whole.size() * 3 / 4));
    auto clip = decode_clip(path.string());
    ASSERT_TRUE(clip.has_value()) << clip.error();
    size_t frames = clip->samples.size() / 2;
    EXPECT_GT(frames, full_frames / 2);
    EXPECT_LT(frames, full_frames * 9 / 10);
    // The kept part must still match the signal, with 2048 frames left out at each end and the
    // range capped at one copy of the signal for long.ogg.
    EXPECT_LT(difference(clip->samples, 2048, std::min(frames, SIGNAL_FRAMES) - 2048).rms, 0.02);
  }
}

TEST_F(DecodeDamaged, BitFlippedFilesNeverCrash) {
  std::mt19937 random(20240611);
  for (const char* name : CONTAINERS) {
    std::string whole = read_file(dir_->path() / name);
    for (int round = 0; round < 40; ++round) {
      std::string damaged = whole;
      // Half the rounds hit the first 256 bytes, where headers live; the rest anywhere.
      size_t span = round % 2 == 0 ? std::min<size_t>(256, damaged.size()) : damaged.size();
      // One to eight flips, cycling with the round.
      int flips = 1 + round % 8;
      for (int f = 0; f < flips; ++f) {
        size_t at = std::uniform_int_distribution<size_t>(0, span - 1)(random);
        // Each flip toggles one random bit of a random byte in the span; two flips may hit the
        // same bit and cancel.
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << std::uniform_int_distribution<int>(0, 7)(random)));
      }
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      auto path = dir_->path() / "flipped";
      write_file(path, damaged);
      expect_clip_or_known_error(path.string());
    }
  }
}

TEST_F(DecodeDamaged, OverwrittenBlocksNeverCrash) {
  // Whole runs of bytes replaced by junk, as a bad sector or a broken download leaves them.
  std::mt19937 random(7);
  for (const char* name : CONTAINERS) {
    std::string whole = read_file(dir_->path() / name);
    for (int round = 0; round < 12; ++round) {
      std::string damaged = whole;
      // 16 << (round % 6) gives runs of 16, 32, 64, 128, 256 or 512 bytes, never more than the
      // file.
      size_t length = std::min<size_t>(damaged.size(), 16u << (round % 6));
      // The start is drawn so that the whole run lies inside the file.
      size_t at = std::uniform_int_distribution<size_t>(0, damaged.size() - length)(random);
      for (size_t i = 0; i < length; ++i)
        damaged[at + i] = static_cast<char>(round % 3 == 0 ? 0xFF : std::uniform_int_distribution<int>(0, 255)(random));
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      auto path = dir_->path() / "overwritten";
      write_file(path, damaged);
      expect_clip_or_known_error(path.string());
    }
  }
}

}  // namespace
}  // namespace tamberlync::audio
