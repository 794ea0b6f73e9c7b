#pragma once

// A private X server for the tests of one executable, on a display number it picks itself, and
// the X command-line tools run against it. On a busy machine Xvfb can take many seconds to come
// up: it is given the tests' patience, and the wait ends as soon as it says it is ready.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/wait.h"

namespace tamberlync::test {

class PrivateXServer {
 public:
  PrivateXServer() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      ::dup2(ready[1], 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    pollfd wait_for{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char c;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&wait_for, 1, static_cast<int>(left.count())) != 1) break;
      if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(ready[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start within the tests' patience");
    display_ = ":" + number;
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

  // Runs a shell command with DISPLAY set to this server; answers its exit status.
  int run(const std::string& command) const {
    const std::string line = "DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tamberlync::test
