#pragma once

// Clip files whose header fields lie, made at test time: each is a short, valid file with one field
// changed to an extreme, the way a hostile download would be made. Shared by the decoder tests and
// the tests that play them through the engine.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "unit/decode_fixtures.h"

namespace tamberlync::audio::testing {

// What decoding a crafted file must give.
enum class Answer {
  Error,        // an error text, no clip
  ShortClip,    // a clip of what the file really holds, far less than its header promises
};

struct CraftedClip {
  std::string name;
  std::filesystem::path path;
  Answer answer;
  // The most a clip of this file can hold, in samples (all channels) at the file's own rate:
  // what the bytes really carry, whatever the header claims.
  size_t max_samples = 0;
  uint32_t rate = 0;  // the file's sample rate
  // The error text, for Answer::Error.
  std::string error = {};
};

// Ogg's page checksum: CRC-32 with the polynomial 0x04C11DB7, not reflected, starting at zero,
// over the page with its checksum field zeroed.
inline uint32_t ogg_crc(const std::string& page) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (unsigned char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xFF];
  return crc;
}

// Sets the granule position of the last page of an Ogg file, with a checksum to match.
inline std::string with_last_granule(std::string file, uint64_t granule) {
  size_t at = file.rfind("OggS");
  if (at == std::string::npos || at + 27 > file.size()) return file;
  for (int i = 0; i < 8; ++i) file[at + 6 + i] = static_cast<char>((granule >> (8 * i)) & 0xFF);
  size_t segments = static_cast<unsigned char>(file[at + 26]);
  size_t length = 27 + segments;
  for (size_t s = 0; s < segments; ++s) length += static_cast<unsigned char>(file[at + 27 + s]);
  std::string page = file.substr(at, length);
  for (int i = 0; i < 4; ++i) page[22 + i] = 0;
  uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) file[at + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return file;
}

// A FLAC file whose STREAMINFO promises 2^36 - 1 samples (the field's largest value).
inline std::string with_largest_total_samples(std::string file) {
  // "fLaC", the block header (4 bytes), then STREAMINFO: the 36-bit count ends at byte 17 of it.
  const size_t info = 8;
  file[info + 13] = static_cast<char>(file[info + 13] | 0x0F);
  for (size_t i = 14; i < 18; ++i) file[info + i] = static_cast<char>(0xFF);
  return file;
}

// A 16-bit PCM WAV of `data_bytes` of silence with the given channel count and rate.
inline std::string pcm_wav(uint16_t channels, uint32_t rate, uint32_t data_bytes) {
  std::string file = "RIFF";
  put_le(file, 4 + 8 + 16 + 8 + data_bytes, 4);
  file += "WAVEfmt ";
  put_le(file, 16, 4);
  put_le(file, 1, 2);
  put_le(file, channels, 2);
  put_le(file, rate, 4);
  put_le(file, rate * channels * 2u, 4);
  put_le(file, channels * 2u, 2);
  put_le(file, 16, 2);
  file += "data";
  put_le(file, data_bytes, 4);
  return file + std::string(data_bytes, '\0');
}

