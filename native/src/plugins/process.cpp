#include "plugins/process.h"

#include <glib.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace shell::plugins {
namespace {

std::string os_error(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The numbers of this process's children, read from /proc (the parent is the fourth field of a
// process's stat line, after its name in parentheses, which may itself hold spaces and parentheses).
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // ended meanwhile
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2 && parent == self)
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

}  // namespace

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return std::unexpected("cannot find the program's executable: " + os_error(error.value()));
  // The kernel marks an executable whose name now belongs to another file. Executing
  // /proc/self/exe would start the old file again; the name is what must be started.
  constexpr std::string_view DELETED = " (deleted)";
  if (path.ends_with(DELETED)) path.resize(path.size() - DELETED.size());
  return std::filesystem::path(path);
}

std::expected<std::vector<std::string>, std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::unexpected("cannot read the program's arguments: " + os_error(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {  // each argument ends in a NUL, empty ones too
    const auto end = text.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(text.substr(start));
      break;
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (arguments.empty()) return std::unexpected("cannot read the program's arguments: the list is empty");
  return arguments;
}

std::expected<void, std::string> relaunch() {
  const auto path = executable_path();
  if (!path) return std::unexpected(path.error());
  auto arguments = own_arguments();
  if (!arguments) return std::unexpected(arguments.error());
  std::vector<char*> argv;
  for (auto& argument : *arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Sockets, pipes and devices of this run are not the new run's business.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path->c_str(), argv.data(), environ);
  return std::unexpected("cannot start " + path->string() + ": " + os_error(errno));
}

void adopt_earlier_children() {
  // GLib waits for each child (at once for one that already ended) and drops its status.
  for (pid_t child : own_children())
    g_child_watch_add(child, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
}

}  // namespace shell::plugins
