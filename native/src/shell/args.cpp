/*
 * Reads typed values out of a command's JSON argument object and words every failure the way the
 * bridge reports it. lookup finds the key, or fails when the key is absent or the arguments are
 * not an object. Each typed reader then checks the JSON kind and range. When a check fails,
 * describe_value renders the received value with quoted and float_text, and fail wraps that detail
 * with the key and command name.
 */
#include "shell/args.h"

#include <charconv>
#include <cmath>
#include "shell/text.h"
#include <limits>

namespace shell {
namespace {

// A string as a debugging view shows it: quoted, with quotes, backslashes and control characters
// escaped, everything else as it is.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char digits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += digits[c >> 4];
          out += digits[c & 0xf];
          out += '}';
        }
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The shortest text that reads back as the same double, always with a decimal point.
std::string float_text(double value) {
  char buffer[400];
  // Fixed notation never uses an exponent, so 1e39 prints as all its digits; 400 bytes hold even
  // the longest double.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = error == std::errc{} ? std::string(buffer, end) : std::to_string(value);
  // A whole number such as 2 gets ".0", so it reads "floating point 2.0" and is not confused with
  // an integer.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean true" : "boolean false";
    case nlohmann::json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    // nlohmann stores non-negative integers as unsigned and negative ones as signed, so both cases
    // read "integer N".
    case nlohmann::json::value_t::number_unsigned: return shell::format("integer {}", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return shell::format("integer {}", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return "floating point " + float_text(value.get<double>());
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "unknown value";
  }
}

std::string Args::fail(std::string_view key, std::string_view detail) const {
  return shell::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// E.g. key "gain" on command "set_volume" with args [] fails with "invalid args `gain` for command
// `set_volume`: command set_volume missing required key gain".
std::expected<const nlohmann::json*, std::string> Args::lookup(std::string_view key) const {
  if (args_.is_object()) {
    auto found = args_.find(key);
    if (found != args_.end()) return &*found;
  }
  return std::unexpected(fail(key, shell::format("command {} missing required key {}", command_, key)));
}

// Declares found_, so it can be used only once per function body.
#define SHELL_LOOKUP(value, key)          \
  auto found_ = lookup(key);              \
  if (!found_) return std::unexpected(found_.error()); \
  const nlohmann::json& value = **found_

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  SHELL_LOOKUP(value, key);
  if (!value.is_string()) return std::unexpected(fail(key, "invalid type: " + describe_value(value) + ", expected a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  SHELL_LOOKUP(value, key);
  if (!value.is_boolean()) return std::unexpected(fail(key, "invalid type: " + describe_value(value) + ", expected a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> Args::path(std::string_view key) const {
  auto text = string(key);
  // Missing keys and non-strings keep the wording string() gave them.
  if (!text) return text;
  // The system reads a path up to its first NUL byte, so such a path would name another file.
  if (text->find('\0') != std::string::npos)
    return std::unexpected(fail(key, "invalid value: " + describe_value(*text) + ", expected a path without NUL bytes"));
  return text;
}

std::expected<float, std::string> Args::f32(std::string_view key) const {
  SHELL_LOOKUP(value, key);
  if (!value.is_number()) return std::unexpected(fail(key, "invalid type: " + describe_value(value) + ", expected f32"));
  // Integers are accepted and rounded to the nearest float; even the largest uint64 stays finite.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  // From 2^128 - 2^103 on, the nearest float is infinity: a gain of infinity is no number to play at.
  double number = value.get<double>();
  // E.g. 3.5e38 fails with "invalid value"; 3.4e38 passes. NaN and infinity are checked too,
  // although JSON text cannot carry them.
  if (!std::isfinite(number) || std::abs(number) >= 0x1.ffffffp127)
    return std::unexpected(fail(key, "invalid value: " + describe_value(value) + ", expected f32"));
  return static_cast<float>(number);
}

std::expected<double, std::string> Args::f64(std::string_view key) const {
  SHELL_LOOKUP(value, key);
  if (!value.is_number()) return std::unexpected(fail(key, "invalid type: " + describe_value(value) + ", expected f64"));
  // Integers beyond 2^53 lose precision here instead of failing.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

std::expected<std::uint32_t, std::string> Args::u32(std::string_view key) const {
  SHELL_LOOKUP(value, key);
  bool integer = value.is_number_integer();  // true for unsigned too
  // A float such as 1.0 is a type error ("floating point 1.0, expected u32"), not a value error.
  if (!integer) return std::unexpected(fail(key, "invalid type: " + describe_value(value) + ", expected u32"));
  bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                             : value.get<std::int64_t>() >= 0 &&
                                                   value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  // E.g. -1 and 4294967296 both fail with "invalid value: integer N, expected u32".
  if (!in_range) return std::unexpected(fail(key, "invalid value: " + describe_value(value) + ", expected u32"));
  // Reading as int64 is exact for any value that passed the range check, signed or unsigned.
  return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

#undef SHELL_LOOKUP

}  // namespace shell
