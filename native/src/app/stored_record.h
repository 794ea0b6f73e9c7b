#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlync::app {

// The pages' local storage as the web engine keeps it on disk: one SQLite file per origin, the
// name "<scheme>_<host>_<port>.localstorage" in the profile's "localstorage" folder, a table
// ItemTable(key, value) with each value in UTF-16 (little-endian).
std::filesystem::path local_storage_file(const std::filesystem::path& profile, std::string_view scheme);

// The text stored under `key`, read without writing anything beside the file (no journal, no
// lock file), so it works on a full or read-only disk. Answers no value when the file or the key
// is not there, and why when the file cannot be read.
std::expected<std::optional<std::string>, std::string> read_stored_item(const std::filesystem::path& file,
                                                                        std::string_view key);

// UTF-16 (little-endian bytes) as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_from_utf16le(std::string_view bytes);

}  // namespace tamberlync::app
