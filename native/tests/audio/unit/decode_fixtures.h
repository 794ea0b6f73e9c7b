#pragma once

// Test files for the decoder, made at test time from one known signal with the command-line
// encoders (sox, lame, ffmpeg, flac, oggenc).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tamberlync::audio::testing {

using tamberlync::test::TempDir;

inline constexpr uint32_t SIGNAL_RATE = 44100;
inline constexpr size_t SIGNAL_FRAMES = 44100;
inline constexpr double SIGNAL_PI = 3.14159265358979323846;

// The known signal, stereo: 440 Hz on the left and 660 Hz on the right at half scale, so a
// swapped, shifted or garbled channel shows in a comparison.
inline double signal_at(size_t frame, int channel) {
  double freq = channel == 0 ? 440.0 : 660.0;
  return 0.5 * std::sin(2.0 * SIGNAL_PI * freq * static_cast<double>(frame) / SIGNAL_RATE);
}

inline int16_t signal_s16(size_t frame, int channel) {
  return static_cast<int16_t>(std::lround(signal_at(frame, channel) * 32767.0));
}

inline void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void put_float_le(std::string& out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  put_le(out, bits, 4);
}

// The 44-byte head of a plain little-endian WAV file: integer PCM (format 1) or float (format 3),
// followed by `data_bytes` of samples.
inline std::string wav_head(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, size_t data_bytes) {
  const uint32_t block = channels * bits / 8u;
  std::string head = "RIFF";
  put_le(head, static_cast<uint32_t>(36 + data_bytes), 4);
  head += "WAVEfmt ";
  put_le(head, 16, 4);
  put_le(head, format, 2);
  put_le(head, channels, 2);
  put_le(head, rate, 4);
  put_le(head, rate * block, 4);
  put_le(head, block, 2);
  put_le(head, bits, 2);
  head += "data";
  put_le(head, static_cast<uint32_t>(data_bytes), 4);
  return head;
}

// The signal as a 16-bit stereo WAV file written by hand, the source of every other fixture.
inline void write_signal_wav(const std::filesystem::path& path) {
  std::string data;
  for (size_t n = 0; n < SIGNAL_FRAMES; ++n)
    for (int c = 0; c < 2; ++c) put_le(data, static_cast<uint16_t>(signal_s16(n, c)), 2);
  std::string file = wav_head(1, 2, SIGNAL_RATE, 16, data.size()) + data;  // integer PCM
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
}

inline void put_be(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The signal as a big-endian WAV ("RIFX") with a plain format chunk: integer PCM of 16, 24 or 32
// bits (format 1) or 32-bit float (format 3).
inline void write_signal_rifx(const std::filesystem::path& path, int bits, int format) {
  std::string data;
  for (size_t n = 0; n < SIGNAL_FRAMES; ++n)
    for (int c = 0; c < 2; ++c) {
      if (format == 3) {
        float f = static_cast<float>(signal_s16(n, c) / 32768.0);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        put_be(data, u, 4);
      } else {
        int64_t v = static_cast<int64_t>(signal_s16(n, c)) << (bits - 16);
        put_be(data, static_cast<uint64_t>(v), bits / 8);
      }
    }
  uint32_t block = 2 * bits / 8;
  std::string file = "RIFX";
  put_be(file, 36 + data.size(), 4);
  file += "WAVEfmt ";
  put_be(file, 16, 4);
  put_be(file, static_cast<uint64_t>(format), 2);
  put_be(file, 2, 2);
  put_be(file, SIGNAL_RATE, 4);
  put_be(file, SIGNAL_RATE * block, 4);
  put_be(file, block, 2);
  put_be(file, static_cast<uint64_t>(bits), 2);
  file += "data";
  put_be(file, data.size(), 4);
  file += data;
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command in `dir`; the test fails when it does not succeed.
inline void run_in(const std::filesystem::path& dir, const std::string& command) {
  std::string full = "cd '" + dir.string() + "' && ( " + command + " ) >/dev/null 2>&1";
  int status = std::system(full.c_str());
  ASSERT_EQ(status, 0) << command;
}

// Largest and RMS difference between a decoded stereo clip and the signal, over the frames
// [from, to) and with the clip shifted by `lag` frames.
struct Difference {
  double max = 0;
  double rms = 0;
};
inline Difference difference(const std::vector<float>& samples, size_t from, size_t to, long lag = 0) {
  Difference d;
  double sum = 0;
  size_t count = 0;
  for (size_t n = from; n < to; ++n) {
    long source = static_cast<long>(n) + lag;
    if (source < 0 || static_cast<size_t>(source) >= SIGNAL_FRAMES || 2 * n + 1 >= samples.size()) continue;
    for (int c = 0; c < 2; ++c) {
      double e = samples[2 * n + c] - signal_s16(static_cast<size_t>(source), c) / 32768.0;
      d.max = std::max(d.max, std::abs(e));
      sum += e * e;
      ++count;
    }
  }
  d.rms = count ? std::sqrt(sum / count) : 1.0;
  return d;
}

}  // namespace tamberlync::audio::testing
