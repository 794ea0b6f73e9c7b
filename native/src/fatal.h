#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace tamberlync {

// Ends the process at once: a start-up condition that cannot be met or a broken invariant.
// The message goes to standard error with its source location; nothing is unwound or cleaned up.
[[noreturn]] inline void fatal(std::string_view message,
                               std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "fatal: %.*s at %s:%u (%s)\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

// Checks an invariant in every build type.
inline void ensure(bool condition, std::string_view what,
                   std::source_location where = std::source_location::current()) {
  if (!condition) fatal(what, where);
}

}  // namespace tamberlync
