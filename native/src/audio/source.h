#pragma once

#include <cstddef>
#include <cstdint>

namespace tamberlync::audio {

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
};

}  // namespace tamberlync::audio
