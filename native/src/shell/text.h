#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace shell {

namespace detail {
inline void append(std::string& out, std::string_view text) { out += text; }
inline void append(std::string& out, const char* text) { out += text ? text : ""; }
inline void append(std::string& out, const std::string& text) { out += text; }
inline void append(std::string& out, char c) { out += c; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T value) {
  out += std::to_string(value);
}
}  // namespace detail

// Fills each "{}" of `pattern` with the next argument, in order (texts as they are, integers in
// decimal). Enough for the fixed message texts of the shell and the program.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(args));
  auto fill = [&](const auto& arg) {
    auto hole = pattern.find("{}");
    if (hole == std::string_view::npos) return;
    out += pattern.substr(0, hole);
    detail::append(out, arg);
    pattern.remove_prefix(hole + 2);
  };
  (fill(args), ...);
  out += pattern;
  return out;
}

}  // namespace shell
