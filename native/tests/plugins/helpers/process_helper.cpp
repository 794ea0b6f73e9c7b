// A small program that the tests start as a child: it logs each start, relaunches itself, and
// updates itself. Built twice, with two versions, so that an update has something to install.
//
//   process_helper relaunch LOG [ARG...]         log "VERSION started|ARG|ARG..." and the pid, relaunch once
//   process_helper update LOG ENDPOINT PUBKEY    log the start, update from ENDPOINT and relaunch
//   process_helper install LOG ENDPOINT PUBKEY TARGET   log what installing into TARGET answers

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <cstdlib>
#include <fstream>
#include <string>

#include "plugins/process.h"
#include "plugins/updater.h"

namespace {

// The descriptors above the standard three that this process holds on /dev/null.
std::string null_descriptors() {
  std::string list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    std::error_code error;
    if (fd > 2 && std::filesystem::read_symlink(entry.path(), error) == "/dev/null") list += " " + std::to_string(fd);
  }
  return list;
}

void log_line(const std::string& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string log = argv[2];
  const std::string version = HELPER_VERSION;

  if (mode == "relaunch") {
    std::string line = version + " started pid=" + std::to_string(::getpid());
    for (int i = 0; i < argc; ++i) line += std::string("|") + argv[i];
    log_line(log, line);
    if (std::getenv("HELPER_RELAUNCHED") != nullptr) return log_line(log, "on /dev/null:" + null_descriptors()), 0;
    ::setenv("HELPER_RELAUNCHED", "1", 1);
    // Inheritable, unless relaunch sees to it.
    if (::open("/dev/null", O_RDONLY) < 0 || null_descriptors().empty()) return 8;
    const auto failed = shell::plugins::relaunch();
    log_line(log, "relaunch failed: " + failed.error());
    return 3;
  }
  if (argc < 5) return 2;
  const std::string endpoint = argv[3];
  const std::string pubkey = argv[4];

  if (mode == "update") {
    log_line(log, version + " started");
    const auto update = shell::plugins::check(version, endpoint, pubkey);
    if (!update) return log_line(log, "check failed: " + update.error()), 4;
    if (!*update) return log_line(log, version + " up to date"), 0;
    const auto self = shell::plugins::executable_path();
    if (!self) return log_line(log, self.error()), 5;
    if (auto installed = shell::plugins::download_and_install(**update, pubkey, *self); !installed) {
      return log_line(log, "install failed: " + installed.error()), 6;
    }
    log_line(log, version + " installed " + (*update)->version);
    const auto failed = shell::plugins::relaunch();
    return log_line(log, "relaunch failed: " + failed.error()), 7;
  }
  if (mode == "install" && argc >= 6) {
    const auto update = shell::plugins::check(version, endpoint, pubkey);
    if (!update || !*update) return log_line(log, "no update"), 4;
    const auto installed = shell::plugins::download_and_install(**update, pubkey, argv[5]);
    log_line(log, installed ? "installed" : "install failed: " + installed.error());
    return installed ? 0 : 6;
  }
  return 2;
}
