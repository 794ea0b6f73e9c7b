#include "audio/id3.h"

namespace tamberlync::audio {

namespace {
constexpr uint64_t HEADER_BYTES = 10;
constexpr uint64_t FOOTER_BYTES = 10;
constexpr uint8_t FOOTER_PRESENT = 0x10;
}  // namespace

uint64_t id3v2_tag_length(std::span<const uint8_t> head) {
  if (head.size() < HEADER_BYTES) return 0;
  if (head[0] != 'I' || head[1] != 'D' || head[2] != '3') return 0;
  // Version and revision are never 0xFF; the size is "synchsafe": four bytes of seven bits each.
  if (head[3] == 0xFF || head[4] == 0xFF) return 0;
  uint64_t body = 0;
  for (int i = 6; i < 10; ++i) {
    if (head[i] & 0x80) return 0;
    body = (body << 7) | head[i];
  }
  uint64_t length = HEADER_BYTES + body;
  // Only version 4 defines the footer; an earlier tag with that bit set is still skipped by its size.
  if (head[3] >= 4 && (head[5] & FOOTER_PRESENT)) length += FOOTER_BYTES;
  return length;
}

}  // namespace tamberlync::audio
