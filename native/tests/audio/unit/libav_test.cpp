// The decoder's libraries are opened when first needed: a library that is missing or lacks a call
// is named in the error, and first uses from several threads share one table.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "audio/libav.h"
#include "support/first_uses.h"

namespace tamberlync::audio {
namespace {

TEST(DecoderLibraries, AMissingLibraryIsNamed) {
  for (std::string LibAvFiles::*file :
       {&LibAvFiles::avutil, &LibAvFiles::swresample, &LibAvFiles::avcodec, &LibAvFiles::avformat}) {
    LibAvFiles files = libav_files();
    files.*file = "libtamberlync-absent.so.1";
    auto opened = open_libav(files);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("libtamberlync-absent.so.1 could not be loaded"), std::string::npos)
        << opened.error();
  }
}

TEST(DecoderLibraries, ALibraryThatLacksACallIsNamedWithTheCall) {
  LibAvFiles files = libav_files();
  files.avformat = files.avutil;  // opens, but has none of the container calls
  auto opened = open_libav(files);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().rfind("the audio decoder library " + files.avutil + " lacks av_probe_input_buffer2", 0), 0u)
      << opened.error();
}

TEST(DecoderLibraries, FirstUsesFromSeveralThreadsShareOneWorkingTable) {
  const LibAv* table = test::load_from_threads<LibAv>(load_libav);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(&libav(), table);

  // The calls found are the libraries' own.
  const LibAv& av = libav();
  const AVCodec* pcm = av.avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE);
  ASSERT_NE(pcm, nullptr);
  EXPECT_STREQ(av.avcodec_get_name(AV_CODEC_ID_PCM_S16LE), "pcm_s16le");
  EXPECT_EQ(av.av_get_bits_per_sample(AV_CODEC_ID_PCM_S16LE), 16);
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  EXPECT_EQ(av.av_strerror(AVERROR_EOF, text.data(), text.size()), 0);
  EXPECT_STREQ(text.data(), "End of file");
}

}  // namespace
}  // namespace tamberlync::audio
