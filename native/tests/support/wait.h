#pragma once

#include <chrono>
#include <thread>

namespace tamberlync::test {

// How long a test waits for something the program does in the background (a pause reaching the
// render threads, a failed stream noticed, a module loaded) before it calls it a failure. A busy
// machine can run a thread seconds late; a test that has what it waits for goes on at once, so
// the deadline costs nothing when the program is right.
inline constexpr std::chrono::milliseconds kPatience{30000};

// Checks `done` every `every` until it holds or `limit` has passed; answers whether it held. The
// caller says what it saw when it did not.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tamberlync::test
