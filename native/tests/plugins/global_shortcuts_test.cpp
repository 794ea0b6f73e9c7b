#include "plugins/global_shortcuts.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/x_server.h"

namespace shell::plugins {
namespace {

using tamberlync::test::PrivateXServer;

// Stands in for the GTK main loop: the shortcut thread posts work here, the test thread runs it.
class MainQueue {
 public:
  Dispatcher dispatcher() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
      ready_.notify_one();
    };
  }
  // Runs the next posted piece of work; false when none comes within a few seconds.
  bool run_next() {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::seconds(5), [&] { return !work_.empty(); })) return false;
    auto work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
};

// A second X client, to hold grabs of its own.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(connection_); }
  // True when the grab succeeded.
  bool grab(std::uint16_t modifiers, xcb_keycode_t keycode) {
    auto cookie = xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    std::free(error);
    return error == nullptr;
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

constexpr std::uint16_t CTRL = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t ALT = XCB_MOD_MASK_1;
constexpr std::uint16_t SHIFT = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t NUM_LOCK = XCB_MOD_MASK_2;
constexpr std::uint16_t CAPS_LOCK = XCB_MOD_MASK_LOCK;

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new PrivateXServer(); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  void SetUp() override { shortcuts_ = std::make_unique<GlobalShortcuts>(queue_.dispatcher(), x_->display()); }
  void TearDown() override { shortcuts_.reset(); }

  // A handler that writes "LABEL STATE" into the log.
  ShortcutHandler record(std::string label) {
    return [this, label](const ShortcutEvent& event) {
      log_.push_back(label + " " + std::string(state_name(event.state)));
    };
  }
  ShortcutHandler record() {
    return [this](const ShortcutEvent& event) {
      log_.push_back(event.shortcut + " " + std::string(state_name(event.state)));
    };
  }

  // Sends key presses through the X server's test extension, as a keyboard would.
  void keys(const std::string& sequence) { ASSERT_EQ(x_->run("xdotool key " + sequence), 0) << sequence; }
  void xdotool(const std::string& commands) { ASSERT_EQ(x_->run("xdotool " + commands), 0) << commands; }

  // The next recorded event, or "nothing" when none arrives.
  std::string next_event() {
    const auto before = log_.size();
    while (log_.size() == before) {
      if (!queue_.run_next()) return "nothing";
    }
    return log_.back();
  }

  void expect_register(const std::string& accelerator, ShortcutHandler handler) {
    const auto registered = shortcuts_->register_shortcut(accelerator, std::move(handler));
    ASSERT_TRUE(registered.has_value()) << accelerator << ": " << registered.error();
  }

  static PrivateXServer* x_;
  MainQueue queue_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::vector<std::string> log_;
};

PrivateXServer* GlobalShortcutsTest::x_ = nullptr;

TEST_F(GlobalShortcutsTest, FiresPressedAndReleasedWhateverTheLockKeys) {
  expect_register("Ctrl+Shift+KeyA", record());
  keys("ctrl+shift+38");  // keycode 38: the physical A key
  EXPECT_EQ(next_event(), "Ctrl+Shift+KeyA Pressed");
  EXPECT_EQ(next_event(), "Ctrl+Shift+KeyA Released");

  keys("Num_Lock");  // NumLock on
  keys("ctrl+shift+38");
  EXPECT_EQ(next_event(), "Ctrl+Shift+KeyA Pressed");
  EXPECT_EQ(next_event(), "Ctrl+Shift+KeyA Released");

  keys("Caps_Lock");  // NumLock and CapsLock on
  keys("ctrl+shift+38");
  EXPECT_EQ(next_event(), "Ctrl+Shift+KeyA Pressed");
  EXPECT_EQ(next_event(), "Ctrl+Shift+KeyA Released");

  keys("Num_Lock Caps_Lock");  // both off again
}

TEST_F(GlobalShortcutsTest, HoldingTheKeyDownPressesOnce) {
  expect_register("Ctrl+KeyG", record());
  expect_register("F7", record());
  // Held well past the server's key repeat delay: it repeats the key meanwhile.
  xdotool("keydown ctrl keydown 42 sleep 1.5 keyup 42 keyup ctrl");
  keys("F7");
  EXPECT_EQ(next_event(), "Ctrl+KeyG Pressed");
  EXPECT_EQ(next_event(), "Ctrl+KeyG Released");
  EXPECT_EQ(next_event(), "F7 Pressed");
}

