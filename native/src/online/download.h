#pragma once

// Clip download: makes sure a clip of the online library is present as a local file.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "online/http.h"

namespace tamberlync::online {

// Non-empty and only "-", "0"-"9" and "a"-"z": such a name cannot leave the sounds folder.
bool valid_slug(std::string_view slug);

// The clip's path, or the error text.
using ClipAnswer = std::expected<std::string, std::string>;
// Receives a call's answer; it may run on another caller's thread.
using ClipDone = std::move_only_function<void(ClipAnswer)>;

// Answers the path of `<sounds_folder>/<slug>.mp3`, fetching FILE_STORE_BASE/<slug>.mp3 first when
// nothing stands at that path. Errors: "bad slug: <slug>", the HTTP helper's texts, and
// "<system message> (os error N)" for the folder, the write and the rename.
// One fetch per clip at a time: a call for a clip that another call is fetching returns at once,
// and `done` gets that fetch's outcome on the fetching thread when it ends. So a caller waiting for
// someone else's download holds no thread. Otherwise `done` runs before the call returns.
void fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug, ClipDone done);
// The same against another file store (tests, local servers); the base has no trailing slash.
void fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug, std::string_view file_store_base,
                const HttpOptions& options, ClipDone done);
// Waits for the answer.
ClipAnswer fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug,
                      std::string_view file_store_base, const HttpOptions& options = {});

// The download command's work once the data directory has been looked up: a failed lookup
// answers its own error before the slug is looked at; otherwise the clip goes to the folder
// "sounds" inside the data directory. `done` as for fetch_clip.
void download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug,
                   ClipDone done);
// Waits for the answer.
ClipAnswer download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug);

}  // namespace tamberlync::online
