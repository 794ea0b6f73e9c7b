/*
 * Checks how addresses are matched against star patterns, how a `UrlScope` built from allow and
 * deny lists admits or refuses them, and what `open_url` does with each. The pattern and scope
 * tests call the functions directly, with no desktop set up. `OpenUrlTest` points this process's
 * XDG data and config folders at a temporary folder whose only default handler is a script that
 * appends each address it gets to a log. `SetUpTestSuite` prepares that environment once, `SetUp`
 * empties the log before each test, and `opened` polls the log, so a test can see which addresses
 * reached the handler.
 */
#include "plugins/opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace plugins_testing;

// The scope the program's pages open addresses in.
UrlScope page_scope() {
  // The first list holds the allowed patterns as objects with a `url` key. The second, empty list
  // is the deny list.
  const auto scope = UrlScope::from_json(
      nlohmann::json::parse(R"([{"url": "mailto:*"}, {"url": "tel:*"}, {"url": "http://*"}, {"url": "https://*"}])"),
      nlohmann::json::array());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(scope.has_value());
  return *scope;
}

TEST(UrlPattern, MatchesWholeUrlsWithStarsForAnyRun) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://*", "https://vb-audio.com/Cable/index.htm?x=1#y", true},
      {"https://*", "https://", true},
      {"https://*", "http://vb-audio.com", false},
      {"https://*", "HTTPS://vb-audio.com", false},
      {"https://*", " https://vb-audio.com", false},
      {"https://*.org/*", "https://a.b.org/c/d", true},
      {"https://*.org/*", "https://a.b.com/c.org", false},
      {"https://*.org/*", "https://x.org.evil/y.org/z", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const auto& c : cases) {
    // The streamed pattern and address name the failing row.
    EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " ~ " << c.url;
  }
}

