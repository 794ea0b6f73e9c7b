// Counts the plays the engine has ended (or failed), so that a benchmark can wait until a press
// is over before the next one, and no press waits behind the work of another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "app/page_events.h"
#include "audio/engine.h"

namespace tamberlync::bench {

class Ends final : public audio::EventSink {
 public:
  // With `verbose`, prints every event but progress to the standard error as it comes.
  explicit Ends(bool verbose = false) : verbose_(verbose) {}

  void emit(const audio::EngineEvent& event) override {
    auto [name, payload] = app::page_event(event);
    if (verbose_ && name != "sound-progress") {
      std::fprintf(stderr, "  %.*s %s\n", int(name.size()), name.data(), payload.dump().c_str());
    }
    if (name == "sound-ended" || name == "sound-failed") {
      count(ended_);
    } else if (name == "sound-started") {
      count(started_);
    }
  }
  // Plays ended (or failed) so far, and a wait for the count to reach `count`.
  size_t ended() { return read(ended_); }
  bool wait_ended(size_t count, std::chrono::seconds wait) { return wait_for(ended_, count, wait); }
  // Sounds started so far, and a wait for the count to reach `count`. A press stopped while it
  // still loads never starts, and never ends either: wait for its start before stopping it.
  size_t started() { return read(started_); }
  bool wait_started(size_t count, std::chrono::seconds wait) { return wait_for(started_, count, wait); }

 private:
  void count(size_t& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  size_t read(const size_t& counter) {
    std::lock_guard lock(mutex_);
    return counter;
  }
  bool wait_for(const size_t& counter, size_t count, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return counter >= count; });
  }

  const bool verbose_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t ended_ = 0;
  size_t started_ = 0;
};

}  // namespace tamberlync::bench
