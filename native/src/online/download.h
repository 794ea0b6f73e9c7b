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

// What a check of a saved file finds: a clip, something that is not one (with the reason, such as
// the decoder's text), or nothing certain (the checker itself cannot run): such a file is kept.
struct ClipVerdict {
  enum Kind { Clip, NotAClip, Unknown } kind = Clip;
  std::string reason;
};
// Looks at a file the download saved, before it takes the clip's name.
using ClipCheck = std::function<ClipVerdict(const std::filesystem::path&)>;

// The answer when the file store sent something that is not a clip; the reason follows.
inline constexpr std::string_view kNotAClip = "the library sent something that is not a clip: ";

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
// With a check, only a clip is kept: a fetched file that is not one is removed and the call fails
// with kNotAClip and the check's reason, so the next call fetches again. A clip file found present
// is checked too, once per clip and run (an earlier version, or a damaged disk, may have left a bad
// one): a regular file that is not a clip is removed and fetched anew. Anything else at the clip's
// path is left alone, and so is a file the check cannot judge.
void fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug, std::string_view file_store_base,
                const HttpOptions& options, const ClipCheck& check, ClipDone done);
// Waits for the answer.
ClipAnswer fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug,
                      std::string_view file_store_base, const HttpOptions& options = {}, const ClipCheck& check = {});

// The download command's work once the data directory has been looked up: a failed lookup
// answers its own error before the slug is looked at; otherwise the clip goes to the folder
// "sounds" inside the data directory. `done` as for fetch_clip.
void download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug,
                   ClipDone done);
// The same keeping only clips, as fetch_clip with a check.
void download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug,
                   const ClipCheck& check, ClipDone done);
// Waits for the answer.
ClipAnswer download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug,
                         const ClipCheck& check = {});

}  // namespace tamberlync::online
