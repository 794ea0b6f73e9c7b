/*
 * Tests the open-file dialog code in two layers. Option parsing from JSON and the building of GTK
 * file filters are checked directly. ChooserTest then shows the real chooser on a private X
 * server: xdotool types into it from a second thread while the test thread runs a GLib main loop
 * until open_files reports its answer. That answer is a nested optional. An empty outer value
 * means no answer came within the timeout. An empty inner value means the chooser was cancelled.
 */
#include "plugins/dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "support/x_server.h"

namespace shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace plugins_testing;
using tamberlync::test::PrivateXServer;

TEST(DialogOptions, ReadFromThePagesArguments) {
  const auto options = open_file_options_from_json(nlohmann::json::parse(
      R"({"multiple": true, "filters": [{"name": "Audio", "extensions": ["mp3", "wav"]}, {"name": "All", "extensions": ["*"]}]})"));
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_TRUE(options->multiple);
  ASSERT_EQ(options->filters.size(), 2u);
  EXPECT_EQ(options->filters[0].name, "Audio");
  EXPECT_EQ(options->filters[0].extensions, (std::vector<std::string>{"mp3", "wav"}));
  EXPECT_EQ(options->filters[1].extensions, std::vector<std::string>{"*"});

  // An empty object gives single selection and no filters.
  const auto defaults = open_file_options_from_json(nlohmann::json::object());
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->multiple);
  EXPECT_TRUE(defaults->filters.empty());

  // Refused inputs: multiple as a string, filters as an object instead of an array, a filter with
  // no extensions, a non-string extension, and an array at the top level.
  for (const char* bad : {R"({"multiple": "yes"})", R"({"filters": {"name": "x"}})", R"({"filters": [{"name": "x"}]})",
                          R"({"filters": [{"name": "x", "extensions": [3]}]})", "[]"}) {
    EXPECT_FALSE(open_file_options_from_json(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

TEST(DialogFilters, MatchExtensionsInEitherCase) {
  // Each letter becomes a bracket of its two cases, while digits stay as they are, so "mp3" gives
  // "*.[mM][pP]3". A lone "*" passes through to match every name. A "*" inside an extension is
  // bracketed, so it matches only a literal asterisk.
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("*"), "*");
  EXPECT_EQ(extension_pattern("a*b"), "*.[aA][*][bB]");

  GtkFileFilter* filter = make_file_filter({"Audio", {"mp3", "wav", "m4a"}});
  // The new filter is floating; ref_sink takes that reference so the final unref frees it.
  g_object_ref_sink(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Audio");
  // "mp3" fails because it has no dot. ".mp3" passes because the leading "*" matches an empty
  // prefix.
  const std::pair<const char*, bool> names[] = {
      {"a.mp3", true},  {"B.MP3", true},  {"c.Wav", true}, {"d.m4a", true},      {"notes.txt", false},
      {"mp3", false},   {"x.mp3.txt", false}, {"y.mp4", false}, {".mp3", true},
  };
  for (const auto& [name, shown] : names) {
    // Only the display name is filled in, and contains tells the filter so.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    EXPECT_EQ(static_cast<bool>(gtk_file_filter_filter(filter, &info)), shown) << name;
  }
  g_object_unref(filter);
}

// The chooser on a private X server, worked by xdotool as a user would with the keyboard.
class ChooserTest : public ::testing::Test {
 protected:
  // The environment is set before gtk_init_check so GTK connects to the private display. It forces
  // the X11 backend and GTK's own chooser rather than a portal, keeps settings in memory, puts the
  // data directory inside the temporary folder and drops the session bus address.
  static void SetUpTestSuite() {
    x_ = new PrivateXServer();
    files_ = new TempDir();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("XDG_DATA_HOME", (files_->path() / "data").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    fs::create_directories(files_->path() / "clips");
    // The mixed-case names and the .txt file give the filter in
    // MultipleChoiceSeesOnlyFilteredFiles something to show and something to hide.
    for (const char* name : {"a.wav", "B.MP3", "notes.txt", "with space.mp3"}) {
      write_file(files_->path() / "clips" / name, "x");
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    delete x_;
  }

  // Opens the chooser, runs the xdotool commands `steps` on it, and answers what it answered.
  std::optional<std::optional<std::vector<std::string>>> choose(const OpenFileOptions& options,
                                                                const std::vector<std::string>& steps) {
    std::optional<std::optional<std::vector<std::string>>> answer;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    open_files(options, nullptr, [&](std::optional<std::vector<std::string>> chosen) {
      answer = std::move(chosen);
      g_main_loop_quit(loop);
    });
    // After 20 seconds without an answer, this quits the loop and leaves answer empty.
    const guint timeout = g_timeout_add_seconds(20, [](gpointer l) {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    std::thread user([&] {
      // Waits until the chooser is on screen, then works it at a person's pace: the chooser
      // fills its views and moves the focus between them a little after each key.
      x_->run("xdotool search --sync --onlyvisible --name " + quote("^" + options.title + "$") +
              " windowfocus sleep 1");
      for (const auto& step : steps) {
        x_->run("xdotool " + step);
        x_->run("sleep 0.5");
      }
    });
    // The loop runs on the test thread, where GTK is used, until the callback or the timeout quits
    // it.
    g_main_loop_run(loop);
    user.join();
    // When the timeout fired it returned G_SOURCE_REMOVE and is already gone, so it is removed
    // only when an answer came.
    if (answer) g_source_remove(timeout);
    g_main_loop_unref(loop);
    return answer;
  }

  static PrivateXServer* x_;
  static TempDir* files_;
};

PrivateXServer* ChooserTest::x_ = nullptr;
TempDir* ChooserTest::files_ = nullptr;

TEST_F(ChooserTest, TypedPathIsAnswered) {
  const fs::path file = files_->path() / "clips" / "with space.mp3";
  OpenFileOptions options;
  options.title = "Pick a clip";
  // Ctrl+L opens the location entry, where the full path is typed.
  const auto answer = choose(options, {"key ctrl+l", "type --delay 20 " + quote(file.string()), "key Return"});
  ASSERT_TRUE(answer.has_value()) << "the chooser did not answer";
  ASSERT_TRUE(answer->has_value()) << "the chooser was cancelled";
  EXPECT_EQ(**answer, std::vector<std::string>{file.string()});
}

TEST_F(ChooserTest, CancelAnswersNothing) {
  OpenFileOptions options;
  options.title = "Pick nothing";
  const auto answer = choose(options, {"key Escape"});
  ASSERT_TRUE(answer.has_value()) << "the chooser did not answer";
  EXPECT_FALSE(answer->has_value());
}

TEST_F(ChooserTest, MultipleChoiceSeesOnlyFilteredFiles) {
  const fs::path folder = files_->path() / "clips";
  OpenFileOptions options;
  options.title = "Pick clips";
  options.multiple = true;
  options.filters = {{"Audio", {"mp3", "wav"}}};
  // Into the folder, then every file the filter shows.
  const auto answer = choose(options, {"key ctrl+l", "type --delay 20 " + quote(folder.string() + "/"), "key Return",
                                       "key ctrl+a", "key Return"});
  ASSERT_TRUE(answer.has_value()) << "the chooser did not answer";
  ASSERT_TRUE(answer->has_value()) << "the chooser was cancelled";
  auto chosen = **answer;
  // Sorting makes the order of the chosen files irrelevant. In byte order, "B.MP3" comes before
  // "a.wav".
  std::ranges::sort(chosen);
  EXPECT_EQ(chosen, (std::vector<std::string>{(folder / "B.MP3").string(), (folder / "a.wav").string(),
                                               (folder / "with space.mp3").string()}));
}

}  // namespace
}  // namespace shell::plugins
