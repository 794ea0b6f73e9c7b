#pragma once

// Shared pieces of the plugin tests: temporary folders, files, commands and a static file server.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "../online/local_server.h"

namespace plugins_testing {

using tamberlync::online::testing::python;
using tamberlync::online::testing::ServerProcess;
using tamberlync::online::testing::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; throws when it fails.
inline void run(const std::string& command) {
  if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Runs a shell command and answers its standard output.
inline std::string output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// Serves the files of a folder over plain HTTP on 127.0.0.1.
class StaticServer {
 public:
  explicit StaticServer(const std::filesystem::path& root)
      : process_({python(), (std::filesystem::path(PLUGINS_TEST_DIR) / "servers" / "static_server.py").string(),
                  "--dir", root.string()}) {}
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(process_.port()) + "/" + name;
  }

 private:
  ServerProcess process_;
};

}  // namespace plugins_testing
