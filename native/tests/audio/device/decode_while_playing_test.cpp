// A clip plays while the rest of it decodes, and the engine goes on answering meanwhile: a device
// choice made while a long clip decodes is answered, and ends that clip's decoding.
#include <gtest/gtest.h>

#include <fstream>

#include "crafted_clips.h"
#include "support/bench.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using namespace std::chrono_literals;
using namespace testing;

// 50 minutes of 44.1 kHz stereo silence whose WAV header leaves the length unknown: the file's
// bytes tell it, and the clip plays from the file a few seconds ahead of the voice.
void write_long_clip(const std::filesystem::path& path) {
  std::string header = wav_header_of_unknown_length(44100);
  // The same header, stereo: channels, byte rate and block size.
  header.replace(22, 2, std::string("\x02\x00", 2));
  header.replace(28, 4, std::string("\x10\xb1\x02\x00", 4));  // 44100 * 4
  header.replace(32, 2, std::string("\x04\x00", 2));
  write_file(path, header);
  pad_sparse(path, header.size() + uintmax_t{44100} * 4 * 50 * 60);
}

TEST(DecodeWhilePlaying, DevicesAreChosenWhileALongClipStillDecodes) {
  TempDir dir("tamberlync-long");
  write_long_clip(dir.path() / "long.wav");
  test::EngineRunner engine;
  ASSERT_TRUE(engine.set_devices("", kCableInput, ""));

  engine.send(Play{(dir.path() / "long.wav").string(), "file:long", 1.0f, false});
  ASSERT_TRUE(engine.wait_for("sound-started", "file:long"));
  // The engine sweeps while the clip plays, its length told by the file's size.
  auto progress = engine.wait_for("sound-progress");
  ASSERT_TRUE(progress);
  ASSERT_EQ((*progress)[0]["key"], "file:long");
  EXPECT_NEAR((*progress)[0]["duration"].get<double>(), 50 * 60, 0.01) << progress->dump();

  // A device choice made meanwhile is answered, ends the clip, and a new clip plays.
  ASSERT_TRUE(engine.set_devices("", kCableInput, ""));
  EXPECT_TRUE(engine.wait_for("sound-ended", "file:long"));
  test::ToneFile tone(1000.0, 1.0);
  engine.send(Play{tone.path(), "file:tone", 1.0f, false});
  EXPECT_TRUE(engine.wait_for("sound-started", "file:tone"));
  EXPECT_TRUE(engine.wait_for("sound-ended", "file:tone"));
}

// A clip whose header tells no length is as long as its file makes it: one past an hour is refused
// before anything starts, with the reason, and the engine plays on.
TEST(DecodeWhilePlaying, AClipOfUnknownLengthPastAnHourIsRefusedAndSaysWhy) {
  TempDir dir("tamberlync-too-long");
  const auto path = dir.path() / "unknown-length.wav";
  write_file(path, wav_header_of_unknown_length(1000));
  pad_sparse(path, 8'000'000);  // 67 minutes at 1000 Hz
  test::EngineRunner engine;
  ASSERT_TRUE(engine.set_devices("", kCableInput, ""));
  ::testing::internal::CaptureStderr();
  engine.send(Play{path.string(), "file:long", 1.0f, false});
  const std::string why = "too long: the clip goes on past one hour, and a clip may last at most one hour";
  auto failed = engine.wait_for("sound-failed", nullptr, 60s);
  test::ToneFile tone(1000.0, 1.0);
  engine.send(Play{tone.path(), "file:tone", 1.0f, false});
  EXPECT_TRUE(engine.wait_for("sound-started", "file:tone"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["key"], "file:long");
  EXPECT_EQ((*failed)["error"], why);
  EXPECT_NE(err.find("play " + path.string() + ": " + why + "\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace tamberlync::audio
