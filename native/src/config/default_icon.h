#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamberlync::config {

// An image as windows and the tray take it: 8-bit red, green, blue, alpha per pixel, rows top to
// bottom, each row directly after the previous one.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// One square picture of the application icon, stored as PNG.
struct IconPng {
  int size;  // width and height in pixels
  std::span<const std::uint8_t> png;
};

// The icon size used when the desktop does not name one.
inline constexpr int fallback_icon_size = 32;
// Larger sizes are refused rather than decoded into hundreds of megabytes.
inline constexpr int largest_icon_size = 4096;

// The icon size the desktop asks for (the window manager's WM_ICON_SIZE), or 0 when there is no
// display or it names none.
int desktop_icon_size();

// Decodes the icon at `size` x `size` pixels (the fallback size when `size` is zero or less): the
// smallest picture at least that large, else the largest, scaled when it does not fit exactly.
// Pictures without an alpha channel come out opaque; a picture's own transparency is kept.
// Any failure answers nothing, without a message.
std::optional<RgbaImage> decode_icon(std::span<const IconPng> pictures, int size);

// The application icon compiled into the program (16, 24, 32, 48, 64 and 256 px).
std::span<const IconPng> embedded_window_icons();

// The default window icon at `size`: decode_icon over the compiled-in pictures.
std::optional<RgbaImage> load_default_window_icon(int size);

}  // namespace tamberlync::config
