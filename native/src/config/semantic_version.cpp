/*
 * Parses, prints and orders semantic versions. The parser peels the text from the right: build
 * metadata after the first "+", then a pre-release after the first "-" of what remains, then
 * exactly three dotted numbers, so a "-" inside build metadata never starts a pre-release.
 * compare_precedence ignores build metadata and compares the numbers, then whether there is a
 * pre-release, then the identifiers one by one.
 */
#include "config/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace tamberlync::config {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

// Keeps empty pieces: "a..b" gives "a", "", "b", and "" gives one empty piece, which the non-empty
// checks in the parser then reject.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Puts "." between parts, e.g. {"rc", "1"} gives "rc.1".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ".") + part;
  return out;
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid version \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view rest = text;
  SemanticVersion version;

  // Example: "1.2.3-rc.1+build-7" leaves build {"build-7"} and rest "1.2.3-rc.1", which then
  // splits into pre-release {"rc", "1"} and "1.2.3".
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return invalid("build metadata must be dot-separated letters, digits and -");
      version.build.emplace_back(part);
    }
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return invalid("pre-release must be dot-separated letters, digits and -");
      // "01" is refused, but "0" and "0a" pass, since only all-digit parts count as numbers.
      if (is_digits(part) && has_leading_zero(part)) return invalid("numeric pre-release part with a leading zero");
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = split(rest, '.');
  if (numbers.size() != 3) return invalid("expected major.minor.patch");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view digits = numbers[i];
    if (!is_digits(digits)) return invalid("major, minor and patch must be numbers");
    if (has_leading_zero(digits)) return invalid("a number with a leading zero");
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *fields[i]);
    // from_chars reports result_out_of_range above 2^64 - 1, e.g. for 18446744073709551616.
    if (error != std::errc() || end != digits.data() + digits.size()) return invalid("a number too large");
  }
  return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // When either side lacks a pre-release the bool comparison decides: empty (true) ranks above
  // non-empty (false), so 1.0.0 is above 1.0.0-rc, and two empty lists are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_number = is_digits(x);
    const bool y_number = is_digits(y);
    if (x_number && y_number) {
      // Without leading zeros a longer number is a larger one.
      if (auto order = x.size() <=> y.size(); order != 0) return order;
      if (auto order = x <=> y; order != 0) return order;
    } else if (x_number != y_number) {
      return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto order = x <=> y; order != 0) {
      return order;
    }
  }
  // All shared identifiers are equal: the longer list ranks higher, so 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tamberlync::config
