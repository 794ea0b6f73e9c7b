#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/asset_hash.h"

namespace tamberlync::tools {

// A minimal perfect hash over a fixed key set: with `seed` and `displacements`, key number
// `order[i]` lands on index i, and every index holds exactly one key.
struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<config::Displacement> displacements;
  std::vector<std::size_t> order;
};

// Hash and displace: keys are spread over buckets of about five; the fullest buckets are placed
// first, each by searching the first displacement pair that sends all its keys to free indices.
// Seeds are tried in a fixed sequence so that the same keys always give the same table.
// Answers nothing for duplicate keys (no seed can separate them).
inline std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  if (n == 0) return PerfectHash{};
  const auto count = static_cast<std::uint32_t>(n);
  const std::size_t bucket_count = (n + 4) / 5;
  constexpr std::size_t none = static_cast<std::size_t>(-1);

  for (std::uint64_t attempt = 1; attempt <= 10000; ++attempt) {
    const std::uint64_t seed = config::mix64(attempt);
    std::vector<config::KeyHashes> hashes;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t k = 0; k < n; ++k) {
      hashes.push_back(config::hash_key(seed, keys[k]));
      buckets[hashes.back().bucket % bucket_count].push_back(k);
    }
    std::vector<std::size_t> bucket_order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) bucket_order[b] = b;
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<std::size_t> owner(n, none);
    std::vector<std::uint64_t> tried(n, 0);  // index -> generation in which a key of this bucket took it
    std::uint64_t generation = 0;
    std::vector<config::Displacement> displacements(bucket_count, {0, 0});
    bool placed_all = true;
    for (std::size_t b : bucket_order) {
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < count && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < count && !placed; ++d2) {
          ++generation;
          const config::Displacement d{d1, d2};
          bool fits = true;
          for (std::size_t k : buckets[b]) {
            const std::uint32_t index = config::entry_index(hashes[k], d, count);
            if (owner[index] != none || tried[index] == generation) { fits = false; break; }
            tried[index] = generation;
          }
          if (!fits) continue;
          for (std::size_t k : buckets[b]) owner[config::entry_index(hashes[k], d, count)] = k;
          displacements[b] = d;
          placed = true;
        }
      }
      if (!placed) { placed_all = false; break; }
    }
    if (placed_all) return PerfectHash{seed, std::move(displacements), std::move(owner)};
  }
  return std::nullopt;
}

}  // namespace tamberlync::tools
