/*
 * Starts the Python servers the online tests use and restores the process state those tests
 * change. ServerProcess spawns a command with its stdout on a pipe, takes the first line as the
 * port, and kills and reaps the child when destroyed. LibraryServer and ProxyServer build that
 * command around a TempDir that already exists when the process starts. LibraryServer hands routes
 * to its server as files named after the hex of the request target, and reads back the requests
 * the server logged as JSON lines. ScopedVariable and ProxyEnvironment change environment
 * variables for a scope and put them back on destruction.
 */
#pragma once

// Local servers for the online library tests and benchmarks: the Python stand-ins under
// servers/, started on 127.0.0.1 with an OS-chosen port and stopped by their owner.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Passed to posix_spawnp so each child gets the environment as it is at spawn time, including
// variables set by ScopedVariable or ProxyEnvironment.
extern char** environ;

// Readable failure messages for the answers under test.
namespace std {
// Declared in namespace std so gtest finds it by argument lookup; prints the error text, or at
// most the first 200 characters of a string value.
template <typename T>
void PrintTo(const expected<T, string>& value, ostream* out) {
  if (!value) {
    *out << "error \"" << value.error() << "\"";
  } else if constexpr (is_same_v<T, string>) {
    *out << "value \"" << value->substr(0, 200) << "\"";
  } else {
    *out << "a value";
  }
}
// Used when a result is compared with std::unexpected, as the search tests do.
inline void PrintTo(const unexpected<string>& value, ostream* out) { *out << "error \"" << value.error() << "\""; }
}  // namespace std

namespace tamberlync::online::testing {

// Debian's interpreter when present: it starts faster than a wrapper found first on PATH.
inline std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// __FILE__ is the path this header was compiled from, so the scripts are found in the source tree
// beside it.
inline std::filesystem::path servers_dir() { return std::filesystem::path(__FILE__).parent_path() / "servers"; }

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern buffer itself becomes the new
    // directory's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tamberlync-online-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Not copyable, so only one object ever removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process that prints its port as the first line of stdout.
class ServerProcess {
 public:
  // posix_spawnp looks args[0] up on PATH. The child's stdout becomes the pipe's write end, and
  // the read end is closed in the child so that only this process reads it.
  explicit ServerProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + args[0]);
    }
    // Only the first line is read, at most 63 characters. After fclose the pipe has no reader
    // left, so the server has to stop writing to stdout after its port line.
    FILE* stream = ::fdopen(out[0], "r");
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, stream) != nullptr;
    std::fclose(stream);
    // atoi turns "8080\n" into 8080, and a missing or non-numeric line into 0; in that case the
    // child is killed before throwing. args.back() is only the last argument, not always the
    // script.
    if (!got || std::atoi(line) <= 0) {
      stop();
      throw std::runtime_error("server did not announce a port: " + args.back());
    }
    port_ = std::atoi(line);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  int port() const { return port_; }

 private:
  // SIGKILL followed by waitpid reaps the child, and setting pid_ to -1 makes a second call do
  // nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// Parses one JSON value per non-empty line. A file that does not exist yet gives an empty list,
// while a line that is not JSON makes parse throw.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A self-signed certificate for 127.0.0.1, made fresh with the openssl tool.
inline Certificate make_certificate(const std::filesystem::path& dir) {
  Certificate c{dir / "cert.pem", dir / "key.pem"};
  // The unencrypted P-256 key and the subjectAltName IP entry let a client that checks the address
  // accept the certificate for 127.0.0.1.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              c.key.string() + "' -out '" + c.cert.string() + "' 2>/dev/null";
  // Any non-zero status, including openssl being absent, throws.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  return c;
}

class LibraryServer {
 public:
  // tls switches the server to https with those files; silent only adds --silent to the server's
  // arguments.
  struct Options {
    std::optional<Certificate> tls;
    bool silent = false;
  };

