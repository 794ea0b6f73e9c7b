/*
 * Reads and rewrites module argument texts. parse_arguments splits a text into pairs keeping key,
 * unquoted value and original text; argument_value looks one key up; with_description rebuilds a
 * text with device.description set inside a property-list argument. A property list is itself an
 * argument text, so the same parser runs on the outer text and again on that value. The rewritten
 * list is wrapped by quoted in whichever quote kind it lacks.
 */
#include "audio/pulse/module_arguments.h"

#include <cctype>

namespace tamberlync::audio::pulse {
namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// `value` in quotes both servers read back as it is: quotes of the kind it does not hold.
std::expected<std::string, std::string> quoted(std::string_view value) {
  // For example, device.description="Cable" holds no single quote, so it is wrapped in single
  // quotes.
  if (value.find('\'') == std::string_view::npos) return "'" + std::string(value) + "'";
  if (value.find('"') == std::string_view::npos) return "\"" + std::string(value) + "\"";
  return std::unexpected("a value holding both kinds of quotes cannot be written back: " + std::string(value));
}

}  // namespace

std::expected<std::vector<Argument>, std::string> parse_arguments(std::string_view text) {
  std::vector<Argument> out;
  size_t at = 0;
  while (true) {
    while (at < text.size() && is_space(text[at])) ++at;
    // Empty or all-space text gives an empty list.
    if (at == text.size()) return out;
    size_t start = at;
    Argument argument;
    while (at < text.size() && text[at] != '=' && !is_space(text[at])) argument.key += text[at++];
    // "foo bar=1" fails at "foo", and "=1" fails for its empty key.
    if (at == text.size() || text[at] != '=' || argument.key.empty()) {
      return std::unexpected("not a key=value pair: " + std::string(text.substr(start, at - start)));
    }
    ++at;
    char quote = 0;
    // A quote opens a value only right after "="; later in an unquoted value it is kept as a plain
    // character.
    if (at < text.size() && (text[at] == '\'' || text[at] == '"')) quote = text[at++];
    while (at < text.size()) {
      char c = text[at];
      if (quote ? c == quote : is_space(c)) break;
      // A backslash as the last character is kept as itself.
      if (c == '\\' && at + 1 < text.size()) c = text[++at];
      argument.value += c;
      ++at;
    }
    if (quote) {
      if (at == text.size()) return std::unexpected("unclosed quote in: " + std::string(text.substr(start)));
      ++at;
    }
    // text keeps quotes and escapes as written: a='x y' gives value "x y" and text "a='x y'".
    argument.text = std::string(text.substr(start, at - start));
    out.push_back(std::move(argument));
  }
}

std::optional<std::string> argument_value(std::string_view text, std::string_view key) {
  auto arguments = parse_arguments(text);
  // Unparseable text is answered like a missing key; with duplicate keys the first wins.
  if (!arguments) return std::nullopt;
  for (const auto& a : *arguments) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> with_description(std::string_view text, std::string_view properties_key,
                                                          std::string_view description) {
  auto arguments = parse_arguments(text);
  if (!arguments) return std::unexpected(arguments.error());
  std::string escaped;
  for (char c : description) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string new_description = "device.description=\"" + escaped + "\"";

  std::string out;
  bool placed = false;
  for (const auto& a : *arguments) {
    std::string pair = a.text;
    if (a.key == properties_key) {
      auto properties = parse_arguments(a.value);
      if (!properties) return std::unexpected(properties.error());
      std::string list;
      for (const auto& p : *properties) {
        // Every other property keeps its written text, followed by a space, so the new description
        // comes last.
        if (p.key != "device.description") list += p.text + " ";
      }
      // "sink_name=x sink_properties=device.foo=1" with "Cable" becomes "sink_name=x
      // sink_properties='device.foo=1 device.description="Cable"'".
      auto value = quoted(list + new_description);
      if (!value) return std::unexpected(value.error());
      pair = a.key + "=" + *value;
      placed = true;
    }
    out += (out.empty() ? "" : " ") + pair;
  }
  // A missing property list is appended after all other pairs.
  if (!placed) {
    auto value = quoted(new_description);
    if (!value) return std::unexpected(value.error());
    out += (out.empty() ? "" : " ") + std::string(properties_key) + "=" + *value;
  }
  return out;
}

}  // namespace tamberlync::audio::pulse
