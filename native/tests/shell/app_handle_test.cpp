/*
 * Tests three parts of the shell's app handle: how `data_dir_for` builds the data folder, the
 * per-type state registry, and the task pool behind `spawn`. The data-folder table shows that an
 * absolute XDG data home is used as given. An unset, empty or relative one falls back to the
 * home's .local/share. Without a usable home the answer is the error "unknown path". The state
 * test shows that the first `manage` of a type wins and that copies of a handle share the state.
 * The pool tests check that tasks run concurrently on other threads and may drop the last handle.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/app.h"

namespace shell {
namespace {

struct DirCase {
  const char* xdg;
  const char* home;
  const char* expect;
};
// Prints null members as "(unset)" in gtest's case names.
void PrintTo(const DirCase& c, std::ostream* os) {
  *os << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}
class DataDir : public ::testing::TestWithParam<DirCase> {};
TEST_P(DataDir, JoinsTheIdentifier) {
  auto dir = data_dir_for("com.example.app", GetParam().xdg, GetParam().home);
  if (GetParam().expect) {
    EXPECT_EQ(dir.value(), GetParam().expect);
  } else {
    EXPECT_EQ(dir.error(), "unknown path");
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DataDir,
                         ::testing::Values(DirCase{"/x/data", "/home/u", "/x/data/com.example.app"},
                                           DirCase{nullptr, "/home/u", "/home/u/.local/share/com.example.app"},
                                           DirCase{"", "/home/u", "/home/u/.local/share/com.example.app"},
                                           DirCase{"relative", "/home/u", "/home/u/.local/share/com.example.app"},
                                           DirCase{nullptr, nullptr, nullptr}, DirCase{"", "", nullptr}));

struct Once {
  int value = 0;
};

TEST(ManagedState, OneValuePerTypeAndTheTextForMissingState) {
  AppHandle app = headless_app({});
  auto missing = app.state<Once>("engine", "play");
  EXPECT_EQ(missing.error(),
            "state not managed for field `engine` on command `play`. You must call `.manage()` before using this command");
  EXPECT_TRUE(app.manage(Once{1}));
  // A second value of the same type is refused and the first one, 1, is kept.
  EXPECT_FALSE(app.manage(Once{2}));
  // A copied handle reads the value managed through the original.
  AppHandle copy = app;
  EXPECT_EQ(copy.state<Once>("engine", "play").value()->value, 1);
}

TEST(TaskPool, TasksRunSideBySideOffTheCallingThread) {
  std::promise<void> second_done;
  auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> where;
  AppHandle app = headless_app({});  // ends first: its pool finishes both tasks before the promises go
  // The first task waits for the second: only two workers running at once can finish both.
  app.spawn([&] {
    where.set_value(std::this_thread::get_id());
    // Blocks until the second task runs, so the test hangs unless the two tasks run at the same
    // time.
    second_done.get_future().wait();
  });
  app.spawn([&] { second_done.set_value(); });
  EXPECT_TRUE(where.get_future().get() != caller);
}

TEST(TaskPool, ATaskMayDropTheLastHandle) {
  std::promise<void> done;
  {
    AppHandle app = headless_app({});
    // The task holds its own copy of the handle; `mutable` lets it reassign that copy.
    app.spawn([app, &done]() mutable {
      done.set_value();
      app = headless_app({});  // the handle that owned the pool goes on the pool's own thread
    });
  }
  // Waits for the task, which then replaces the copied handle it holds.
  done.get_future().wait();
}

}  // namespace
}  // namespace shell
