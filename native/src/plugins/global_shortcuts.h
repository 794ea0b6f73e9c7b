#pragma once

// System-wide keyboard shortcuts: passive key grabs on the X root window, so a shortcut fires
// whichever window has the focus, and that window does not receive the key.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "plugins/dispatcher.h"

namespace shell::plugins {

enum class ShortcutState { Pressed, Released };

// "Pressed" or "Released".
std::string_view state_name(ShortcutState state);

struct ShortcutEvent {
  std::string shortcut;  // the accelerator as registered, in canonical form
  ShortcutState state;
};

using ShortcutHandler = std::function<void(const ShortcutEvent&)>;

class GlobalShortcuts {
 public:
  // Handlers run through `dispatch`. `display_name` empty: the DISPLAY of the environment. The X
  // connection is made by the first registration, so a session without X fails there, with a text.
  explicit GlobalShortcuts(Dispatcher dispatch, std::string display_name = {});
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the accelerator's key with its modifiers, whatever the state of NumLock and CapsLock.
  // Fails, leaving every other registration as it was, when the text does not parse, when this
  // object already holds the combination, or when another X client holds it.
  std::expected<void, std::string> register_shortcut(std::string_view accelerator, ShortcutHandler handler);

  // Releases every grab made here.
  std::expected<void, std::string> unregister_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::plugins
