/*
 * Tests the mapping from key code names to X keycodes and the parsing of accelerator strings such
 * as "Ctrl+Shift+KeyA". Lookup by name comes first. Parsing builds on it: a parsed accelerator
 * holds a modifier bitmask, the key code name, the keycode that lookup gives for that name, and a
 * text() form. Failed parses carry an error text that quotes the input and gives the reason.
 */
#include "plugins/accelerator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace shell::plugins {
namespace {

// X keycodes of a US "pc105" evdev keyboard, as `xkbcomp :0 -` lists them.
TEST(KeyCodes, NamesMapToTheirPhysicalKeys) {
  // Each pair is a name and the keycode it must map to. The table covers letters, digits, function
  // keys beyond F12, the numpad, arrows, punctuation, editing keys and IntlBackslash.
  const std::pair<const char*, int> cases[] = {
      {"KeyA", 38},     {"KeyQ", 24},      {"KeyZ", 52},        {"KeyM", 58},       {"Digit1", 10},
      {"Digit0", 19},   {"F1", 67},        {"F10", 76},         {"F11", 95},        {"F12", 96},
      {"F13", 191},     {"F24", 202},      {"Numpad0", 90},     {"Numpad1", 87},    {"Numpad9", 81},
      {"NumpadEnter", 104}, {"NumpadAdd", 86}, {"NumpadDecimal", 91}, {"NumpadDivide", 106},
      {"NumpadMultiply", 63}, {"NumpadSubtract", 82}, {"Space", 65}, {"Escape", 9}, {"Enter", 36},
      {"Tab", 23},      {"ArrowUp", 111},  {"ArrowDown", 116},  {"ArrowLeft", 113}, {"ArrowRight", 114},
      {"Minus", 20},    {"Equal", 21},     {"BracketLeft", 34}, {"Semicolon", 47},  {"Quote", 48},
      {"Backquote", 49}, {"Backslash", 51}, {"Comma", 59},      {"Period", 60},     {"Slash", 61},
      {"Home", 110},    {"Delete", 119},   {"PageDown", 117},   {"Backspace", 22},  {"IntlBackslash", 94},
  };
  for (const auto& [name, keycode] : cases) {
    const auto found = x_keycode_for_code(name);
    // ASSERT stops the loop at the first unknown name, so the dereference below never reads an
    // empty result.
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(*found, keycode) << name;
  }
}

// Names are generated, not listed: 26 letters, 10 digits, 10 numpad digits and F1 to F24. A
// keycode repeated for two names makes set::insert return false in its second member.
TEST(KeyCodes, EveryLetterDigitAndFunctionKeyIsKnownAndDistinct) {
  std::set<int> seen;
  std::vector<std::string> names;
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Digit") + c);
  // Numpad digits are in the same set as the top-row digits, so Numpad1 and Digit1 must not share
  // a keycode.
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Numpad") + c);
  for (int f = 1; f <= 24; ++f) names.push_back("F" + std::to_string(f));
  for (const auto& name : names) {
    const auto found = x_keycode_for_code(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_TRUE(seen.insert(*found).second) << name << " shares its keycode";
  }
}

// Modifier and lock keys have no keycode here. The lookup is case-sensitive ("keya", "a"), rejects
// out-of-range numbers (F0, F25, Numpad10) and rejects a bare prefix ("Key") and the empty string.
TEST(KeyCodes, ModifiersLocksAndUnknownNamesHaveNone) {
  for (const char* name : {"ControlLeft", "ShiftRight", "AltLeft", "MetaLeft", "CapsLock", "NumLock", "keya",
                           "A", "a", "F25", "F0", "Numpad10", "Key", ""}) {
    EXPECT_FALSE(x_keycode_for_code(name).has_value()) << name;
  }
}

TEST(ParseAccelerator, ReadsModifiersAndKey) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* code;
  };
  // Every input is written in the order Ctrl, Alt, Shift, Super, so text() can be expected to
  // reproduce it exactly.
  const Case cases[] = {
      {"F5", 0, "F5"},
      {"Numpad1", 0, "Numpad1"},
      {"Ctrl+Shift+Space", MODIFIER_CTRL | MODIFIER_SHIFT, "Space"},
      {"Ctrl+Shift+KeyA", MODIFIER_CTRL | MODIFIER_SHIFT, "KeyA"},
      {"Alt+F4", MODIFIER_ALT, "F4"},
      {"Super+KeyA", MODIFIER_SUPER, "KeyA"},
      {"Ctrl+Alt+Shift+Super+Digit9", MODIFIER_CTRL | MODIFIER_ALT | MODIFIER_SHIFT | MODIFIER_SUPER, "Digit9"},
      {"Shift+Escape", MODIFIER_SHIFT, "Escape"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.text);
    // gtest streams the message only when the assertion fails, so error() is read only on a failed
    // parse.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->code, c.code) << c.text;
    // For "Ctrl+Shift+KeyA" this expects keycode 38, the value the lookup table gives KeyA.
    EXPECT_EQ(parsed->x_keycode, *x_keycode_for_code(c.code)) << c.text;
    EXPECT_EQ(parsed->text(), c.text);
  }
}

TEST(ParseAccelerator, RefusesWithTheReason) {
  // Each expected text is matched as a substring. The last two cases check only a fragment of
  // their message.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid accelerator ``: it is empty"},
      {"Ctrl+", "invalid accelerator `Ctrl+`: it has an empty part"},
      {"+KeyA", "invalid accelerator `+KeyA`: it has an empty part"},
      {"Ctrl++KeyA", "invalid accelerator `Ctrl++KeyA`: it has an empty part"},
      {"Ctrl+Shift", "invalid accelerator `Ctrl+Shift`: it names no key after its modifiers"},
      {"Ctrl+A", "invalid accelerator `Ctrl+A`: unknown key code `A`"},
      {"Ctrl+keya", "invalid accelerator `Ctrl+keya`: unknown key code `keya`"},
      {"Ctrl+ControlLeft", "invalid accelerator `Ctrl+ControlLeft`: unknown key code `ControlLeft`"},
      {"Control+KeyA", "invalid accelerator `Control+KeyA`: unknown modifier `Control` (the modifiers are Ctrl, Alt, "
                       "Shift and Super)"},
      {"ctrl+KeyA", "invalid accelerator `ctrl+KeyA`: unknown modifier `ctrl`"},
      {"Shift+Ctrl+KeyA", "invalid accelerator `Shift+Ctrl+KeyA`: the modifiers must come once each, in the order "
                          "Ctrl, Alt, Shift, Super"},
      {"Ctrl+Ctrl+KeyA", "the modifiers must come once each"},
      {"KeyA+Ctrl", "unknown modifier `KeyA`"},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().find(expected), std::string::npos) << text << " gave: " << parsed.error();
  }
}

}  // namespace
}  // namespace shell::plugins
