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
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    } else if (name == "sound-started") {
      std::lock_guard lock(mutex_);
      ++started_;
      changed_.notify_all();
    }
  }
  size_t ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool wait_ended(size_t count, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return ended_ >= count; });
  }
  // Sounds started so far, and a wait for the count to reach `count`. A press stopped while it
  // still loads never starts, and never ends either: wait for its start before stopping it.
  size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool wait_started(size_t count, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return started_ >= count; });
  }

 private:
  const bool verbose_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t ended_ = 0;
  size_t started_ = 0;
};

}  // namespace tamberlync::bench
