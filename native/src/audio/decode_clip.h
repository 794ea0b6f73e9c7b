#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// The longest clip a pad plays. A soundboard plays effects, jingles and songs, and a long DJ mix
// still fits; beyond that a file is a recording to listen to elsewhere, and holding it would take
// 1.4 GB per output rate for each hour of 48 kHz stereo.
inline constexpr uint32_t MAX_CLIP_SECONDS = 3600;

// A clip decoded piece by piece. Opening reads the container's header and decodes until the
// stream's shape (channels and rate) is known; read() then hands out the samples in order. The
// file stays open until the decoder goes.
class ClipDecoder {
 public:
  // The same errors as decode_clip, and "too long: ..." for a clip whose header tells a length
  // beyond MAX_CLIP_SECONDS (for uncompressed audio, the length the file's bytes can hold).
  static std::expected<ClipDecoder, std::string> open(const std::string& path);
  ClipDecoder(ClipDecoder&&) noexcept;
  ClipDecoder& operator=(ClipDecoder&&) noexcept;
  ~ClipDecoder();

  uint16_t channels() const;
  uint32_t rate() const;
  // The clip's length in frames as its header tells it, when it tells one that its size can hold.
  std::optional<uint64_t> header_frames() const;
  // True when that length is only a guess from the bit rate, which a variable-rate file belies.
  bool length_estimated() const;
  // Samples worth reserving to hold the whole clip: what the header promises, no more than the file
  // can carry.
  size_t reserve_hint() const;
  // Appends at least `min_frames` frames to `out`, fewer only when the stream ends first. Answers
  // true while more may follow and false once every frame has been handed out. Errors, after which
  // nothing more comes: "could not read the file" (the file failed part-way), "too long: ..." (the
  // clip goes on past MAX_CLIP_SECONDS), "limit reached: ...", "no audio: ..." (nothing decoded)
  // and "malformed data: ...".
  std::expected<bool, std::string> read(std::vector<float>& out, size_t min_frames);
  // Once read() has answered false: the frames the clip keeps. Padding found only at the stream's
  // end can make this fewer than were handed out.
  uint64_t final_frames() const;
  // Keeps the file open once every frame has been handed out, so that seek() can still go back.
  void keep_open();
  // Goes to the clip's frame `frame` (at the clip's rate): read() goes on from there, exactly, as
  // if every frame before it had been handed out. A frame past the end ends the clip there. Uses
  // the container's own seek, then decodes from shortly before the frame and drops what precedes
  // it. Errors: "cannot seek: the file is closed", and read() 's.
  std::expected<void, std::string> seek(uint64_t frame);

  struct State;

 private:
  explicit ClipDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads and decodes the audio file at `path` completely. The container is recognised from the
// content alone (WAV, MP3, MP4/M4A, ADTS, FLAC, Ogg; ID3v2 tags in front are skipped); MP3, AAC,
// FLAC, Vorbis and PCM are decoded, with the encoder delay and padding the file declares removed.
// Packets that fail to decode are skipped and a stream the demuxer cannot follow ends the clip
// early, so damage inside the stream yields a shorter or noisier clip rather than an error; a file
// the system fails to read part-way is an error. The file is closed before
// this returns. Errors: the operating system's message when the file cannot be opened, "the file
// name contains a NUL byte", otherwise one of "unrecognised format", "could not read the file"
// (with ": it is not a regular file" for a FIFO, device or folder), "malformed data: ...",
// "limit reached: ...", "decoder reset required", "no streams", "too long: ..." (longer than
// MAX_CLIP_SECONDS) or "no audio: ..." (nothing in it decodes to a sample).
std::expected<DecodedClip, std::string> decode_clip(const std::string& path);

}  // namespace tamberlync::audio
