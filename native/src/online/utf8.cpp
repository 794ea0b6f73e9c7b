/*
 * Checks byte strings against strict UTF-8, where overlong forms, surrogates and anything past
 * U+10FFFF count as invalid. utf8_sequence_length judges one sequence at a time, and every other
 * function is a loop over it. is_valid_utf8 and replace_invalid_utf8_bytes first skip ASCII runs
 * quickly; lossy_utf8 steps byte by byte.
 */
#include "online/utf8.h"

#include <cstdint>
#include <cstring>

namespace tamberlync::online {

// Answers 0 for an invalid or truncated sequence. pos must be below text.size(). Example: bytes C3
// A9 give 2.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const std::uint8_t b0 = at(0);
  if (b0 < 0x80) return 1;
  const auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  // C0 and C1 are rejected as leads because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const std::uint8_t b1 = at(1);
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const std::uint8_t b1 = at(1);
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (nothing past U+10FFFF).
    const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

namespace {

// Skips a run of ASCII bytes eight at a time; bodies are mostly ASCII.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    // memcpy reads the eight bytes without any alignment requirement.
    std::memcpy(&word, text.data() + pos, 8);
    // A set top bit in any byte ends the fast path; the byte loop below then stops at that exact
    // byte.
    if (word & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<std::uint8_t>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    pos = skip_ascii(text, pos);
    if (pos == text.size()) return true;
    const std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
}

void replace_invalid_utf8_bytes(std::string& text) {
  std::size_t pos = 0;
  for (;;) {
    pos = skip_ascii(text, pos);
    if (pos == text.size()) return;
    const std::size_t n = utf8_sequence_length(text, pos);
    // Only the first byte of a bad sequence is replaced, and scanning resumes at the next byte.
    // The string's length never changes.
    if (n == 0) {
      text[pos] = '?';
      ++pos;
    } else {
      pos += n;
    }
  }
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0) {
      // Each invalid byte becomes these three bytes, so the output can grow past text.size().
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

}  // namespace tamberlync::online
