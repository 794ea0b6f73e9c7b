#pragma once

// Small files that play for a long time, written byte by byte: what a library (or someone posing as
// one) can send within the download's size limit. Silence compresses to a few bytes a frame, so a
// few hundred kilobytes hold an hour. Shared by the download check's tests and its benchmark.

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlync::audio::testing {

inline void put_big(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline uint8_t flac_crc8(const std::string& bytes, size_t from) {
  uint8_t crc = 0;
  for (size_t i = from; i < bytes.size(); ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

inline uint16_t flac_crc16(const std::string& bytes, size_t from) {
  uint16_t crc = 0;
  for (size_t i = from; i < bytes.size(); ++i) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(bytes[i]) << 8));
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// FLAC's UTF-8-like coding of a frame number.
inline void put_flac_number(std::string& out, uint32_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  int extra = n < 0x800 ? 1 : n < 0x10000 ? 2 : n < 0x200000 ? 3 : n < 0x4000000 ? 4 : 5;
  const uint8_t lead_mask = static_cast<uint8_t>(0xFF << (7 - extra));
  out.push_back(static_cast<char>(lead_mask | (n >> (6 * extra))));
  for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((n >> (6 * i)) & 0x3F)));
}

// A FLAC file of `frames` frames of digital silence, 16-bit, at `rate` (a multiple of 1000 up to
// 255 kHz) with `channels` (1 to 8), each frame `block` samples long (16 to 65535) and each
// channel one constant subframe: 37 bytes a frame for 8 channels. STREAMINFO tells `told_samples`
// samples (0: not told), which may be anything.
inline std::string flac_of_silence(int channels, uint32_t rate, uint32_t block, uint32_t frames,
                                   uint64_t told_samples) {
  std::string file = "fLaC";
  file += std::string("\x80\x00\x00\x22", 4);  // the last metadata block: STREAMINFO, 34 bytes
  put_big(file, block, 2);                      // smallest block
  put_big(file, block, 2);                      // largest block
  put_big(file, 0, 3);                          // frame sizes not told
  put_big(file, 0, 3);
  // rate (20 bits), channels - 1 (3), bits - 1 (5), samples (36)
  const uint64_t packed = (uint64_t{rate} << 44) | (uint64_t(channels - 1) << 41) | (uint64_t{15} << 36) |
                          (told_samples & ((uint64_t{1} << 36) - 1));
  put_big(file, packed, 8);
  file += std::string(16, '\0');  // no MD5
  for (uint32_t n = 0; n < frames; ++n) {
    const size_t start = file.size();
    file += std::string("\xFF\xF8", 2);  // sync, fixed block size
    // block size: 16 bits at the end of the header; rate: 8 bits of kHz at the end
    file.push_back(static_cast<char>(0x7C));
    file.push_back(static_cast<char>(((channels - 1) << 4) | (4 << 1)));  // independent channels, 16 bits
    put_flac_number(file, n);
    put_big(file, block - 1, 2);
    file.push_back(static_cast<char>(rate / 1000));
    file.push_back(static_cast<char>(flac_crc8(file, start)));
    for (int c = 0; c < channels; ++c) file += std::string(3, '\0');  // constant subframe of 0
    put_big(file, flac_crc16(file, start), 2);
  }
  return file;
}

// An MPEG-2.5 layer III file of `frames` frames of silence, mono at 8 kHz and 8 kbit/s: 72 bytes
// for each 72 ms. When `told_frames` is given, a Xing frame in front tells that many frames.
inline std::string mp3_of_tiny_frames(uint32_t frames, std::optional<uint32_t> told_frames) {
  const std::string header("\xFF\xE3\x18\xC0", 4);  // MPEG-2.5, layer III, no CRC, 8 kbit/s, 8 kHz, mono
  std::string file;
  if (told_frames) {
    std::string xing = header + std::string(9, '\0') + "Xing";
    put_big(xing, 1, 4);  // the frame count is present
    put_big(xing, *told_frames, 4);
    xing.resize(72, '\0');
    file += xing;
  }
  std::string frame = header + std::string(68, '\0');
  file.reserve(file.size() + frame.size() * frames);
  for (uint32_t n = 0; n < frames; ++n) file += frame;
  return file;
}

// A 16-bit mono PCM WAV whose RIFF and data sizes say `told_bytes`, followed by `real_bytes` of
// silence.
inline std::string wav_telling(uint32_t rate, uint32_t told_bytes, uint32_t real_bytes) {
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string file = "RIFF";
  le(file, told_bytes == 0xFFFFFFFFu ? told_bytes : 36 + told_bytes, 4);
  file += "WAVEfmt ";
  le(file, 16, 4);
  le(file, 1, 2);
  le(file, 1, 2);
  le(file, rate, 4);
  le(file, rate * 2, 4);
  le(file, 2, 2);
  le(file, 16, 2);
  file += "data";
  le(file, told_bytes, 4);
  return file + std::string(real_bytes, '\0');
}

}  // namespace tamberlync::audio::testing