// An RF64 (64-bit WAV) header whose ds64 chunk gives the data chunk 2^40 bytes, for 16-bit stereo
// at 48 kHz; the data that follows is whatever the caller appends.
inline std::string rf64_header_claiming_a_terabyte() {
  auto put_le64 = [](std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint64_t claimed = uint64_t{1} << 40;
  std::string file = "RF64";
  put_le(file, 0xFFFFFFFFu, 4);
  file += "WAVEds64";
  put_le(file, 28, 4);
  put_le64(file, claimed + 72);  // RIFF size
  put_le64(file, claimed);       // data size
  put_le64(file, claimed / 4);   // sample count
  put_le(file, 0, 4);            // no table
  file += "fmt ";
  put_le(file, 16, 4);
  put_le(file, 1, 2);
  put_le(file, 2, 2);
  put_le(file, 48000, 4);
  put_le(file, 48000 * 4, 4);
  put_le(file, 4, 2);
  put_le(file, 16, 2);
  file += "data";
  put_le(file, 0xFFFFFFFFu, 4);
  return file;
}

// An MP4 whose sample tables (time to sample, sizes, chunks, chunk offsets) say they hold nothing.
inline std::string with_empty_sample_tables(std::string file) {
  for (std::string box : {"stts", "stsz", "stsc", "stco"}) {
    size_t at = file.find(box);
    if (at == std::string::npos) continue;
    size_t count = at + 8 + (box == "stsz" ? 4 : 0);  // after version and flags (and the common size)
    file.replace(count, 4, std::string(4, '\0'));
  }
  return file;
}

// The header of a 16-bit mono WAV at `rate` whose RIFF and data sizes are left unknown (0xFFFFFFFF),
// as a recorder that never went back to fill them in leaves them: the data runs to the file's end.
inline std::string wav_header_of_unknown_length(uint32_t rate) {
  std::string file = "RIFF";
  put_le(file, 0xFFFFFFFFu, 4);
  file += "WAVEfmt ";
  put_le(file, 16, 4);
  put_le(file, 1, 2);
  put_le(file, 1, 2);
  put_le(file, rate, 4);
  put_le(file, rate * 2u, 4);
  put_le(file, 2, 2);
  put_le(file, 16, 2);
  file += "data";
  put_le(file, 0xFFFFFFFFu, 4);
  return file;
}

// Pads a file with a hole (no disk blocks) up to `size` bytes.
inline void pad_sparse(const std::filesystem::path& path, uintmax_t size) { std::filesystem::resize_file(path, size); }

// Makes every crafted file in `dir`; the signal the encoders start from is written there too.
inline std::vector<CraftedClip> make_crafted_clips(const std::filesystem::path& dir) {
  std::vector<CraftedClip> clips;
  write_signal_wav(dir / "crafted-signal.wav");
  run_in(dir, "sox crafted-signal.wav crafted-short.wav trim 0 0.5"
              " && oggenc -Q crafted-short.wav -o crafted-source.ogg"
              " && flac -s --ogg crafted-short.wav -o crafted-source.oga"
              " && flac -s crafted-short.wav -o crafted-source.flac");
  const uint64_t granule = 0x7FFFFFFFFFFFFFF0ull;

  write_file(dir / "granule.ogg", with_last_granule(read_file(dir / "crafted-source.ogg"), granule));
  // A length a header claims is believed where nothing bounds it: beyond an hour, the clip is refused.
  const std::string ages = "too long: the clip lasts 58096321723 h 42 min, and a clip may last at most one hour";
  clips.push_back({"Ogg Vorbis, last granule 0x7FFFFFFFFFFFFFF0", dir / "granule.ogg", Answer::Error, 0, SIGNAL_RATE,
                   ages});
  write_file(dir / "granule.oga", with_last_granule(read_file(dir / "crafted-source.oga"), granule));
  clips.push_back({"Ogg FLAC, last granule 0x7FFFFFFFFFFFFFF0", dir / "granule.oga", Answer::Error, 0, SIGNAL_RATE,
                   ages});

  write_file(dir / "streaminfo.flac", with_largest_total_samples(read_file(dir / "crafted-source.flac")));
  pad_sparse(dir / "streaminfo.flac", 400u << 20);
  clips.push_back({"FLAC, STREAMINFO 2^36-1 samples, 400 MB", dir / "streaminfo.flac", Answer::Error, 0, SIGNAL_RATE,
                   "too long: the clip lasts 432 h 51 min, and a clip may last at most one hour"});

  // Everything after the header is 16-bit silence that really is in the file.
  const uintmax_t rf64_size = 4u << 20;
  write_file(dir / "ds64.wav", rf64_header_claiming_a_terabyte());
  size_t rf64_header = rf64_header_claiming_a_terabyte().size();
  pad_sparse(dir / "ds64.wav", rf64_size);
  clips.push_back({"RF64, ds64 data size 2^40, 4 MB", dir / "ds64.wav", Answer::ShortClip,
                   (rf64_size - rf64_header) / 2, 48000});
  // Uncompressed audio is as long as the file's bytes make it, whatever the header claims: 1 GB of
  // 16-bit stereo at 48 kHz is an hour and a half.
  write_file(dir / "ds64-1g.wav", rf64_header_claiming_a_terabyte());
  pad_sparse(dir / "ds64-1g.wav", uintmax_t{1} << 30);
  clips.push_back({"RF64, ds64 data size 2^40, 1 GB", dir / "ds64-1g.wav", Answer::Error, 0, 48000,
                   "too long: the clip lasts 1 h 33 min, and a clip may last at most one hour"});

  // Few bytes at a low rate make a long clip: each is judged by the length its header tells.
  write_file(dir / "rate-1.wav", pcm_wav(1, 1, 70000));
  clips.push_back({"WAV at 1 Hz, 70 KB (9.7 hours)", dir / "rate-1.wav", Answer::Error, 0, 1,
                   "too long: the clip lasts 9 h 43 min, and a clip may last at most one hour"});
  write_file(dir / "rate-8.wav", pcm_wav(1, 8, 20000));
  clips.push_back({"WAV at 8 Hz, 20 KB", dir / "rate-8.wav", Answer::Error, 0, 8,
                   "resampler: a clip at 8 Hz is below the lowest rate that is converted (1000 Hz)"});
  {
    // The size the header claims, in a file that really is that long (a hole, no disk blocks).
    std::string header = pcm_wav(1, 1000, 20'000'000).substr(0, 44);
    write_file(dir / "rate-1000.wav", header);
    pad_sparse(dir / "rate-1000.wav", 44 + 20'000'000);
  }
  clips.push_back({"WAV at 1000 Hz, 20 MB (2.8 hours)", dir / "rate-1000.wav", Answer::Error, 0, 1000,
                   "too long: the clip lasts 2 h 46 min, and a clip may last at most one hour"});
  write_file(dir / "unknown-length.wav", wav_header_of_unknown_length(1000));
  pad_sparse(dir / "unknown-length.wav", 8'000'000);
  clips.push_back({"WAV of unknown length at 1000 Hz, 8 MB (67 minutes)", dir / "unknown-length.wav", Answer::Error,
                   0, 1000, "too long: the clip goes on past one hour, and a clip may last at most one hour"});
  run_in(dir, "ffmpeg -nostdin -v error -y -f lavfi -i sine=r=44100:d=0.5 -c:a aac crafted-half.m4a");
  write_file(dir / "empty-tables.m4a", with_empty_sample_tables(read_file(dir / "crafted-half.m4a")));
  clips.push_back({"MP4 whose sample tables are empty", dir / "empty-tables.m4a", Answer::Error, 0, 44100,
                   "no audio: nothing in the file decodes to sound"});
  write_file(dir / "channels-65.wav", pcm_wav(65, 48000, 65 * 2 * 4800));
  clips.push_back({"WAV with 65 channels", dir / "channels-65.wav", Answer::Error, 0, 48000,
                   "unrecognised format: the audio track has 65 channels, more than the 64 a clip can have"});

  ::mkfifo((dir / "clip.wav").c_str(), 0600);
  clips.push_back({"FIFO named clip.wav", dir / "clip.wav", Answer::Error, 0, 0,
                   "could not read the file: it is not a regular file"});
  return clips;
}

}  // namespace tamberlync::audio::testing
