#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tamberlync::audio {

// Interleaved frames from one channel count to another, the way every clip meets its output:
// channel c takes the input's channel c while there is one; a mono input also feeds channel 1;
// every further channel is silent. So a mono clip sounds on both sides of a stereo output, and a
// clip of more channels than the output keeps the ones the output has.
inline void map_channels(const float* __restrict in, uint16_t in_channels, float* __restrict out,
                         uint16_t out_channels, size_t frames) {
  const size_t ic = in_channels;
  const size_t oc = out_channels;
  if (ic == oc) {
    std::memcpy(out, in, frames * ic * sizeof(float));
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    const float* src = in + f * ic;
    float* dst = out + f * oc;
    for (size_t c = 0; c < oc; ++c) {
      if (c < ic) {
        dst[c] = src[c];
      } else if (c == 1 && ic == 1) {
        dst[c] = src[0];
      } else {
        dst[c] = 0.0f;
      }
    }
  }
}

}  // namespace tamberlync::audio
