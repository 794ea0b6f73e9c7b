#pragma once

#include <string_view>

namespace tamberlync::online {

// Build settings (CMake cache variables of the same names).
// Start of every result-page address; its path ends in "/sounds/".
extern const std::string_view SEARCH_BASE;
// Base of the clip file store; its path ends in "/sounds", without a trailing slash.
extern const std::string_view FILE_STORE_BASE;

}  // namespace tamberlync::online
