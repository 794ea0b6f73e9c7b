#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/decode_clip.h"
#include "decode_fixtures.h"

namespace tamberlync::audio {
namespace {

using namespace testing;

// How a decoded clip is compared with the signal: lossless kinds sample by sample, lossy ones
// by their RMS error, which is small only when the clip is aligned with the signal to the frame.
enum class Fidelity { Exact, Lossy, LengthOnly };

struct FormatCase {
  const char* name;
  const char* file;
  const char* make;  // shell command run in the fixture directory, reading signal.wav
  size_t frames;     // expected frame count (0: see min/max)
  Fidelity fidelity;
  double tolerance;  // max error (Exact) or RMS error (Lossy)
};

const FormatCase DECODABLE[] = {
    {"wav_s16le", "signal.wav", "true", 44100, Fidelity::Exact, 1e-6},
    {"wav_u8", "u8.wav", "ffmpeg -i signal.wav -c:a pcm_u8 u8.wav", 44100, Fidelity::Exact, 1.0 / 128},
    {"wav_s24le", "s24.wav", "ffmpeg -i signal.wav -c:a pcm_s24le s24.wav", 44100, Fidelity::Exact, 1e-6},
    {"wav_s32le", "s32.wav", "ffmpeg -i signal.wav -c:a pcm_s32le s32.wav", 44100, Fidelity::Exact, 1e-6},
    {"wav_f32le", "f32.wav", "ffmpeg -i signal.wav -c:a pcm_f32le f32.wav", 44100, Fidelity::Exact, 1e-6},
    {"wav_f64le", "f64.wav", "ffmpeg -i signal.wav -c:a pcm_f64le f64.wav", 44100, Fidelity::Exact, 1e-6},
    {"wav_alaw", "alaw.wav", "ffmpeg -i signal.wav -c:a pcm_alaw alaw.wav", 44100, Fidelity::Exact, 0.02},
    {"wav_mulaw", "mulaw.wav", "ffmpeg -i signal.wav -c:a pcm_mulaw mulaw.wav", 44100, Fidelity::Exact, 0.02},
    {"rifx_s16be", "rifx16.wav", "sox signal.wav -B rifx16.wav", 44100, Fidelity::Exact, 1e-6},
    {"rifx_s24be", "rifx_s24.wav", "true", 44100, Fidelity::Exact, 1e-6},
    {"rifx_s32be", "rifx_s32.wav", "true", 44100, Fidelity::Exact, 1e-6},
    {"rifx_f32be", "rifx_f32.wav", "true", 44100, Fidelity::Exact, 1e-6},
    {"mov_s8", "s8.mov", "ffmpeg -i signal.wav -c:a pcm_s8 s8.mov", 44100, Fidelity::Exact, 1.0 / 128},
    {"mov_s16be", "s16be.mov", "ffmpeg -i signal.wav -c:a pcm_s16be s16be.mov", 44100, Fidelity::Exact, 1e-6},
    {"mov_s24be", "s24be.mov", "ffmpeg -i signal.wav -c:a pcm_s24be s24be.mov", 44100, Fidelity::Exact, 1e-6},
    {"mov_s32be", "s32be.mov", "ffmpeg -i signal.wav -c:a pcm_s32be s32be.mov", 44100, Fidelity::Exact, 1e-6},
    {"mov_f32be", "f32be.mov", "ffmpeg -i signal.wav -c:a pcm_f32be f32be.mov", 44100, Fidelity::Exact, 1e-6},
    {"mov_f64be", "f64be.mov", "ffmpeg -i signal.wav -c:a pcm_f64be f64be.mov", 44100, Fidelity::Exact, 1e-6},
    {"mp3_lame_cbr", "cbr.mp3", "lame --quiet -b 128 signal.wav cbr.mp3", 44100, Fidelity::Lossy, 0.02},
    {"mp3_lame_vbr", "vbr.mp3", "lame --quiet -V 2 signal.wav vbr.mp3", 44100, Fidelity::Lossy, 0.02},
    {"m4a_aac", "aac.m4a", "ffmpeg -i signal.wav -c:a aac -b:a 192k aac.m4a", 44100, Fidelity::Lossy, 0.02},
    // iTunes-style gapless text (delay 1,024, padding 956, 44,100 frames), with and without an edit list.
    {"m4a_itunsmpb", "smpb.m4a",
     "ffmpeg -i signal.wav -c:a aac -b:a 192k -use_editlist 0 -movflags use_metadata_tags"
     " -metadata iTunSMPB=' 00000000 00000400 000003BC 000000000000AC44' smpb.m4a",
     44100, Fidelity::Lossy, 0.02},
    {"m4a_itunsmpb_and_edit_list", "smpb_elst.m4a",
     "ffmpeg -i signal.wav -c:a aac -b:a 192k -movflags use_metadata_tags"
     " -metadata iTunSMPB=' 00000000 00000400 000003BC 000000000000AC44' smpb_elst.m4a",
     44100, Fidelity::Lossy, 0.02},
    {"adts_aac", "adts.aac", "ffmpeg -i signal.wav -c:a aac -f adts adts.aac", 0, Fidelity::LengthOnly, 0},
    {"flac", "native.flac", "flac -s signal.wav -o native.flac", 44100, Fidelity::Exact, 1e-6},
    {"flac_in_ogg", "flac.oga", "flac -s --ogg signal.wav -o flac.oga", 44100, Fidelity::Exact, 1e-6},
    {"vorbis", "vorbis.ogg", "oggenc -Q -q 6 signal.wav -o vorbis.ogg", 44100, Fidelity::Lossy, 0.02},
};

struct RefusedCase {
  const char* name;
  const char* file;
  const char* make;
  const char* error;  // the error text starts with this
};

const RefusedCase REFUSED[] = {
    {"mpeg_layer2", "layer2.mp3", "ffmpeg -i signal.wav -c:a mp2 -f mp2 layer2.mp3", "unrecognised format"},
    {"ogg_opus", "opus.ogg", "ffmpeg -i signal.wav -c:a libopus -f ogg opus.ogg", "unrecognised format"},
    {"wav_adpcm_ms", "adpcm_ms.wav", "ffmpeg -i signal.wav -c:a adpcm_ms adpcm_ms.wav", "unrecognised format"},
    {"wav_adpcm_ima", "adpcm_ima.wav", "ffmpeg -i signal.wav -c:a adpcm_ima_wav adpcm_ima.wav", "unrecognised format"},
    {"text_named_mp3", "text.mp3", "printf 'not audio at all, just a few words\\n' > text.mp3", "unrecognised format"},
    {"empty_file", "empty.mp3", ": > empty.mp3", "unrecognised format"},
    // FFmpeg cannot read the extensible format chunk of a big-endian WAV: refused, never noise.
    {"rifx_extensible", "rifx_ext.wav", "sox signal.wav -B -b 24 rifx_ext.wav", "unrecognised format"},
    {"aiff_container", "signal.aiff", "sox signal.wav signal.aiff", "unrecognised format"},
    {"missing_file", "missing.wav", "true", "No such file or directory (os error 2)"},
    {"directory", "folder.wav", "mkdir folder.wav", "could not read the file"},
};

class DecodeFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    write_signal_wav(dir_->path() / "signal.wav");
    write_signal_rifx(dir_->path() / "rifx_s24.wav", 24, 1);
    write_signal_rifx(dir_->path() / "rifx_s32.wav", 32, 1);
    write_signal_rifx(dir_->path() / "rifx_f32.wav", 32, 3);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string make(const char* command, const char* file) {
    run_in(dir_->path(), command);
    return (dir_->path() / file).string();
  }
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> DecodeFormats::dir_;

TEST_F(DecodeFormats, DecodesEveryAcceptedKindToTheSignal) {
  for (const FormatCase& c : DECODABLE) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.make, c.file);
    auto clip = decode_clip(path);
    ASSERT_TRUE(clip.has_value()) << clip.error();
    EXPECT_EQ(clip->channels, 2);
    EXPECT_EQ(clip->rate, SIGNAL_RATE);
    ASSERT_EQ(clip->samples.size() % 2, 0u);
    size_t frames = clip->samples.size() / 2;
    if (c.frames) {
      EXPECT_EQ(frames, c.frames);
    } else {
      // Raw AAC carries no gapless information: whole 1,024-frame packets, priming included.
      EXPECT_EQ(frames % 1024, 0u);
      EXPECT_GE(frames, SIGNAL_FRAMES);
      EXPECT_LE(frames, SIGNAL_FRAMES + 3 * 1024);
    }
    switch (c.fidelity) {
      case Fidelity::Exact:
        EXPECT_LE(difference(clip->samples, 0, SIGNAL_FRAMES).max, c.tolerance);
        break;
      case Fidelity::Lossy: {
        // The codec's own edges are left out; the middle must line up with the signal.
        Difference aligned = difference(clip->samples, 2048, SIGNAL_FRAMES - 2048);
        EXPECT_LE(aligned.rms, c.tolerance);
        EXPECT_GT(difference(clip->samples, 2048, SIGNAL_FRAMES - 2048, 1).rms, c.tolerance);
        EXPECT_GT(difference(clip->samples, 2048, SIGNAL_FRAMES - 2048, -1).rms, c.tolerance);
        break;
      }
      case Fidelity::LengthOnly:
        break;
    }
  }
}

