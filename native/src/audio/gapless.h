#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/packet.h>
}

namespace tamberlync::audio {

// Encoder delay and padding that FFmpeg leaves in the decoded samples.

struct Gapless {
  int64_t delay = 0;  // frames to drop from the start
  std::optional<int64_t> frames;  // frames to keep after that
};

// iTunes writes its gapless information as the text " 00000000 DELAY PADDING COUNT ..." in hex.
std::optional<Gapless> parse_itunsmpb(const char* text);

// FFmpeg's Vorbis decoder yields nothing for the first packet while the demuxer counts it, so the
// end trim that the demuxer derives from the last granule position cuts real samples. This removes
// that end trim from a packet; the end is then cut at the last packet's end time instead.
void drop_end_trim(AVPacket* pkt);

// Frames the demuxer asks the decoder to drop from the start of this packet.
int64_t skip_start_of(const AVPacket* pkt);

}  // namespace tamberlync::audio
