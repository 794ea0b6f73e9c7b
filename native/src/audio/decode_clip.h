#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tamberlync::audio {

// One whole clip in memory: interleaved 32-bit float samples (all channels of frame 0, then of
// frame 1, ...). Channels and rate are at least 1.
struct DecodedClip {
  std::vector<float> samples;
  uint16_t channels;
  uint32_t rate;
};

// Reads and decodes the audio file at `path` completely. The container is recognised from the
// content alone (WAV, MP3, MP4/M4A, ADTS, FLAC, Ogg; ID3v2 tags in front are skipped); MP3, AAC,
// FLAC, Vorbis and PCM are decoded, with the encoder delay and padding the file declares removed.
// Packets that fail to decode are skipped and any other read error ends the clip early, so damage
// inside the stream yields a shorter or noisier clip rather than an error. The file is closed before
// this returns. Errors: the operating system's message when the file cannot be opened, "the file
// name contains a NUL byte", otherwise one of "unrecognised format", "could not read the file"
// (with ": it is not a regular file" for a FIFO, device or folder), "malformed data: ...",
// "limit reached: ...", "decoder reset required" or "no streams".
std::expected<DecodedClip, std::string> decode_clip(const std::string& path);

}  // namespace tamberlync::audio