TEST_F(DecodeFormats, RefusesWhatItCannotPlay) {
  for (const RefusedCase& c : REFUSED) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.make, c.file);
    auto clip = decode_clip(path);
    ASSERT_FALSE(clip.has_value()) << "decoded " << clip->samples.size() << " samples";
    EXPECT_TRUE(clip.error().starts_with(c.error)) << clip.error();
  }
}

TEST_F(DecodeFormats, KeepsChannelCountAndRateOfTheFile) {
  struct Shape {
    const char* make;
    const char* file;
    uint16_t channels;
    uint32_t rate;
    size_t frames;
  };
  const Shape shapes[] = {
      {"sox signal.wav -c 1 -r 22050 mono.wav", "mono.wav", 1, 22050, 22050},
      {"sox signal.wav -c 6 -r 48000 six.flac", "six.flac", 6, 48000, 48000},
      {"sox signal.wav -r 8000 -c 1 -e mu-law low.wav", "low.wav", 1, 8000, 8000},
      {"sox signal.wav -r 48000 s48.wav && lame --quiet s48.wav hi.mp3", "hi.mp3", 2, 48000, 48000},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.file);
    auto clip = decode_clip(make(s.make, s.file));
    ASSERT_TRUE(clip.has_value()) << clip.error();
    EXPECT_EQ(clip->channels, s.channels);
    EXPECT_EQ(clip->rate, s.rate);
    EXPECT_EQ(clip->samples.size(), s.frames * s.channels);
  }
}

// A file with nothing to play is refused, not started as a sound that ends at once.
TEST_F(DecodeFormats, ClipWithoutSamplesIsRefused) {
  auto clip = decode_clip(make("sox -n -r 44100 -c 2 -b 16 silent.wav trim 0 0", "silent.wav"));
  ASSERT_FALSE(clip.has_value()) << clip->samples.size() << " samples";
  EXPECT_EQ(clip.error(), "no audio: nothing in the file decodes to sound");
}

TEST_F(DecodeFormats, FileIsClosedAfterDecoding) {
  std::string path = make("true", "signal.wav");
  auto open_files = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  size_t before = open_files();
  ASSERT_TRUE(decode_clip(path).has_value());
  ASSERT_FALSE(decode_clip(path + ".missing").has_value());
  ASSERT_FALSE(decode_clip(make("echo words > words.mp3", "words.mp3")).has_value());
  EXPECT_EQ(open_files(), before);
}

}  // namespace
}  // namespace tamberlync::audio
