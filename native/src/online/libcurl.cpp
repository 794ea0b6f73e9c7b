#include "online/libcurl.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "fatal.h"

namespace tamberlync::online {

namespace {

std::string dl_error(const std::string& what) {
  const char* detail = dlerror();
  return what + (detail ? std::string(": ") + detail : std::string());
}

std::once_flag loaded;
std::expected<LibCurl, std::string>* table = nullptr;  // set once, under `loaded`, then never changed

}  // namespace

std::expected<LibCurl, std::string> open_libcurl(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(dl_error("the HTTP client library " + file + " could not be loaded"));
  LibCurl curl;
#define TAMBERLYNC_LIBCURL_FIND(name)                                                           \
  curl.name = reinterpret_cast<decltype(curl.name)>(dlsym(handle, #name));                      \
  if (!curl.name) return std::unexpected(dl_error("the HTTP client library " + file + " lacks " #name));
  TAMBERLYNC_LIBCURL_CALLS(TAMBERLYNC_LIBCURL_FIND)
#undef TAMBERLYNC_LIBCURL_FIND
  return curl;
}

std::expected<const LibCurl*, std::string> load_libcurl() {
  std::call_once(loaded, [] {
    table = new std::expected<LibCurl, std::string>(open_libcurl(LIBCURL_FILE));
    // Once per process and before any other call: libcurl sets up its TLS library here.
    if (!*table) return;
    const CURLcode code = (*table)->curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      *table = std::unexpected(std::string("the HTTP client library could not be set up: ") +
                               (*table)->curl_easy_strerror(code));
    }
  });
  if (!*table) return std::unexpected(table->error());
  return &**table;
}

const LibCurl& libcurl() {
  ensure(table && *table, "the HTTP client library is used before it was loaded");
  return **table;
}

void preload_libcurl() {
  try {
    std::thread([] { (void)load_libcurl(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own, the first request loads it.
  }
}

}  // namespace tamberlync::online
