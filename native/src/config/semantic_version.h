#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlync::config {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build
// metadata after "+", each a list of dot-separated identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  std::string to_string() const;
};

// Parses the strict form: numbers without leading zeros, identifiers of ASCII letters, digits and
// "-", none empty, numeric pre-release identifiers without leading zeros. The error names the text.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence: the numbers, then a version with a pre-release before the same one without;
// pre-release identifiers compare numerically when both are numbers, numbers before text, else
// bytewise; a shorter list of equal identifiers comes first. Build metadata does not count.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace tamberlync::config
