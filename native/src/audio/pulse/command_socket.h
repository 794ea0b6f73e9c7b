#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace tamberlync::audio::pulse {

// A session on the sound server's command-line socket (module-cli-protocol-unix), for the few
// changes the client library has no call for, such as an endpoint's description.
class CommandSocket {
 public:
  // Connects and switches the session to prompted mode, so every answer ends at a prompt.
  static std::expected<CommandSocket, std::string> open(const std::string& path);
  CommandSocket(CommandSocket&& other) noexcept;
  CommandSocket& operator=(CommandSocket&&) = delete;
  ~CommandSocket();

  // Runs one command line; the answer is what the server printed before its next prompt, with
  // trailing white space removed: empty when the command succeeded quietly.
  std::expected<std::string, std::string> run(const std::string& command);

 private:
  explicit CommandSocket(int fd) : fd_(fd) {}
  std::expected<std::string, std::string> read_to_prompt();
  int fd_ = -1;
};

// Where this user's sound server keeps its command socket: beside the native socket named by
// PULSE_SERVER, else in PULSE_RUNTIME_PATH, else in $XDG_RUNTIME_DIR/pulse.
std::string command_socket_path();

// Quotes a value for the command line, so spaces and quotes stay inside it.
std::string quote_argument(const std::string& value);

}  // namespace tamberlync::audio::pulse
