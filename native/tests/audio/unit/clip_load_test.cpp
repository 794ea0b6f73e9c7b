// A press loads only the start of its clip: opening the file and priming the outputs read its
// header and first moments from the disk, whatever the format and however long the clip, so that a
// long WAV is not read a megabyte ahead before its first sample plays.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/clip_load.h"
#include "audio/decode_clip.h"
#include "audio/libav.h"
#include "audio/source.h"
#include "decode_fixtures.h"

namespace tamberlync::audio {
namespace {

using namespace testing;

// The bytes this process has read through read() and pread() so far, as the kernel counts them.
std::optional<uint64_t> bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

struct StartCase {
  const char* name;
  const char* file;
  const char* make;
  double seconds;  // the clip's length
};

// Clips of 20 s (held whole, decoded on while they play) and longer ones (played from their file),
// each of a few megabytes at least.
const StartCase kStarts[] = {
    {"wav_48k_s16", "s16.wav", "sox -n -r 48000 -c 2 -b 16 s16.wav synth 20 sine 440 vol 0.5", 20},
    {"wav_44k_s24", "s24.wav", "sox -n -r 44100 -c 2 -b 24 s24.wav synth 20 sine 440 vol 0.5", 20},
    {"wav_48k_float", "f32.wav", "sox -n -r 48000 -c 2 -e floating-point -b 32 f32.wav synth 20 sine 440 vol 0.5", 20},
    {"wav_long", "long.wav", "sox -n -r 48000 -c 2 -b 16 long.wav synth 180 sine 440 vol 0.5", 180},
    {"flac", "clip.flac", "sox -n -r 48000 -c 2 -b 16 clip.flac synth 20 whitenoise vol 0.5", 20},
    {"mp3", "clip.mp3",
     "sox -n -r 44100 -c 2 -b 16 src.wav synth 60 whitenoise vol 0.5 && lame --quiet -b 320 src.wav clip.mp3", 60},
};

class ClipStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ClipStart, ReadsOnlyTheFirstMomentsOfTheFile) {
  const StartCase& c = GetParam();
  TempDir dir;
  run_in(dir.path(), c.make);
  const std::string path = (dir.path() / c.file).string();
  ASSERT_TRUE(load_libav());
  ASSERT_TRUE(bytes_read()) << "the kernel does not count this process's reads";

  // What the first moments take of the file: the header (the container's chunks are looked
  // through), the decoder's 8 KB reads and the primed samples: as much as an output reads ahead
  // in one go (kMostReadAheadMs) and the rest of the decoder's last step, about half a second of
  // the file. A demuxer that gathers packets to guess the codec once more reads 128 KB of a
  // 16-bit WAV at the first read: the decoder's own first read tells that below.
  const auto size = std::filesystem::file_size(path);
  const uint64_t primed = static_cast<uint64_t>(static_cast<double>(size) * (kMostReadAheadMs + 100) / 1000.0 / c.seconds);
  const uint64_t kPressBytes = (128 << 10) + primed;
  constexpr uint64_t kFirstReadBytes = 96 << 10;
  ASSERT_GT(size, 4 * kPressBytes) << "the clip is too small to tell a read of its start from one of more";

  // One output: one decoder opens the file, whether the clip is held whole or played from it.
  const std::vector<ClipTarget> outputs{{48000, 2}};
  ClipCache cache;
  const uint64_t before = *bytes_read();
  LoadedClip loaded = load_clip(path, outputs, cache);
  const uint64_t read = *bytes_read() - before;
  ASSERT_FALSE(loaded.refused) << *loaded.refused;
  ASSERT_EQ(loaded.targets.size(), outputs.size());
  for (const auto& target : loaded.targets) {
    ASSERT_TRUE(target);
    // A clip held whole has its first moments in its buffer; a long one in its feed's ring.
    if (!target->feed) {
      EXPECT_GT(target->buffer.frames(), 0u) << "nothing primed to play";
    }
  }
  EXPECT_LE(read, kPressBytes) << "a press read " << read << " bytes of a " << size << "-byte file before it played";

  // The decoder alone, as the stream that decodes the rest and the feeds open it: its first read
  // of a few thousand frames reads no further.
  auto decoder = ClipDecoder::open(path);
  ASSERT_TRUE(decoder) << decoder.error();
  std::vector<float> first;
  const uint64_t from = *bytes_read();
  auto more = decoder->read(first, 4096);
  ASSERT_TRUE(more) << more.error();
  EXPECT_GE(first.size(), 4096u * decoder->channels());
  EXPECT_LE(*bytes_read() - from, kFirstReadBytes) << "the first read of 4096 frames read that much of the file";
}

INSTANTIATE_TEST_SUITE_P(Formats, ClipStart, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamberlync::audio
