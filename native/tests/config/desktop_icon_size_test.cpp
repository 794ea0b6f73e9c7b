#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/app_context.h"
#include "config/default_icon.h"
#include "support/x_server.h"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using tamberlync::test::PrivateXServer;

class DesktopIconSize : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    had_display_ = display != nullptr;
    if (had_display_) saved_ = display;
  }
  void TearDown() override {
    if (had_display_) setenv("DISPLAY", saved_.c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  bool had_display_ = false;
  std::string saved_;
};

TEST_F(DesktopIconSize, NoDisplayNamesNoSize) {
  unsetenv("DISPLAY");
  EXPECT_EQ(tamberlync::config::desktop_icon_size(), 0);
  setenv("DISPLAY", ":4711", 1);  // no server there
  EXPECT_EQ(tamberlync::config::desktop_icon_size(), 0);
}

TEST_F(DesktopIconSize, TakesTheWindowManagersSizeAndOtherwiseFallsBack) {
  PrivateXServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.display().c_str(), 1);

  // Nothing set on the root window yet: no size, so the context's icon is 32 px.
  EXPECT_EQ(tamberlync::config::desktop_icon_size(), 0);
  auto context = tamberlync::config::build_app_context(tamberlync::config::AssetTable{});
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 32u);

  // A window manager that asks for icons of up to 48 px.
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  XIconSize size{16, 16, 48, 48, 16, 16};
  XSetIconSizes(display, DefaultRootWindow(display), &size, 1);
  XSync(display, 0);
  EXPECT_EQ(tamberlync::config::desktop_icon_size(), 48);
  context = tamberlync::config::build_app_context(tamberlync::config::AssetTable{});
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 48u);
  EXPECT_EQ(context.default_window_icon->height, 48u);
  XCloseDisplay(display);
}

}  // namespace
