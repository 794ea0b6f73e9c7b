// A library the program opens by name when it is first needed instead of linking it: the loader
// would otherwise map it and everything it depends on before the program's first line. Its table
// of calls is made once per process; later and concurrent users wait for it and get the same answer.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "fatal.h"

namespace tamberlync {

// `what`, then the loader's reason for its last failure.
inline std::string loader_error(const std::string& what) {
  const char* detail = dlerror();
  return what + (detail ? std::string(": ") + detail : std::string());
}

// One library file opened by its name and kept for the life of the process; `kind` says what it is
// for in errors ("the HTTP client library").
class LibraryFile {
 public:
  static std::expected<LibraryFile, std::string> open(const std::string& kind, const std::string& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(loader_error(kind + " " + file + " could not be loaded"));
    return LibraryFile(handle, kind + " " + file);
  }

  // Sets `call` to the library's function `name`, or answers the error naming both.
  template <class Call>
  std::expected<void, std::string> find(const char* name, Call& call) const {
    call = reinterpret_cast<Call>(dlsym(handle_, name));
    if (!call) return std::unexpected(loader_error(named_ + " lacks " + name));
    return {};
  }

 private:
  LibraryFile(void* handle, std::string named) : handle_(handle), named_(std::move(named)) {}
  void* handle_;
  std::string named_;
};

template <class Table>
class OpenedLibrary {
 public:
  // Opens the library, finds its calls and sets it up; an error names what is missing.
  using Open = std::expected<Table, std::string> (*)();

  explicit OpenedLibrary(Open open) : open_(open) {}
  OpenedLibrary(const OpenedLibrary&) = delete;
  OpenedLibrary& operator=(const OpenedLibrary&) = delete;

  std::expected<const Table*, std::string> load() {
    std::call_once(once_, [this] { result_.emplace(open_()); });
    if (!*result_) return std::unexpected(result_->error());
    return &**result_;
  }

  // The table, for code that has had one from load().
  const Table& table() const {
    ensure(result_.has_value() && result_->has_value(), "a library's calls are used before it was opened");
    return **result_;
  }

  // Starts load() on a thread of its own, so that the first user need not wait for it. Without a
  // thread, the first user loads it. A process that ends normally meanwhile first waits for that
  // thread to end: neither the libraries' set-up nor the clean-up of what they kept for the thread
  // (TLS state, say) may run while the process's objects are destroyed.
  void preload() {
    std::call_once(preload_once_, [this] {
      try {
        preloader_ = std::thread([this] { (void)load(); });
      } catch (const std::system_error&) {
        return;
      }
      preloading_ = this;
      std::atexit([] { preloading_->preloader_.join(); });
    });
  }

 private:
  Open open_;
  std::once_flag once_;
  std::once_flag preload_once_;
  std::thread preloader_;  // never destroyed while joinable: the instance lives as long as the process
  static inline OpenedLibrary* preloading_ = nullptr;  // the one instance of each table, once preloaded
  std::optional<std::expected<Table, std::string>> result_;  // set once, under once_
};

}  // namespace tamberlync
