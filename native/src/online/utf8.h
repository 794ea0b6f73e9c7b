#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlync::online {

// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the byte there
// does not start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, or a
// sequence cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Replaces every byte that is not part of a well-formed sequence with "?", in place; the length
// does not change.
void replace_invalid_utf8_bytes(std::string& text);

// The text with every byte that is not part of a well-formed sequence shown as U+FFFD; for
// file names and messages that must travel as JSON strings.
std::string lossy_utf8(std::string_view text);

}  // namespace tamberlync::online
