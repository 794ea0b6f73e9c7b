/*
 * Reads gapless trims from iTunes text and from packets' skip-samples side data, and clears a
 * packet's end trim while keeping its start trim.
 */
#include "audio/gapless.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio/libav.h"

namespace tamberlync::audio {

std::optional<Gapless> parse_itunsmpb(const char* text) {
  std::array<long long, 4> fields{};
  const char* p = text;
  for (auto& field : fields) {
    char* end = nullptr;
    errno = 0;
    field = std::strtoll(p, &end, 16);
    // strtoll skips the spaces before each field; an empty, overflowing or negative field rejects
    // the whole text.
    if (end == p || errno != 0 || field < 0) return std::nullopt;
    p = end;
  }
  // A count of zero or less gives no trim at all.
  if (fields[3] <= 0) return std::nullopt;
  return Gapless{fields[1], fields[3]};
}

void drop_end_trim(AVPacket* pkt) {
  size_t size = 0;
  uint8_t* data = libav().av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
  // Bytes 4 to 7 hold the end skip, so zeroing them leaves the start skip in bytes 0 to 3.
  if (data && size >= 8) std::memset(data + 4, 0, 4);
}

int64_t skip_start_of(const AVPacket* pkt) {
  size_t size = 0;
  const uint8_t* data = libav().av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (!data || size < 4) return 0;
  // The top byte is widened first, so that shifting it by 24 never touches an int's sign bit.
  return static_cast<int64_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
}

}  // namespace tamberlync::audio
