#pragma once

// Clip download: makes sure a clip of the online library is present as a local file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "online/http.h"

namespace tamberlync::online {

// Non-empty and only "-", "0"-"9" and "a"-"z": such a name cannot leave the sounds folder.
bool valid_slug(std::string_view slug);

// Answers the path of `<sounds_folder>/<slug>.mp3`, fetching FILE_STORE_BASE/<slug>.mp3 first when
// nothing stands at that path. Errors: "bad slug: <slug>", the HTTP helper's texts, and
// "<system message> (os error N)" for the folder, the write and the rename.
// Overlapping calls for the same clip are serialised inside the process: a later caller waits for
// the earlier fetch and then finds the clip present.
std::expected<std::string, std::string> fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug);
// The same against another file store (tests, local servers); the base has no trailing slash.
std::expected<std::string, std::string> fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug,
                                                   std::string_view file_store_base, const HttpOptions& options = {});

// The download command's blocking work once the data directory has been looked up: a failed
// lookup answers its own error before the slug is looked at; otherwise the clip goes to the
// folder "sounds" inside the data directory.
std::expected<std::string, std::string> download_clip(const std::expected<std::filesystem::path, std::string>& data_dir,
                                                      std::string_view slug);

}  // namespace tamberlync::online