  LibraryServer() : LibraryServer(Options{}) {}
  // dir_ is declared before process_, so the directory exists when command() passes it to the
  // server.
  explicit LibraryServer(const Options& options) : process_(command(dir_.path(), options)) {
    scheme_ = options.tls ? "https" : "http";
  }

  int port() const { return process_.port(); }
  std::string url(std::string_view target) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
  }

  // Serves `body` for exactly this request target; `close_delimited`: without a length, ending
  // where the server closes the connection.
  void route(std::string_view target, int status, std::string_view content_type, std::string_view body,
             std::vector<std::pair<std::string, std::string>> headers = {}, bool close_delimited = false) const {
    nlohmann::json meta = {{"status", status}, {"headers", nlohmann::json::array()}, {"close_delimited", close_delimited}};
    if (!content_type.empty()) meta["headers"].push_back({"Content-Type", std::string(content_type)});
    for (auto& [k, v] : headers) meta["headers"].push_back({k, v});
    // The hex form turns any target, slashes and "&" included, into one flat file name; for
    // example, "/a" becomes "2f61".
    const auto base = dir_.path() / "routes" / hex(target);
    // Each ofstream is a temporary that is flushed and closed at the end of its statement.
    std::ofstream(base.string() + ".json") << meta.dump();
    std::ofstream(base.string() + ".body", std::ios::binary) << body;
  }

  // Every request received so far, oldest first.
  std::vector<nlohmann::json> requests() const { return read_json_lines(dir_.path() / "requests.jsonl"); }
  // The "target" field of each logged request, oldest first.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r["target"]);
    return out;
  }

 private:
  // Two lowercase digits per byte, high nibble first.
  static std::string hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  static std::vector<std::string> command(const std::filesystem::path& dir, const Options& options) {
    std::vector<std::string> args = {python(), (servers_dir() / "library_server.py").string(), "--dir", dir.string()};
    if (options.tls) {
      args.insert(args.end(), {"--tls", options.tls->cert.string(), options.tls->key.string()});
    }
    if (options.silent) args.push_back("--silent");
    return args;
  }

  TempDir dir_;
  ServerProcess process_;
  std::string scheme_;
};

class ProxyServer {
 public:
  // Forward passes requests on, Deny answers 403, Trickle answers every request itself, one byte
  // every half second, and never finishes.
  enum class Mode { Forward, Deny, Trickle };
  explicit ProxyServer(Mode mode = Mode::Forward) : process_(command(dir_.path(), mode)) {}
  int port() const { return process_.port(); }
  // Has no trailing slash.
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<nlohmann::json> requests() const { return read_json_lines(dir_.path() / "proxy.jsonl"); }

 private:
  // Forward adds no flag, so the default mode runs the script with only its log file.
  static std::vector<std::string> command(const std::filesystem::path& dir, Mode mode) {
    std::vector<std::string> args = {python(), (servers_dir() / "proxy_server.py").string(), "--log",
                                     (dir / "proxy.jsonl").string()};
    if (mode == Mode::Deny) args.push_back("--deny");
    if (mode == Mode::Trickle) args.push_back("--trickle");
    return args;
  }

  TempDir dir_;
  ServerProcess process_;
};

// A port on 127.0.0.1 with nothing listening.
inline int closed_port() {
  // Binding port 0 lets the OS pick a free port, and getsockname reads it back; closing the socket
  // then leaves nothing listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets one environment variable for the scope and puts the old value back afterwards.
class ScopedVariable {
 public:
  // The old value is copied, because a later setenv may overwrite the string getenv returned.
  // name_ keeps only the pointer, so the name must outlive this object.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  // A variable that was unset before is unset again rather than left empty.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable for the scope and puts the old values back afterwards.
class ProxyEnvironment {
 public:
  // Both spellings of each name are cleared, because a program may read either one.
  static constexpr const char* names[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                          "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};
  // Records each variable's value, or that it was unset, before unsetting it.
  ProxyEnvironment() {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  ~ProxyEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // set and clear save nothing. The destructor restores the values seen at construction, so their
  // changes are undone as well.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void clear() {
    for (const char* name : names) ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tamberlync::online::testing
