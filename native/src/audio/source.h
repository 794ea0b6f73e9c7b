#pragma once

#include <cstddef>
#include <cstdint>

namespace tamberlync::audio {

// The furthest an output reads its sources ahead of the sound server in one go: a press or a
// control written from the server's read position renders the whole queue at once, at most the
// deepest queue and one request more. A clip is decoded at least this far before it starts, or
// that write would run past the decoding and the clip would break off there.
inline constexpr unsigned kMostReadAheadMs = 440;

// kMostReadAheadMs at `rate`, in frames.
inline size_t frames_read_ahead(uint32_t rate) {
  return static_cast<size_t>((static_cast<uint64_t>(kMostReadAheadMs) * rate + 999) / 1000);
}

// A stream of interleaved 32-bit float samples that a mixer plays. After it is handed to a mixer,
// read() runs on that output's render thread only, so it must not allocate, block or make a system
// call per sample.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint16_t channels() const = 0;
  virtual uint32_t rate() const = 0;
  // Overwrites `out` with up to `frames` frames in this source's own format and returns how many
  // it wrote. Fewer than asked means the source has ended for good.
  virtual size_t read(float* out, size_t frames) = 0;

  // A mix that rewrites what its output has queued at the sound server (a control heard from the
  // server's read position rather than behind the queue) counts the frames it renders; a source
  // that can take back what it played keeps it by that count. Render thread only; the defaults
  // keep nothing.
  //
  // Where the next read() lands in the mix's count.
  virtual void play_at(uint64_t /*at*/) {}
  // Whether a control changed since the last call and should be heard at once: the mix then takes
  // this source's part of what is queued back (unplay) and reads it again from there.
  virtual bool take_redo() { return false; }
  // Takes what this source played into frames [at, at + frames) of the mix out of `block`, which
  // holds the mix of those frames, fading it out over the first few milliseconds rather than
  // cutting it. The next read() plays frame `at` on, with the controls as they are now.
  virtual void unplay(float* /*block*/, size_t /*frames*/, uint64_t /*at*/) {}
};

}  // namespace tamberlync::audio
