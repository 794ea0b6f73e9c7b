// The libcurl calls the HTTP client makes, opened when first needed instead of with the program.
// libcurl brings TLS, LDAP, SASL, SSH, RTMP, HTTP/2 and Kerberos libraries, whose loading would
// otherwise come before the program's first line, a good part of its start-up.
#pragma once

#include <expected>
#include <string>

// curl.h may turn the calls that take an option into function-like macros (a type check under
// GCC); the table's calls are plain calls through pointers, so the option types are kept by hand.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

namespace tamberlync::online {

// Each call the HTTP client makes.
#define TAMBERLYNC_LIBCURL_CALLS(X) \
  X(curl_easy_cleanup)              \
  X(curl_easy_getinfo)              \
  X(curl_easy_init)                 \
  X(curl_easy_pause)                \
  X(curl_easy_setopt)               \
  X(curl_easy_strerror)             \
  X(curl_free)                      \
  X(curl_global_init)               \
  X(curl_multi_add_handle)          \
  X(curl_multi_cleanup)             \
  X(curl_multi_info_read)           \
  X(curl_multi_init)                \
  X(curl_multi_perform)             \
  X(curl_multi_poll)                \
  X(curl_multi_remove_handle)       \
  X(curl_multi_strerror)            \
  X(curl_url)                       \
  X(curl_url_cleanup)               \
  X(curl_url_get)                   \
  X(curl_url_set)

struct LibCurl {
#define TAMBERLYNC_LIBCURL_POINTER(name) decltype(&::name) name = nullptr;
  TAMBERLYNC_LIBCURL_CALLS(TAMBERLYNC_LIBCURL_POINTER)
#undef TAMBERLYNC_LIBCURL_POINTER
};

// libcurl's file name carries the version of its interface, 4 since libcurl 7.16 whatever the
// release number (which curlver.h gives, not this one).
inline constexpr const char* LIBCURL_FILE = "libcurl.so.4";

// Opens the library and finds every call. A loaded library stays for the life of the process.
std::expected<LibCurl, std::string> open_libcurl(const std::string& file);

// The process's table: the first call opens the library and sets it up (curl_global_init), later
// and concurrent calls wait for it and get the same answer.
std::expected<const LibCurl*, std::string> load_libcurl();

// The table, for code that has had a table from load_libcurl.
const LibCurl& libcurl();

// Starts load_libcurl on a thread of its own, so that the first search need not wait for it.
void preload_libcurl();

}  // namespace tamberlync::online
