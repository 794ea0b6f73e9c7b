#pragma once

#include <cstdint>
#include <span>

namespace tamberlync::audio {

// Length in bytes of the ID3v2 header that starts `head` (10 bytes: "ID3", version, revision,
// flags, four 7-bit size bytes), including the tag body and, when the footer flag is set, the
// 10-byte footer. 0 when `head` does not start with a well-formed ID3v2 header.
uint64_t id3v2_tag_length(std::span<const uint8_t> head);

}  // namespace tamberlync::audio
