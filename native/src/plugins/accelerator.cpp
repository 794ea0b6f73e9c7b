/*
 * Turns accelerator text into an Accelerator holding modifier bits, the key code name and an X
 * keycode, and turns an Accelerator back into text. Key names are looked up by binary search in a
 * table of names and Linux input event codes that is sorted by name at compile time. The order of
 * MODIFIERS governs both sides: parse_accelerator() rejects modifiers given out of that order, and
 * text() writes them in that order. A parsed accelerator's text() therefore reproduces its input
 * exactly.
 */
#include "plugins/accelerator.h"

#include <algorithm>
#include <array>
#include <utility>

namespace shell::plugins {
namespace {

struct KeyCodeName {
  std::string_view name;
  std::uint16_t evdev;  // linux/input-event-codes.h
};

// Sorted by name for binary search.
constexpr auto KEY_CODES = [] {
  std::array<KeyCodeName, 113> table{{
      {"ArrowDown", 108},     {"ArrowLeft", 105},     {"ArrowRight", 106},    {"ArrowUp", 103},
      {"Backquote", 41},      {"Backslash", 43},      {"Backspace", 14},      {"BracketLeft", 26},
      {"BracketRight", 27},   {"Comma", 51},          {"ContextMenu", 127},   {"Delete", 111},
      {"Digit0", 11},         {"Digit1", 2},          {"Digit2", 3},          {"Digit3", 4},
      {"Digit4", 5},          {"Digit5", 6},          {"Digit6", 7},          {"Digit7", 8},
      {"Digit8", 9},          {"Digit9", 10},         {"End", 107},           {"Enter", 28},
      {"Equal", 13},          {"Escape", 1},          {"F1", 59},             {"F10", 68},
      {"F11", 87},            {"F12", 88},            {"F13", 183},           {"F14", 184},
      {"F15", 185},           {"F16", 186},           {"F17", 187},           {"F18", 188},
      {"F19", 189},           {"F2", 60},             {"F20", 190},           {"F21", 191},
      {"F22", 192},           {"F23", 193},           {"F24", 194},           {"F3", 61},
      {"F4", 62},             {"F5", 63},             {"F6", 64},             {"F7", 65},
      {"F8", 66},             {"F9", 67},             {"Home", 102},          {"Insert", 110},
      {"IntlBackslash", 86},  {"IntlRo", 89},         {"IntlYen", 124},       {"KeyA", 30},
      {"KeyB", 48},           {"KeyC", 46},           {"KeyD", 32},           {"KeyE", 18},
      {"KeyF", 33},           {"KeyG", 34},           {"KeyH", 35},           {"KeyI", 23},
      {"KeyJ", 36},           {"KeyK", 37},           {"KeyL", 38},           {"KeyM", 50},
      {"KeyN", 49},           {"KeyO", 24},           {"KeyP", 25},           {"KeyQ", 16},
      {"KeyR", 19},           {"KeyS", 31},           {"KeyT", 20},           {"KeyU", 22},
      {"KeyV", 47},           {"KeyW", 17},           {"KeyX", 45},           {"KeyY", 21},
      {"KeyZ", 44},           {"Minus", 12},          {"Numpad0", 82},        {"Numpad1", 79},
      {"Numpad2", 80},        {"Numpad3", 81},        {"Numpad4", 75},        {"Numpad5", 76},
      {"Numpad6", 77},        {"Numpad7", 71},        {"Numpad8", 72},        {"Numpad9", 73},
      {"NumpadAdd", 78},      {"NumpadComma", 121},   {"NumpadDecimal", 83},  {"NumpadDivide", 98},
      {"NumpadEnter", 96},    {"NumpadEqual", 117},   {"NumpadMultiply", 55}, {"NumpadParenLeft", 179},
      {"NumpadParenRight", 180}, {"NumpadSubtract", 74}, {"PageDown", 109},   {"PageUp", 104},
      {"Pause", 119},         {"Period", 52},         {"PrintScreen", 99},    {"Quote", 40},
      {"ScrollLock", 70},     {"Semicolon", 39},      {"Slash", 53},          {"Space", 57},
      {"Tab", 15},
  }};
  // Sorting during constant evaluation keeps the lower_bound lookup correct even if an entry is
  // added out of alphabetical order.
  std::ranges::sort(table, {}, &KeyCodeName::name);
  return table;
}();

// The position of each entry is its rank: text() writes modifiers in this order, and
// parse_accelerator() compares indices into this array to enforce it.
constexpr std::array<std::pair<std::string_view, Modifier>, 4> MODIFIERS{{
    {"Ctrl", MODIFIER_CTRL},
    {"Alt", MODIFIER_ALT},
    {"Shift", MODIFIER_SHIFT},
    {"Super", MODIFIER_SUPER},
}};

std::string invalid(std::string_view text, std::string_view detail) {
  return "invalid accelerator `" + std::string(text) + "`: " + std::string(detail);
}

}  // namespace

std::optional<std::uint8_t> x_keycode_for_code(std::string_view code) {
  // lower_bound gives the first name not less than `code`, so a miss can still land on a real
  // entry; the name check below rejects it.
  const auto found = std::ranges::lower_bound(KEY_CODES, code, {}, &KeyCodeName::name);
  if (found == KEY_CODES.end() || found->name != code) return std::nullopt;
  // For example, "KeyA" is stored as 30 and gives 38. The largest stored code is 194 (F24), so the
  // result, at most 202, fits in a byte.
  return static_cast<std::uint8_t>(found->evdev + 8);
}

std::string Accelerator::text() const {
  std::string out;
  // For Ctrl and Shift with code "KeyA", this builds "Ctrl+Shift+", and the return adds "KeyA".
  for (const auto& [name, bit] : MODIFIERS) {
    if (modifiers & bit) {
      out += name;
      out += '+';
    }
  }
  return out + code;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid(text, "it is empty"));
  Accelerator accelerator;
  std::size_t next_modifier = 0;  // modifiers must come in the fixed order, each at most once
  std::string_view rest = text;
  // Each pass takes the text up to the next '+'. Only the final part, the one with no '+' after
  // it, may be a key name.
  while (true) {
    const auto plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    // This catches "Ctrl++KeyA" and a leading "+". It also catches a trailing one: after "Ctrl+"
    // is consumed, `rest` is empty and so is its only part.
    if (part.empty()) return std::unexpected(invalid(text, "it has an empty part"));
    if (plus == std::string_view::npos) {
      const auto keycode = x_keycode_for_code(part);
      if (!keycode) {
        // "Ctrl+Shift" fails only because no key follows, so that case gets its own message rather
        // than "unknown key code".
        const bool is_modifier = std::ranges::any_of(MODIFIERS, [&](auto& m) { return m.first == part; });
        return std::unexpected(invalid(text, is_modifier ? "it names no key after its modifiers"
                                                         : "unknown key code `" + std::string(part) + "`"));
      }
      accelerator.code = std::string(part);
      accelerator.x_keycode = *keycode;
      return accelerator;
    }
    // Every part before a '+' must be a modifier. A key name there, as in "KeyA+Ctrl", is reported
    // as an unknown modifier.
    const auto modifier = std::ranges::find(MODIFIERS, part, &std::pair<std::string_view, Modifier>::first);
    if (modifier == MODIFIERS.end()) {
      return std::unexpected(invalid(text, "unknown modifier `" + std::string(part) +
                                               "` (the modifiers are Ctrl, Alt, Shift and Super)"));
    }
    const auto index = static_cast<std::size_t>(modifier - MODIFIERS.begin());
    // For "Shift+Ctrl+KeyA", Shift (index 2) sets next_modifier to 3, then Ctrl (index 0) fails
    // here. "Ctrl+Ctrl" fails the same way, with 0 < 1.
    if (index < next_modifier) {
      return std::unexpected(invalid(text, "the modifiers must come once each, in the order Ctrl, Alt, Shift, Super"));
    }
    next_modifier = index + 1;
    accelerator.modifiers |= modifier->second;
    rest.remove_prefix(plus + 1);
  }
}

}  // namespace shell::plugins
