#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlync::audio::pulse {

// One key=value of a module's argument text (or of a property list inside it): the value with its
// quotes and escapes taken off, and the pair's text as it was written.
struct Argument {
  std::string key;
  std::string value;
  std::string text;
};

// Splits an argument text the way the sound servers read it: pairs apart at white space, a value
// in single or double quotes may hold white space, a backslash keeps the next character as it is.
// A word without "=" is an error.
std::expected<std::vector<Argument>, std::string> parse_arguments(std::string_view text);

// The value of `key` in an argument text, or nothing.
std::optional<std::string> argument_value(std::string_view text, std::string_view key);

// The argument text with device.description set to `description` in the property list under
// `properties_key` (sink_properties, source_properties), which is added when it is missing. Every
// other pair keeps its text.
std::expected<std::string, std::string> with_description(std::string_view text, std::string_view properties_key,
                                                          std::string_view description);

}  // namespace tamberlync::audio::pulse
