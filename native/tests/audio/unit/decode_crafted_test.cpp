// Files whose header fields lie, decoded and converted to 48 kHz as a pad press does: each gives an
// error text or a clip of what the file really holds, soon, and without taking the memory its
// header asks for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <future>
#include <string>

#include "audio/decode_clip.h"
#include "audio/resample_clip.h"
#include "crafted_clips.h"
#include "support/allocation_meter.h"

namespace tamberlync::audio {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr uint32_t OUTPUT_RATE = 48000;
// What decoding may take besides the clip: the decoder's and converter's own state, the first
// reservation for the samples a header promises (at most 16 MB when the file's size cannot bound
// them) and the bytes read for one packet (at most 4 MB, held twice while its buffer grows).
constexpr size_t STATE_BYTES = 48u << 20;
// A hang, not a slow machine: a crafted file is answered in well under a second when all is well.
constexpr auto HANG = 60s;

struct Played {
  std::expected<size_t, std::string> samples;  // of the decoded clip
  std::optional<size_t> peak_bytes;
};

Played decode_and_convert(const std::string& path) {
  test::AllocationMeter meter;
  auto clip = decode_clip(path);
  if (!clip) return {std::unexpected(clip.error()), meter.peak_bytes()};
  size_t samples = clip->samples.size();
  auto buffer = resample_clip(clip->samples, clip->channels, clip->rate, OUTPUT_RATE);
  if (!buffer) return {std::unexpected(buffer.error()), meter.peak_bytes()};
  return {samples, meter.peak_bytes()};
}

// The most memory a pad press may take for a clip of at most `samples` samples at `rate`: the
// decoded clip twice over (a growing buffer is copied once it is full), its conversion to 48 kHz,
// and the decoder's own state.
size_t memory_budget(size_t samples, uint32_t rate) {
  size_t converted = rate > 0 ? static_cast<size_t>(resampled_length(samples, rate, OUTPUT_RATE)) : 0;
  return STATE_BYTES + sizeof(float) * (2 * samples + converted);
}

class DecodeCrafted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    clips_ = make_crafted_clips(dir_->path());
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<TempDir> dir_;
  static std::vector<CraftedClip> clips_;
};
std::unique_ptr<TempDir> DecodeCrafted::dir_;
std::vector<CraftedClip> DecodeCrafted::clips_;

TEST_F(DecodeCrafted, AnsweredSoonWithinTheMemoryTheFileCanFill) {
  ASSERT_FALSE(clips_.empty());
  for (const CraftedClip& crafted : clips_) {
    SCOPED_TRACE(crafted.name);
    auto started = std::chrono::steady_clock::now();
    auto work = std::async(std::launch::async, decode_and_convert, crafted.path.string());
    if (work.wait_for(HANG) != std::future_status::ready) {
      ADD_FAILURE() << "no answer after " << HANG.count() << " s";
      // A reader stuck opening a FIFO is let go by a writer; anything else is waited for.
      int writer = ::open(crafted.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    Played played = work.get();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("  %-45s %7.3f s  %s\n", crafted.name.c_str(), seconds,
                played.samples ? (std::to_string(*played.samples) + " samples").c_str() : played.samples.error().c_str());

    if (crafted.answer == Answer::Error) {
      EXPECT_FALSE(played.samples.has_value()) << *played.samples << " samples";
      if (!played.samples) {
        EXPECT_EQ(played.samples.error(), crafted.error);
      }
    } else {
      EXPECT_TRUE(played.samples.has_value()) << played.samples.error();
      if (played.samples) {
        EXPECT_GT(*played.samples, 0u);
        EXPECT_LE(*played.samples, crafted.max_samples);
      }
    }
    if (played.peak_bytes) {
      EXPECT_LE(*played.peak_bytes, memory_budget(crafted.max_samples, crafted.rate)) << "peak heap use";
    }
  }
}

}  // namespace
}  // namespace tamberlync::audio
