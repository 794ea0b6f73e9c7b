#pragma once

// The desktop's file chooser for picking files to open (GtkFileChooserNative: the desktop portal
// where there is one, GTK's own dialog otherwise).

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileFilter GtkFileFilter;

namespace shell::plugins {

struct FileFilter {
  std::string name;                     // shown in the chooser, e.g. "Audio"
  std::vector<std::string> extensions;  // without the dot, e.g. "mp3"; "*" for every file
};

struct OpenFileOptions {
  bool multiple = false;
  std::vector<FileFilter> filters;  // the first one is active when the chooser opens
  std::string title = "Open File";
};

// From {"multiple": bool, "filters": [{"name": text, "extensions": [text, ...]}], "title": text},
// every member optional.
std::expected<OpenFileOptions, std::string> open_file_options_from_json(const nlohmann::json& options);

// The chooser pattern of one extension, matching either case as file systems on the other
// desktop platforms do: "mp3" gives "*.[mM][pP]3".
std::string extension_pattern(std::string_view extension);

// A new GTK filter of the given name and extensions; the caller owns the floating reference.
GtkFileFilter* make_file_filter(const FileFilter& filter);

// Full paths of the chosen files, or nothing when the user cancelled.
using OpenFilesDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows the chooser, modal to `parent` (may be null), and returns at once; `done` runs once, on
// the GTK main thread, when the user has chosen or cancelled. Call on the GTK main thread.
void open_files(const OpenFileOptions& options, GtkWindow* parent, OpenFilesDone done);

}  // namespace shell::plugins
