#pragma once

// Self-update of a program that is one executable file.
//
// The update manifest "latest.json" is a JSON object:
//   {"version": "1.2.3",                        a semantic version, required
//    "notes": "...", "pub_date": "...",         optional texts
//    "platforms": {"linux-x86_64": {"url": "https://.../program",
//                                   "signature": "<Base64 of the minisign signature file>"}}}
// The package at "url" is the new executable itself, signed with minisign.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "online/http.h"

namespace shell::plugins {

struct Update {
  std::string version;
  std::string notes;
  std::string date;  // "pub_date" as written in the manifest
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

struct UpdaterOptions {
  tamberlync::online::HttpOptions http;
  std::size_t manifest_limit = 1 << 20;
  std::size_t package_limit = std::size_t{256} << 20;
};

// The manifest's key for this build's platform, e.g. "linux-x86_64".
std::string_view current_platform();

// Reads a manifest: the version and, for `platform`, the package's address and signature.
// `platform` may be missing from the manifest only when `require_platform` is false.
std::expected<Update, std::string> parse_update_manifest(std::string_view json, std::string_view platform,
                                                         bool require_platform = true);

// Fetches the manifest at `endpoint` and answers the update it offers when its version is newer than
// `current_version` (semantic-version order), nothing otherwise. `pubkey` is the Base64 text of the
// minisign public-key file; a key that does not read fails the check at once.
std::expected<std::optional<Update>, std::string> check(std::string_view current_version, std::string_view endpoint,
                                                        std::string_view pubkey, const UpdaterOptions& options = {});

// Downloads the package under the size limit, verifies its signature with `pubkey`, and only then
// puts it in place of `target_executable` (replace_file_atomically). Any failure leaves the target
// untouched and nothing of the download behind.
std::expected<void, std::string> download_and_install(const Update& update, std::string_view pubkey,
                                                      const std::filesystem::path& target_executable,
                                                      const UpdaterOptions& options = {});

// Writes `content` to a new file beside `target`, gives it the target's permission bits (and owner
// where allowed), flushes it to disk and renames it over the target, so that the target is either
// the old file or the whole new one. Errors read "<what>: <system message> (os error N)".
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> content);

}  // namespace shell::plugins
