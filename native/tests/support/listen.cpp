#include "support/listen.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace tamberlync::test {

namespace {

// Where a playback stream had not written in time the sink plays exact silence in its place; no
// tone the tests play holds a run this long of exact zeros.
constexpr size_t kDropoutRun = 16;

// Whether each sample of x lies in a dropout.
std::vector<bool> dropouts(const std::vector<float>& x) {
  std::vector<bool> out(x.size(), false);
  size_t run = 0;
  for (size_t i = 0; i <= x.size(); ++i) {
    if (i < x.size() && x[i] == 0.0f) {
      ++run;
      continue;
    }
    if (run >= kDropoutRun) std::fill(out.begin() + static_cast<long>(i - run), out.begin() + static_cast<long>(i), true);
    run = 0;
  }
  return out;
}

// Where the sink played silence in place of what a stream had not written: how many such gaps the
// first channel holds and how long they last. The recorder cannot make them (when it runs late
// the server keeps what it has not read), so they tell a program or server that ran late from a
// recorder that did.
std::string silence_gaps(const Recording& rec) {
  auto gaps = dropouts(rec.channel(0));
  size_t count = 0, samples = 0;
  for (size_t i = 0; i < gaps.size(); ++i) {
    if (!gaps[i]) continue;
    ++samples;
    if (i == 0 || !gaps[i - 1]) ++count;
  }
  return std::to_string(count) + " gaps of exact silence, " + std::to_string(samples * 1000 / rec.rate) + " ms in all";
}

}  // namespace

double steady_tone(const std::vector<float>& x, double freq, int rate) {
  // 50 ms windows hold a whole number of periods of every tone the tests play, so one tone does
  // not leak into the level of another. A window is placed only where no dropout falls in it.
  const size_t window = static_cast<size_t>(rate) / 20;
  const auto gaps = dropouts(x);
  std::vector<double> levels;
  size_t at = 0;
  while (at + window <= x.size()) {
    auto gap = std::find(gaps.begin() + static_cast<long>(at), gaps.begin() + static_cast<long>(at + window), true);
    if (gap == gaps.begin() + static_cast<long>(at + window)) {
      levels.push_back(tone(std::vector<float>(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + window)), freq, rate));
      at += window;
    } else {
      at = static_cast<size_t>(std::find(gap, gaps.end(), false) - gaps.begin());
    }
  }
  if (levels.empty()) return x.size() < window ? tone(x, freq, rate) : 0.0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

double median_over_windows(const std::vector<float>& x, size_t window,
                           const std::function<double(const std::vector<float>&)>& measure) {
  std::vector<double> values;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    values.push_back(measure(std::vector<float>(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + window))));
  }
  if (values.empty()) return measure(x);
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

Recording listen(const std::string& source, double seconds, const std::function<bool(const Recording&)>& heard_all,
                 int channels) {
  Recording rec;
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    rec = record(source, seconds, channels);
    if (heard_all(rec)) break;
    // Said in the test's output, so that a machine that keeps the tests listening again is noticed.
    std::cout << "heard too little on " << source << " (recording " << attempt + 1 << ": " << silence_gaps(rec)
              << "); listening again\n";
  }
  return rec;
}

double tone_heard_on_cable(const std::string& sink) {
  ToneFile tone(1000.0, 3.0);
  double loudest = 0.0;
  for (int attempt = 0; attempt < 3 && loudest <= 0.45; ++attempt) {
    std::thread player([&] { run("paplay --device=" + sink + " " + tone.path()); });
    auto cable = record("cable_out", 3.0);
    player.join();
    auto left = cable.channel(0);
    long arrived = onset(left, 0.2f);
    if (arrived < 0 || left.size() < static_cast<size_t>(arrived) + cable.rate / 2) continue;
    std::vector<float> heard(left.begin() + arrived, left.begin() + arrived + cable.rate / 2);
    loudest = std::max(loudest, steady_tone(heard, 1000.0, cable.rate));
  }
  return loudest;
}

Recorder::Recorder(const std::string& source, int channels, int rate) {
  rec_.channels = channels;
  rec_.rate = rate;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ended_ = true;
    return;
  }
  std::vector<std::string> args{"parec", "--device=" + source, "--format=float32le",
                                "--channels=" + std::to_string(channels), "--rate=" + std::to_string(rate),
                                // Recording from a null sink's monitor arrives in large chunks unless
                                // the fragment is small.
                                "--latency-msec=20", "--raw"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run parec: " << std::strerror(spawned);
    pid_ = -1;
    close(fds[0]);
    ended_ = true;
    return;
  }
  fd_ = fds[0];
  reader_ = std::thread([this] {
    std::vector<char> block(1 << 16);
    std::vector<char> carry;  // a sample split between two reads
    for (;;) {
      ssize_t n = read(fd_, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      carry.insert(carry.end(), block.begin(), block.begin() + n);
      const size_t whole = carry.size() / sizeof(float) * sizeof(float);
      std::lock_guard lock(mutex_);
      const size_t at = rec_.samples.size();
      rec_.samples.resize(at + whole / sizeof(float));
      std::memcpy(rec_.samples.data() + at, carry.data(), whole);
      carry.erase(carry.begin(), carry.begin() + static_cast<long>(whole));
    }
    ended_ = true;
  });
}

Recorder::~Recorder() { stop(); }

double Recorder::seconds() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(rec_.frames()) / rec_.rate;
}

bool Recorder::wait_for(double seconds) {
  return wait_until([&] { return this->seconds() >= seconds || ended_; }) && this->seconds() >= seconds;
}

Recording Recorder::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  std::lock_guard lock(mutex_);
  // Whole frames only.
  rec_.samples.resize(rec_.frames() * rec_.channels);
  return rec_;
}

}  // namespace tamberlync::test
