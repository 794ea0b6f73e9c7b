#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio/decode_clip.h"
#include "audio/id3.h"
#include "decode_fixtures.h"

namespace tamberlync::audio {
namespace {

using namespace testing;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An ID3v2 tag of the given version and flags with `body` bytes of content. The content looks like
// MPEG audio frame headers (0xFF 0xFB ...), which is what misleads a content probe.
std::string id3_tag(uint8_t version, uint8_t flags, size_t body) {
  std::string tag = "ID3";
  tag.push_back(static_cast<char>(version));
  tag.push_back(0);
  tag.push_back(static_cast<char>(flags));
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((body >> shift) & 0x7F));
  std::string content(body, '\0');
  for (size_t i = 0; i + 4 <= body; i += 417) {
    content[i] = static_cast<char>(0xFF);
    content[i + 1] = static_cast<char>(0xFB);
    content[i + 2] = static_cast<char>(0x90);
    content[i + 3] = static_cast<char>(0x64);
  }
  tag += content;
  if (flags & 0x10) {
    std::string footer = tag.substr(0, 10);
    footer[0] = '3';
    footer[1] = 'D';
    footer[2] = 'I';
    tag += footer;
  }
  return tag;
}

TEST(Id3TagLength, ReadsTheHeader) {
  struct Case {
    const char* name;
    std::string head;
    uint64_t length;
  };
  const Case cases[] = {
      {"v2.3 tag", id3_tag(3, 0, 1000).substr(0, 10), 1010},
      {"v2.4 tag with footer", id3_tag(4, 0x10, 1000).substr(0, 10), 1020},
      {"v2.3 with the footer bit, which it does not define", id3_tag(3, 0x10, 1000).substr(0, 10), 1010},
      {"largest size", std::string("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10), 10 + 268435455ull},
      {"empty body", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10), 10},
      {"size byte with its top bit set", std::string("ID3\x03\x00\x00\x00\x00\x80\x00", 10), 0},
      {"version 0xFF", std::string("ID3\xFF\x00\x00\x00\x00\x01\x00", 10), 0},
      {"revision 0xFF", std::string("ID3\x03\xFF\x00\x00\x00\x01\x00", 10), 0},
      {"not a tag", std::string("fLaC\x00\x00\x00\x22\x00\x00", 10), 0},
      {"too short", std::string("ID3\x03\x00\x00\x00\x00\x01", 9), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id3v2_tag_length(bytes(c.head)), c.length);
  }
}

class DecodeBehindTags : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    write_signal_wav(dir_->path() / "signal.wav");
    run_in(dir_->path(), "flac -s signal.wav -o plain.flac");
    run_in(dir_->path(), "lame --quiet -b 192 signal.wav plain.mp3");
    run_in(dir_->path(), "cp signal.wav plain.wav");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> DecodeBehindTags::dir_;

TEST_F(DecodeBehindTags, SkipsEveryTagInFront) {
  struct Case {
    const char* name;
    const char* audio;
    std::string tags;
  };
  const Case cases[] = {
      {"FLAC behind a large tag", "plain.flac", id3_tag(3, 0, 300'000)},
      {"FLAC behind a small tag", "plain.flac", id3_tag(3, 0, 64)},
      {"FLAC behind a tag larger than the probe limit", "plain.flac", id3_tag(4, 0, 1'500'000)},
      {"MP3 behind a tag larger than the probe limit", "plain.mp3", id3_tag(3, 0, 1'200'000)},
      {"FLAC behind a tag with a footer", "plain.flac", id3_tag(4, 0x10, 200'000)},
      {"FLAC behind three tags", "plain.flac", id3_tag(3, 0, 70'000) + id3_tag(4, 0x10, 5'000) + id3_tag(4, 0, 90'000)},
      {"WAV behind a tag", "plain.wav", id3_tag(4, 0, 100'000)},
      {"MP3 behind two tags", "plain.mp3", id3_tag(3, 0, 40'000) + id3_tag(4, 0x10, 1'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_->path() / "tagged";
    write_file(path, c.tags + read_file(dir_->path() / c.audio));
    auto clip = decode_clip(path.string());
    ASSERT_TRUE(clip.has_value()) << clip.error();
    EXPECT_EQ(clip->channels, 2);
    EXPECT_EQ(clip->rate, SIGNAL_RATE);
    EXPECT_EQ(clip->samples.size(), 2 * SIGNAL_FRAMES);
    EXPECT_LT(difference(clip->samples, 2048, SIGNAL_FRAMES - 2048).rms, 0.02);
  }
}

TEST_F(DecodeBehindTags, TagWithoutAudioIsRefused) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"a tag alone", id3_tag(3, 0, 5'000)},
      {"a tag claiming more bytes than the file has", id3_tag(3, 0, 5'000).substr(0, 3'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_->path() / "only-tag.mp3";
    write_file(path, c.content);
    auto clip = decode_clip(path.string());
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error(), "unrecognised format");
  }
}

}  // namespace
}  // namespace tamberlync::audio
