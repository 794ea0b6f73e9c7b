#pragma once

// Control of the program's own process.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace shell::plugins {

// The running program's executable as it is named on disk now. When the file was replaced while
// the program ran (an update renamed a new one over it), this is the path of the new file.
std::expected<std::filesystem::path, std::string> executable_path();

// The arguments this process was started with, the program name first.
std::expected<std::vector<std::string>, std::string> own_arguments();

// Starts the program anew in this process: executes its executable path with the same arguments
// and environment, so the newest file at that path runs. Descriptors other than the standard three
// are not handed on. Answers only when that cannot be done.
std::expected<void, std::string> relaunch();

// A relaunch replaces the image, not the process: the children the earlier image started (its web
// processes, any program it opened) are still this process's children, and nothing in the new
// image knows them. Watches each of them so that it is reaped when it ends, instead of staying a
// zombie for as long as the program runs. Call at start-up, before this image starts any child.
void adopt_earlier_children();

}  // namespace shell::plugins