TEST(UrlScope, ThePagesScopeAllowsWebMailAndPhoneOnly) {
  const UrlScope scope = page_scope();
  // Schemes are compared case-sensitively, so "Mailto:" is refused although "mailto:" is allowed.
  const std::pair<const char*, bool> cases[] = {
      {"https://vb-audio.com/Cable/", true},
      {"http://example.org/a?b=c", true},
      {"mailto:someone@example.org", true},
      {"tel:+4930123456", true},
      {"file:///etc/passwd", false},
      {"file:///home/user/", false},
      {"ftp://example.org/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"Mailto:someone@example.org", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(scope.allows(url), allowed) << url;
    if (!allowed) {
      // The refusal text is the fixed prefix followed by the address verbatim. For the empty
      // address it is just the prefix, ending in a space.
      EXPECT_EQ(open_url(url, scope).error(), std::string("Not allowed to open url ") + url);
    }
  }
}

TEST(UrlScope, DenyPatternsWinAndBadScopesAreRefused) {
  // The first list allows and the second denies. The deny pattern overrides the broader allow
  // pattern for evil.example only.
  UrlScope scope{{"https://*"}, {"https://evil.example/*"}};
  EXPECT_TRUE(scope.allows("https://good.example/"));
  EXPECT_FALSE(scope.allows("https://evil.example/x"));
  // A default scope has no allow patterns, so it admits nothing.
  EXPECT_FALSE(UrlScope{}.allows("https://good.example/"));
  // The allow list must hold `{"url": ...}` objects, not bare strings. An object in place of the
  // list (next line) is refused too.
  EXPECT_FALSE(UrlScope::from_json(nlohmann::json::parse(R"(["https://*"])"), nullptr).has_value());
  EXPECT_FALSE(UrlScope::from_json(nlohmann::json::parse(R"({"url": "x"})"), nullptr).has_value());
}

// The desktop's handler for web, mail and phone addresses and for folders is replaced, through
// the XDG folders of this process, by a script that writes each address it gets into a file.
class OpenUrlTest : public ::testing::Test {
 protected:
  // The temporary folder lives across all tests of the suite, so it is held through a static
  // pointer and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path root = dir_->path();
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    log_ = root / "opened";
    // The script appends its first argument, one per line. `quote` shell-quotes the log path in
    // case it contains spaces.
    write_file(root / "record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + quote(log_) + "\n");
    fs::permissions(root / "record-url", fs::perms(0755));
    const std::string types = "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                              "x-scheme-handler/tel;x-scheme-handler/file;inode/directory;";
    // `%u` hands the address to the script as a single argument. The MimeType list covers the four
    // schemes plus file and inode/directory, so folder addresses reach the script too.
    write_file(root / "data" / "applications" / "recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + (root / "record-url").string() +
                   " %u\nMimeType=" + types + "\n");
    std::string defaults = "[Default Applications]\n";
    for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                             "x-scheme-handler/tel", "x-scheme-handler/file", "inode/directory"}) {
      defaults += std::string(type) + "=recorder.desktop\n";
    }
    // The desktop entry is made the default for every type. Both the user and the system XDG
    // variables then point at these folders, so lookups in this process read these files rather
    // than the user's own.
    write_file(root / "config" / "mimeapps.list", defaults);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Truncating the log per test means `opened` counts only this test's addresses.
  void SetUp() override { write_file(log_, ""); }

  // The addresses the handler has been given, sorted, once there are `count` of them.
  static std::vector<std::string> opened(std::size_t count) {
    // Rereads the whole log up to 500 times, 20 ms apart (about 10 s), and stops once it has at
    // least `count` lines. It returns whatever it has even if that is short, so a shortfall shows
    // up as a mismatch. The handler runs in separate processes, so the lines are sorted to remove
    // their arrival order.
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 500; ++attempt) {
      lines.clear();
      std::istringstream in(read_file(log_));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ranges::sort(lines);
    return lines;
  }

  static TempDir* dir_;
  static fs::path log_;
};

TempDir* OpenUrlTest::dir_ = nullptr;
fs::path OpenUrlTest::log_;

TEST_F(OpenUrlTest, AllowedAddressesReachTheDesktopHandlerRefusedOnesDoNot) {
  const UrlScope scope = page_scope();
  const auto refused = open_url("file:///tmp/", scope);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///tmp/");

  const std::vector<std::string> allowed = {"http://example.org/a?b=c", "https://vb-audio.com/Cable/",
                                            "mailto:someone@example.org", "tel:+4930123456"};
  for (const auto& url : allowed) {
    const auto opened_url = open_url(url, scope);
    EXPECT_TRUE(opened_url.has_value()) << url << ": " << opened_url.error();
  }
  // `allowed` is already in sorted order ("http:" sorts before "https:" because ':' comes before
  // 's', then "mailto", then "tel"), so it equals the sorted log.
  EXPECT_EQ(opened(allowed.size()), allowed);
}

TEST_F(OpenUrlTest, TheRefusedAddressWouldHaveBeenOpenedOtherwise) {
  // With a scope that admits everything, the same folder address does reach the handler (as the
  // local path): the refusal above is the scope's doing, not a missing handler.
  const auto opened_url = open_url("file:///tmp/", UrlScope{{"*"}, {}});
  ASSERT_TRUE(opened_url.has_value()) << opened_url.error();
  // The handler gets "/tmp": the file address is turned into a local path without its trailing
  // slash.
  EXPECT_EQ(opened(1), std::vector<std::string>{"/tmp"});
}

TEST_F(OpenUrlTest, AnAddressNoProgramHandlesFailsWithTheDesktopsMessage) {
  const auto failed = open_url("nosuchscheme:thing", UrlScope{{"*"}, {}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("cannot open nosuchscheme:thing: ")) << failed.error();
  // Requires text after the "cannot open ...: " prefix, so a reason from the desktop is appended,
  // without fixing its wording.
  EXPECT_GT(failed.error().size(), std::string("cannot open nosuchscheme:thing: ").size());
}

}  // namespace
}  // namespace shell::plugins
