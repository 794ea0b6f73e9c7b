/*
 * Serves the compiled-in web pages. find hashes a key once to a single candidate entry and
 * confirms it by exact comparison. get decompresses that entry's Brotli stream into a fresh
 * buffer, list exposes the still-compressed bytes, and script_hashes gathers the policy hashes for
 * a page. Every method only reads the constant spans given to the constructor.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

namespace tamberlync::config {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // A default-constructed table has empty spans; returning here also avoids a modulo by zero
  // below.
  if (entries_.empty() || displacements_.empty()) return nullptr;
  const KeyHashes h = hash_key(hash_seed_, key);
  const Displacement& d = displacements_[h.bucket % displacements_.size()];
  const AssetEntry& candidate = entries_[entry_index(h, d, static_cast<std::uint32_t>(entries_.size()))];
  // Every key, known or not, maps to some slot, so this comparison is what turns an unknown key
  // into a miss.
  return candidate.key == key ? &candidate : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  // The buffer is exactly the file's length: a stream that wants more room, ends early or is
  // followed by further bytes is damaged and answers nothing.
  std::vector<std::uint8_t> bytes(entry->size);
  // A decoder per call keeps get free of shared state; one DecompressStream call is enough because
  // all the input and the whole output buffer are handed over at once.
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  std::size_t available_in = entry->stored.size();
  const std::uint8_t* next_in = entry->stored.data();
  std::size_t available_out = bytes.size();
  std::uint8_t* next_out = bytes.data();
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) return std::nullopt;
  return bytes;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::list() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> all;
  all.reserve(entries_.size());
  for (const AssetEntry& entry : entries_) all.emplace_back(entry.key, entry.stored);
  return all;
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view page) const {
  std::vector<std::string_view> hashes(script_hashes_.begin(), script_hashes_.end());
  for (const PageScriptHashes& inline_hashes : page_hashes_) {
    // Global hashes come first, then those of every record whose page matches, in table order.
    if (inline_hashes.page == page) hashes.insert(hashes.end(), inline_hashes.hashes.begin(), inline_hashes.hashes.end());
  }
  return hashes;
}

}  // namespace tamberlync::config
