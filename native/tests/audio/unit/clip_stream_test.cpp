#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/clip_stream.h"
#include "audio/decode_clip.h"
#include "audio/resample_clip.h"
#include "decode_fixtures.h"

namespace tamberlync::audio {
namespace {

using namespace testing;

// A clip decoded while it plays, block by block into one buffer per output rate, holds exactly
// what decoding the whole file and converting it in one go gives: no sample lost, repeated or
// moved where one block meets the next, the converter's tail at the end, the same length.
class ClipStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    write_signal_wav(dir_->path() / "signal.wav");
    // Several seconds, so that the decoding thread goes through many blocks after the first ones.
    run_in(dir_->path(), "sox signal.wav long.wav repeat 4");
    run_in(dir_->path(), "lame --quiet -b 192 long.wav long.mp3");
    run_in(dir_->path(), "sox long.wav -r 22050 -c 1 mono22k.wav");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> ClipStreamTest::dir_;

TEST_F(ClipStreamTest, EveryRateHoldsTheWholeClipConvertedAtOnce) {
  struct Case {
    const char* file;
    std::vector<uint32_t> rates;  // the outputs playing it, the file's own rate among them or not
  };
  const Case cases[] = {
      {"long.wav", {48000, 44100}},
      {"long.mp3", {48000}},
      {"mono22k.wav", {48000, 96000, 22050}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir_->path() / c.file).string();
    auto whole = decode_clip(path);
    ASSERT_TRUE(whole.has_value()) << whole.error();

    auto stream = ClipStream::open(path);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    std::vector<ClipBuffer> buffers;
    for (uint32_t rate : c.rates) {
      auto buffer = (*stream)->add_rate(rate);
      ASSERT_TRUE(buffer.has_value()) << buffer.error();
      buffers.push_back(std::move(*buffer));
    }
    ASSERT_TRUE((*stream)->prime().has_value());
    (*stream)->start();
    (*stream)->join();
    ASSERT_TRUE((*stream)->done());
    ASSERT_FALSE((*stream)->failure()) << *(*stream)->failure();

    for (const ClipBuffer& got : buffers) {
      SCOPED_TRACE(std::to_string(got.rate()) + " Hz");
      auto want = resample_clip(whole->samples, whole->channels, whole->rate, got.rate());
      ASSERT_TRUE(want.has_value()) << want.error();
      EXPECT_TRUE(got.complete());
      EXPECT_EQ(got.channels(), whole->channels);
      ASSERT_EQ(got.frames(), want->frames());
      EXPECT_EQ(got.frames(), resampled_length(whole->samples.size() / whole->channels, whole->rate, got.rate()));
      auto a = got.samples();
      auto b = want->samples();
      size_t first_bad = a.size();
      for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > 1e-6f) {
          first_bad = i;
          break;
        }
      EXPECT_EQ(first_bad, a.size()) << "first differing sample: frame " << first_bad / got.channels();
    }
  }
}

TEST_F(ClipStreamTest, OutputsAtOneRateShareOneCopy) {
  auto stream = ClipStream::open((dir_->path() / "long.mp3").string());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto first = (*stream)->add_rate(48000);
  auto second = (*stream)->add_rate(48000);
  auto other = (*stream)->add_rate(44100);
  ASSERT_TRUE(first && second && other);
  ASSERT_TRUE((*stream)->prime().has_value());
  EXPECT_EQ(first->samples().data(), second->samples().data());
  EXPECT_NE(first->samples().data(), other->samples().data());
}

}  // namespace
}  // namespace tamberlync::audio
