#include <gtest/gtest.h>

#include <string>

#include "audio/decode_clip.h"
#include "decode_fixtures.h"

namespace tamberlync::audio {
namespace {

using namespace testing;

class DecodeEdges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    write_signal_wav(dir_->path() / "signal.wav");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string path(const char* name) { return (dir_->path() / name).string(); }
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> DecodeEdges::dir_;

// A 16-bit WAV header with the given channel count and rate, followed by 400 bytes of silence.
std::string wav_with(uint16_t channels, uint32_t rate) {
  std::string file = "RIFF";
  put_le(file, 4 + 8 + 16 + 8 + 400, 4);
  file += "WAVEfmt ";
  put_le(file, 16, 4);
  put_le(file, 1, 2);
  put_le(file, channels, 2);
  put_le(file, rate, 4);
  put_le(file, rate * channels * 2, 4);
  put_le(file, channels * 2u, 2);
  put_le(file, 16, 2);
  file += "data";
  put_le(file, 400, 4);
  return file + std::string(400, '\0');
}

// An MP4 file whose movie has no track at all: a file type box and a movie header.
std::string mp4_without_tracks() {
  std::string ftyp;
  put_be(ftyp, 24, 4);
  ftyp += "ftypM4A ";
  put_be(ftyp, 0, 4);
  ftyp += "M4A isom";
  std::string mvhd;
  put_be(mvhd, 108, 4);
  mvhd += "mvhd";
  put_be(mvhd, 0, 4);            // version and flags
  put_be(mvhd, 0, 8);            // creation and modification time
  put_be(mvhd, 1000, 4);         // time scale
  put_be(mvhd, 0, 4);            // duration
  put_be(mvhd, 0x10000, 4);      // rate 1.0
  put_be(mvhd, 0x100, 2);        // volume 1.0
  mvhd += std::string(10 + 36 + 24, '\0');
  put_be(mvhd, 2, 4);            // next track id
  std::string moov;
  put_be(moov, 8 + mvhd.size(), 4);
  return ftyp + moov + "moov" + mvhd;
}

TEST_F(DecodeEdges, StreamWithoutChannelsOrRateNeverBecomesAClip) {
  const std::pair<const char*, std::string> cases[] = {
      {"zero-channels.wav", wav_with(0, 44100)},
      {"zero-rate.wav", wav_with(2, 0)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_file(path(name), bytes);
    auto clip = decode_clip(path(name));
    ASSERT_FALSE(clip.has_value()) << clip->channels << " channels at " << clip->rate << " Hz";
    EXPECT_TRUE(clip.error().starts_with("unrecognised format") || clip.error().starts_with("malformed data: "))
        << clip.error();
  }
}

TEST_F(DecodeEdges, ContainerWithoutTracksHasNoStreams) {
  write_file(path("no-tracks.m4a"), mp4_without_tracks());
  auto clip = decode_clip(path("no-tracks.m4a"));
  ASSERT_FALSE(clip.has_value());
  EXPECT_EQ(clip.error(), "no streams");
}

TEST_F(DecodeEdges, FramesOfAnotherShapeTakeTheOpeningShape) {
  // MPEG audio files joined end to end: the stream opens as the first one, and the frames of the
  // second are converted to its channel count and rate rather than being interleaved wrongly.
  struct Case {
    const char* make;
    const char* file;
    uint16_t channels;
    size_t min_frames, max_frames;
  };
  const Case cases[] = {
      {"sox signal.wav -c 1 mono.wav && lame --quiet signal.wav st.mp3"
       " && lame --quiet mono.wav mo.mp3 && cat st.mp3 mo.mp3 > st-mo.mp3",
       "st-mo.mp3", 2, 2 * 44100, 2 * 44100 + 5000},
      {"sox signal.wav -c 1 mono.wav && lame --quiet mono.wav mo.mp3 && lame --quiet signal.wav st.mp3"
       " && cat mo.mp3 st.mp3 > mo-st.mp3",
       "mo-st.mp3", 1, 2 * 44100, 2 * 44100 + 5000},
      {"sox signal.wav -r 22050 half.wav && lame --quiet half.wav half.mp3 && lame --quiet signal.wav st.mp3"
       " && cat st.mp3 half.mp3 > st-half.mp3",
       "st-half.mp3", 2, 2 * 44100 - 2000, 2 * 44100 + 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    run_in(dir_->path(), c.make);
    auto clip = decode_clip(path(c.file));
    ASSERT_TRUE(clip.has_value()) << clip.error();
    EXPECT_EQ(clip->channels, c.channels);
    EXPECT_EQ(clip->rate, SIGNAL_RATE);
    ASSERT_EQ(clip->samples.size() % c.channels, 0u);
    size_t frames = clip->samples.size() / c.channels;
    EXPECT_GE(frames, c.min_frames);
    EXPECT_LE(frames, c.max_frames);
  }
}

}  // namespace
}  // namespace tamberlync::audio
