#pragma once

#include <expected>
#include <filesystem>
#include "shell/text.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.h"

namespace shell {

struct Core;
struct WindowRecord;
class AppHandle;

// One window of the application. A light handle: it stays valid after the window is gone, and its
// operations then fail with "window not found". Main thread only.
class Window {
 public:
  Window(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  // The application the window belongs to.
  AppHandle app() const;
  std::expected<void, std::string> show();
  std::expected<void, std::string> hide();
  std::expected<void, std::string> unminimize();
  // Minimises the window to the task bar.
  std::expected<void, std::string> minimize();
  std::expected<void, std::string> set_focus();
  // Shows the window without giving it the keyboard focus.
  std::expected<void, std::string> show_without_activating();
  std::expected<bool, std::string> is_visible() const;
  std::expected<void, std::string> start_dragging();
  std::expected<void, std::string> toggle_maximize();
  // Evaluates a script in the window's page.
  std::expected<void, std::string> eval(const std::string& script);

 private:
  std::expected<WindowRecord*, std::string> record() const;
  std::shared_ptr<Core> core_;
  std::string label_;
};

// What happens to a window, as the window-event hooks see it.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused } kind;
  // CloseRequested only: set by a hook to keep the window open.
  bool prevent_close = false;
};

// A mouse event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class ButtonState { Up, Down } state = ButtonState::Up;
  int x = 0;
  int y = 0;
};

class AppHandle;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::string tooltip;
  std::optional<Icon> icon;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(AppHandle&, const std::string& id)> on_menu_event;
  std::function<void(AppHandle&, const TrayIconEvent&)> on_icon_event;
};

// The application as every part of the program reaches it. Copyable and usable from any thread for
// `emit`, `exit`, `manage`, `state` and `spawn`; window and tray operations belong to the main thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Sends an event to every page of every window. From any thread; delivered on the main thread.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  // Sends an event to the page of one window.
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) const;

  // Asks the event loop to end; run() then returns `code`.
  void exit(int code) const;

  std::optional<Window> get_window(std::string_view label) const;

  // Managed state: one value per type, registered once, alive until the process ends.
  template <class T>
  bool manage(T value) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(state_erased(typeid(T)));
  }
  // The state of type T for a command's parameter `field`, or the bridge's text for state that was
  // never managed.
  template <class T>
  std::expected<T*, std::string> state(std::string_view field, std::string_view command) const {
    if (T* value = try_state<T>()) return value;
    return std::unexpected(shell::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field, command));
  }

  // Runs `task` on the task pool (started on first use). Tasks never block the main thread.
  void spawn(std::function<void()> task) const;
  // Runs `work` on the main thread (at once when already there).
  void run_on_main(std::function<void()> work) const;

  // The per-user data folder: $XDG_DATA_HOME or ~/.local/share, joined with the identifier.
  std::expected<std::filesystem::path, std::string> data_dir() const;

  // Puts the tray icon up. Main thread.
  std::expected<void, std::string> add_tray(TrayOptions options) const;
  // Whether the tray icon is up and a tray host shows it. Main thread.
  bool tray_shown() const;

  const Context& context() const;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* state_erased(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

// The per-user data folder for an identifier, from the given environment values.
std::expected<std::filesystem::path, std::string> data_dir_for(std::string_view identifier, const char* xdg_data_home,
                                                               const char* home);

}  // namespace shell
