#include "online/libcurl.h"

#include "opened_library.h"

namespace tamberlync::online {

namespace {

std::expected<LibCurl, std::string> open_and_set_up() {
  auto curl = open_libcurl(LIBCURL_FILE);
  // Once per process and before any other call: libcurl sets up its TLS library here.
  if (!curl) return curl;
  const CURLcode code = curl->curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    return std::unexpected(std::string("the HTTP client library could not be set up: ") + curl->curl_easy_strerror(code));
  return curl;
}

// Never destroyed: a preload may still run while the process ends.
OpenedLibrary<LibCurl>& library() {
  static auto* opened = new OpenedLibrary<LibCurl>(open_and_set_up);
  return *opened;
}

}  // namespace

std::expected<LibCurl, std::string> open_libcurl(const std::string& file) {
  auto library = LibraryFile::open("the HTTP client library", file);
  if (!library) return std::unexpected(library.error());
  LibCurl curl;
#define TAMBERLYNC_LIBCURL_FIND(name) \
  if (auto found = library->find(#name, curl.name); !found) return std::unexpected(found.error());
  TAMBERLYNC_LIBCURL_CALLS(TAMBERLYNC_LIBCURL_FIND)
#undef TAMBERLYNC_LIBCURL_FIND
  return curl;
}

std::expected<const LibCurl*, std::string> load_libcurl() { return library().load(); }

const LibCurl& libcurl() { return library().table(); }

void preload_libcurl() { library().preload(); }

}  // namespace tamberlync::online
