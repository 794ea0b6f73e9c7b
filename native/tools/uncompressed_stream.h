#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamberlync::tools {

// Every stored asset is a Brotli stream with this window (4 MiB).
inline constexpr int brotli_window_bits = 22;

// A Brotli stream that holds the bytes as they are: uncompressed meta-blocks of at most 16 MiB,
// then an empty last meta-block (5 bytes more than the data for files of 64 KiB to 1 MiB). Decoding
// it is a copy, and it stays valid Brotli, so a file that does not shrink is still served through
// the one decoder and can be handed on as Brotli unchanged.
inline std::vector<std::uint8_t> uncompressed_brotli_stream(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  std::uint64_t bits = 0;
  int used = 0;
  auto put = [&](std::uint64_t value, int count) {
    bits |= value << used;
    used += count;
    while (used >= 8) {
      out.push_back(static_cast<std::uint8_t>(bits));
      bits >>= 8;
      used -= 8;
    }
  };
  auto pad = [&] {
    if (used > 0) put(0, 8 - used);
  };

  put(((brotli_window_bits - 17) << 1) | 1, 4);  // WBITS for windows of 18 to 24 bits
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - offset, std::size_t{1} << 24);
    const std::uint64_t length_minus_one = chunk - 1;
    const int nibbles = length_minus_one < (1u << 16) ? 4 : length_minus_one < (1u << 20) ? 5 : 6;
    put(0, 1);                           // ISLAST
    put(static_cast<std::uint64_t>(nibbles - 4), 2);  // MNIBBLES
    put(length_minus_one, nibbles * 4);  // MLEN - 1
    put(1, 1);                           // ISUNCOMPRESSED
    pad();
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    offset += chunk;
  }
  put(1, 1);  // ISLAST
  put(1, 1);  // ISLASTEMPTY
  pad();
  return out;
}

}  // namespace tamberlync::tools
