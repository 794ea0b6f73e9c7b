#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/app_handle.h"

namespace shell {

// The tray icon as a StatusNotifierItem on the session bus, with its menu exported over
// com.canonical.dbusmenu. It registers with org.kde.StatusNotifierWatcher whenever a watcher
// appears, so a panel that starts (or restarts) later still shows it. The host's Activate (a left
// click) is reported as a left-button release, SecondaryActivate as a middle click and ContextMenu
// as a right click; the host opens the menu itself.
class Tray {
 public:
  static std::expected<std::unique_ptr<Tray>, std::string> create(AppHandle app, TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether a tray host (a panel that shows such icons) is known to be there: the session's
  // watcher runs and reports one. Without it the icon is on the bus but nobody sees it.
  bool host_present() const;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace shell
