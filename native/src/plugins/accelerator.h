#pragma once

// Accelerator text of global shortcuts: zero or more of the modifiers "Ctrl", "Alt", "Shift",
// "Super" in that order, then one physical key code name as a page's KeyboardEvent.code gives it
// ("KeyA", "Digit1", "F5", "Numpad1", "Space"), joined with "+".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell::plugins {

enum Modifier : std::uint8_t {
  MODIFIER_CTRL = 1 << 0,
  MODIFIER_ALT = 1 << 1,
  MODIFIER_SHIFT = 1 << 2,
  MODIFIER_SUPER = 1 << 3,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string code;            // the key code name, e.g. "KeyA"
  std::uint8_t x_keycode = 0;  // the key's physical position as an X keycode

  // The canonical text, e.g. "Ctrl+Shift+KeyA".
  std::string text() const;
};

// The X keycode of a key code name: the Linux input event code of that physical key plus 8, which
// is what X servers using evdev key codes (Xorg, Xvfb, XWayland) report whatever the layout.
// Nothing for a name we do not know, and for the modifier and lock keys themselves.
std::optional<std::uint8_t> x_keycode_for_code(std::string_view code);

// Parses accelerator text. Errors read "invalid accelerator `TEXT`: DETAIL".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace shell::plugins