TEST_F(GlobalShortcutsTest, OtherCombinationsDoNotReachTheProgram) {
  expect_register("Ctrl+Shift+KeyA", record());
  expect_register("F9", record());
  // Another key with the same modifiers, the same key with fewer or more modifiers.
  keys("ctrl+shift+56 ctrl+38 shift+38 ctrl+shift+alt+38 38");
  keys("F9");
  EXPECT_EQ(next_event(), "F9 Pressed");
}

TEST_F(GlobalShortcutsTest, CombinationHeldByAnotherClientIsRefusedOthersStillWork) {
  OtherClient other(x_->display());
  ASSERT_TRUE(other.grab(CTRL | ALT, 45));  // Ctrl+Alt+KeyK

  const auto refused = shortcuts_->register_shortcut("Ctrl+Alt+KeyK", record());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the shortcut Ctrl+Alt+KeyK is already taken by another program");

  // The lock variants this attempt may have grabbed before the refusal were let go again.
  OtherClient third(x_->display());
  EXPECT_TRUE(third.grab(CTRL | ALT | NUM_LOCK, 45));
  EXPECT_TRUE(third.grab(CTRL | ALT | CAPS_LOCK, 45));

  expect_register("Ctrl+Alt+KeyJ", record());
  keys("ctrl+alt+44");  // KeyJ
  EXPECT_EQ(next_event(), "Ctrl+Alt+KeyJ Pressed");
}

TEST_F(GlobalShortcutsTest, SecondRegistrationOfTheSameCombinationIsRefused) {
  expect_register("Ctrl+KeyD", record("first"));
  const auto again = shortcuts_->register_shortcut("Ctrl+KeyD", record("second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "the shortcut Ctrl+KeyD is already registered by this program");

  keys("ctrl+40");  // KeyD
  EXPECT_EQ(next_event(), "first Pressed");
  EXPECT_EQ(next_event(), "first Released");
}

TEST_F(GlobalShortcutsTest, UnparsableAcceleratorIsRefusedOthersStillWork) {
  expect_register("Alt+F2", record());
  const auto refused = shortcuts_->register_shortcut("Alt+Nope", record());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid accelerator `Alt+Nope`: unknown key code `Nope`");
  keys("alt+F2");
  EXPECT_EQ(next_event(), "Alt+F2 Pressed");
}

TEST_F(GlobalShortcutsTest, UnregisterAllFreesEveryGrab) {
  expect_register("Ctrl+KeyE", record());
  expect_register("Shift+F3", record());
  ASSERT_TRUE(shortcuts_->unregister_all().has_value());

  {
    OtherClient other(x_->display());
    for (int locks : {0, NUM_LOCK + 0, CAPS_LOCK + 0, NUM_LOCK | CAPS_LOCK}) {
      EXPECT_TRUE(other.grab(static_cast<std::uint16_t>(CTRL | locks), 34)) << locks;    // Ctrl+KeyE
      EXPECT_TRUE(other.grab(static_cast<std::uint16_t>(SHIFT | locks), 69)) << locks;   // Shift+F3
    }
  }

  expect_register("F8", record());
  keys("ctrl+26 shift+F3 F8");
  EXPECT_EQ(next_event(), "F8 Pressed");

  // And the same combinations can be registered again.
  expect_register("Ctrl+KeyE", record());
  keys("ctrl+26");
  EXPECT_EQ(next_event(), "F8 Released");
  EXPECT_EQ(next_event(), "Ctrl+KeyE Pressed");
}

TEST_F(GlobalShortcutsTest, LayoutChangeDoesNotMoveTheKey) {
  expect_register("Ctrl+KeyA", record());
  expect_register("Ctrl+KeyQ", record());
  ASSERT_EQ(x_->run("setxkbmap fr"), 0);
  // On the French layout the letter "a" sits on the key that a US keyboard labels Q.
  keys("ctrl+a");
  EXPECT_EQ(next_event(), "Ctrl+KeyQ Pressed");
  EXPECT_EQ(next_event(), "Ctrl+KeyQ Released");
  keys("ctrl+38");
  EXPECT_EQ(next_event(), "Ctrl+KeyA Pressed");
  ASSERT_EQ(x_->run("setxkbmap us"), 0);
}

TEST(GlobalShortcutsWithoutX, RegistrationFailsWithAText) {
  GlobalShortcuts shortcuts([](std::function<void()> work) { work(); }, ":4711");
  const auto refused = shortcuts.register_shortcut("Ctrl+KeyA", [](const ShortcutEvent&) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "cannot connect to the X display `:4711`: global shortcuts need an X11 session (or XWayland)");
  EXPECT_TRUE(shortcuts.unregister_all().has_value());
}

}  // namespace
}  // namespace shell::plugins
