// libcurl is opened when first needed: a library that is missing or lacks a call is named in the
// error, first uses from several threads share one table, and without the library a request and
// the proxy choice fail with the loader's reason instead of stopping the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "local_server.h"
#include "online/http.h"
#include "online/libcurl.h"
#include "support/first_uses.h"

namespace tamberlync::online {
namespace {

TEST(HttpClientLibrary, AMissingLibraryIsNamed) {
  auto opened = open_libcurl("libtamberlync-absent.so.1");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().rfind("the HTTP client library libtamberlync-absent.so.1 could not be loaded: ", 0), 0u)
      << opened.error();
}

TEST(HttpClientLibrary, ALibraryThatLacksACallIsNamedWithTheCall) {
  auto opened = open_libcurl("libc.so.6");  // opens, but has none of libcurl's calls
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().rfind("the HTTP client library libc.so.6 lacks curl_easy_cleanup", 0), 0u) << opened.error();
}

TEST(HttpClientLibrary, FirstUsesFromSeveralThreadsShareOneWorkingTable) {
  const LibCurl* table = test::load_from_threads<LibCurl>(load_libcurl);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(&libcurl(), table);

  // The calls found are the library's own, the variadic ones included.
  const LibCurl& curl = libcurl();
  EXPECT_STREQ(curl.curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), "Couldn't resolve host name");
  CURLU* url = curl.curl_url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl.curl_url_set(url, CURLUPART_URL, "http://example.org:8080/a/../b", 0), CURLUE_OK);
  char* path = nullptr;
  ASSERT_EQ(curl.curl_url_get(url, CURLUPART_PATH, &path, 0), CURLUE_OK);
  EXPECT_STREQ(path, "/b");
  curl.curl_free(path);
  curl.curl_url_cleanup(url);
  CURL* easy = curl.curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl.curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L), CURLE_OK);
  EXPECT_EQ(curl.curl_easy_setopt(easy, static_cast<CURLoption>(9999), 1L), CURLE_UNKNOWN_OPTION);
  long redirects = -1;
  EXPECT_EQ(curl.curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects), CURLE_OK);
  EXPECT_EQ(redirects, 0);
  curl.curl_easy_cleanup(easy);
}

// Set in the copy of this test process that runs where libcurl cannot be loaded.
constexpr const char* kWithoutLibrary = "TAMBERLYNC_TEST_WITHOUT_LIBCURL";

TEST(HttpClientLibrary, WithoutItARequestAndTheProxyChoiceFailWithTheReason) {
  if (std::getenv(kWithoutLibrary) != nullptr) {
    const std::string reason = "the HTTP client library libcurl.so.4 could not be loaded: ";
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
    auto response = http_get(url);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().rfind(reason, 0), 0u) << response.error();
    auto choice = proxy_from_environment();
    ASSERT_FALSE(choice.has_value());
    EXPECT_EQ(choice.error(), response.error());
    return;
  }
  // The same test again in a process whose loader finds a damaged libcurl.so.4 first.
  testing::TempDir dir;
  std::ofstream(dir.path() / LIBCURL_FILE) << "not a library";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kWithoutLibrary) + "=1 LD_LIBRARY_PATH='" + dir.path().string() + "' '" +
                              self + "' --gtest_filter=HttpClientLibrary.WithoutItARequestAndTheProxyChoiceFailWithTheReason";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "the test process ended with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tamberlync::online
