#pragma once

#include <cstdint>
#include <string_view>

namespace tamberlync::config {

// The hash behind the asset table's perfect-hash lookup. The generator that builds the table at
// compile time and the lookup at run time must agree bit for bit, so both include this header.
//
// Scheme (hash and displace): a seeded hash of the key gives three 32-bit values. `bucket` picks a
// displacement pair (d1, d2) from a short list; the entry index is (d2 + f1 * d1 + f2) mod n with
// 32-bit wrap-around. The generator chooses the seed and the pairs so that the n keys land on n
// distinct indices; a lookup therefore hashes once and compares exactly one candidate.
//
// Why a generated minimal perfect hash rather than std::unordered_map or a sorted array: the table
// is plain constant data written at build time, so nothing is built or allocated at start-up; every
// lookup, hit or miss, costs one pass over the key and one byte-for-byte comparison, with no probing
// and no binary search; and because only that exact comparison decides, a key in other letter case
// or without its leading "/" simply misses.

struct KeyHashes {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// The finaliser of splitmix64: every input bit affects every output bit.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// FNV-1a over the key's bytes with the seed folded into the start value, then mixed.
constexpr KeyHashes hash_key(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h = mix64(h);
  const std::uint64_t second = mix64(h ^ seed ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
          static_cast<std::uint32_t>(second)};
}

constexpr std::uint32_t entry_index(const KeyHashes& h, const Displacement& d, std::uint32_t entry_count) {
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps at 2^32 on purpose
  return mixed % entry_count;
}

}  // namespace tamberlync::config
