#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/asset_hash.h"

namespace tamberlync::config {

// How an entry's bytes are kept. Both are complete Brotli streams with a 22-bit window, so that
// every entry decodes with the same decoder and can be handed on as Brotli as it is; `raw` marks a
// file that did not shrink and is held as uncompressed meta-blocks (decoding it is a copy).
enum class StoredAs : std::uint8_t { compressed, raw };

struct AssetEntry {
  std::string_view key;                 // "/" + path below the frontend folder, forward slashes
  std::span<const std::uint8_t> stored; // the Brotli stream
  std::size_t size;                     // length of the file itself
  StoredAs stored_as;
  std::string_view media_type;          // what the page protocol answers with
};

// Inline-script hashes of one page.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The web pages compiled into the program. A small record over constant data that the asset-table
// generator emits; copying it copies only the views. Immutable and cache-free, so any thread may
// read it without a lock.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::uint64_t hash_seed, std::span<const Displacement> displacements,
             std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
             std::span<const PageScriptHashes> page_hashes)
      : hash_seed_(hash_seed), displacements_(displacements), entries_(entries),
        script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  // Called once by the shell before its setup hook; there is nothing to prepare.
  void set_up() const {}

  // The entry stored under exactly this key (same length, same bytes), or nullptr.
  const AssetEntry* find(std::string_view key) const;

  // The file's bytes, decompressed into a new buffer; nothing for an unknown key or a stream that
  // does not decode to the recorded length.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry as key and stored (still compressed) bytes, in the table's order.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const;

  // The script hashes in content-security-policy form, followed by the inline-script hashes of
  // `page` (pages here have none).
  std::vector<std::string_view> script_hashes(std::string_view page) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::uint64_t hash_seed_ = 0;
  std::span<const Displacement> displacements_;
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageScriptHashes> page_hashes_;
};

// The table of the program's own pages, generated at build time from the frontend folder.
AssetTable embedded_asset_table();

}  // namespace tamberlync::config
