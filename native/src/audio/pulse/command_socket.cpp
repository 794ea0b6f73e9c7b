/*
 * Drives the sound server's command-line socket over a Unix stream socket. open connects and sends
 * "hello" through run before handing the session out; run writes one line, and read_to_prompt
 * collects bytes until they end with the ">>> " prompt or kServerTimeout passes. A CommandSocket
 * owns its descriptor alone: a move leaves the source at -1, and the destructor closes it.
 * command_socket_path picks the socket's location from the environment, and quote_argument wraps a
 * value for a command line.
 */
#include "audio/pulse/command_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "audio/pulse/connection.h"

namespace tamberlync::audio::pulse {
namespace {

constexpr std::string_view kPrompt = ">>> ";

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::string trim_right(std::string text) {
  while (!text.empty() && std::strchr(" \t\n\v\f\r", text.back())) text.pop_back();
  return text;
}

}  // namespace

std::string command_socket_path() {
  // PULSE_SERVER "unix:/run/pulse/native" gives "/run/pulse/cli", with the file name after the
  // last slash swapped. A value that is not a unix: address, or has no slash, falls through.
  if (const char* server = std::getenv("PULSE_SERVER"); server && std::strncmp(server, "unix:", 5) == 0) {
    std::string native = server + 5;
    auto slash = native.rfind('/');
    if (slash != std::string::npos) return native.substr(0, slash) + "/cli";
  }
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime) {
    return std::string(runtime) + "/cli";
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return std::string(xdg) + "/pulse/cli";
  // With no variable set, uid 1000 gives "/run/user/1000/pulse/cli".
  return "/run/user/" + std::to_string(getuid()) + "/pulse/cli";
}

// A value such as say "hi" becomes "say \"hi\"", and a backslash is doubled.
std::string quote_argument(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::expected<CommandSocket, std::string> CommandSocket::open(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memcpy copies (size + 1), so the length
  // must be strictly below the array size.
  if (path.size() >= sizeof address.sun_path) return std::unexpected("command socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    // errno is saved first, since close may overwrite it.
    int code = errno;
    close(fd);
    return std::unexpected("the sound server's command socket " + path + " cannot be reached: " + os_error(code));
  }
  // From here the session owns fd, so a failed greeting closes it through the destructor.
  CommandSocket session(fd);
  // "hello" turns on the prompt that marks the end of every answer.
  if (auto greeted = session.run("hello"); !greeted) return std::unexpected(greeted.error());
  return session;
}

CommandSocket::CommandSocket(CommandSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

CommandSocket::~CommandSocket() {
  // Closing ends the session. (The server's "exit" command would stop the whole server instead.)
  if (fd_ >= 0) close(fd_);
}

std::expected<std::string, std::string> CommandSocket::run(const std::string& command) {
  // An embedded newline would send two commands, leaving a second answer unread to be taken for
  // the next command's.
  if (command.find('\n') != std::string::npos) return std::unexpected("a command is one line");
  std::string line = command + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends go
    // round again for the rest.
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("the sound server's command socket failed: " + os_error(errno));
    }
    sent += static_cast<size_t>(n);
  }
  return read_to_prompt();
}

std::expected<std::string, std::string> CommandSocket::read_to_prompt() {
  std::string answer;
  auto deadline = Clock::now() + kServerTimeout;
  while (answer.size() < kPrompt.size() || answer.compare(answer.size() - kPrompt.size(), kPrompt.size(), kPrompt) != 0) {
    // The time left is recomputed on every pass, so interruptions cannot stretch the wait past the
    // one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected("the sound server did not answer on its command socket");
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the server closed its end.
    if (n <= 0) return std::unexpected("the sound server closed its command socket");
    answer.append(buffer, static_cast<size_t>(n));
  }
  answer.resize(answer.size() - kPrompt.size());
  // The greeting comes before the first prompt; it is not an answer.
  if (answer.starts_with("Welcome to PulseAudio")) return std::string();
  return trim_right(std::move(answer));
}

}  // namespace tamberlync::audio::pulse
