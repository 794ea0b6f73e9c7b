#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// Reads one command's named arguments, one key at a time, worded as the bridge reports them:
//   invalid args `KEY` for command `COMMAND`: DETAIL
// where DETAIL is "command COMMAND missing required key KEY" for an absent key (or arguments that
// are not an object), "invalid type: RECEIVED, expected WANTED" for a value of the wrong kind and
// "invalid value: RECEIVED, expected WANTED" for a number out of range. Extra keys are ignored.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> string(std::string_view key) const;   // "a string"
  std::expected<std::string, std::string> path(std::string_view key) const;     // a string without NUL bytes
  std::expected<bool, std::string> boolean(std::string_view key) const;         // "a boolean"
  std::expected<float, std::string> f32(std::string_view key) const;            // any number whose nearest float is finite
  std::expected<double, std::string> f64(std::string_view key) const;           // any number
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;    // 0 ..= 4294967295

 private:
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;
  std::string fail(std::string_view key, std::string_view detail) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

// How a received value is named inside a type or value error: `string "x"`, `integer -1`,
// `floating point 1.5`, `boolean true`, `null`, `map`, `sequence`.
std::string describe_value(const nlohmann::json& value);

}  // namespace shell
