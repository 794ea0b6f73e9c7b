#pragma once

#include <expected>
#include <string>
#include <vector>

#include "audio/engine.h"
#include "config/app_context.h"
#include "shell/app.h"

namespace tamberlync::app {

// The sending end of the engine channel, registered as managed state by the setup hook. The engine
// commands send through it from the main thread.
struct EngineHandle {
  audio::EngineSender sender;
};

// Assembles the shell, builds the context on a start-up thread, runs the event loop; ends the
// process when the loop ends (with its exit code) or at a fatal stop. Never returns.
[[noreturn]] void run_app();

// The shell's view of the compiled-in context: windows, pages, icon and the resolved permission
// tables. Ends the process if the permission configuration does not resolve.
shell::Context shell_context(config::AppContext context);

// The grant of shell commands to the program's pages.
shell::Capability page_capability();

// The setup hook: the engine channel, the audio thread, EngineHandle and the tray icon.
std::expected<void, std::string> setup_app(shell::AppHandle& app);

// Tray handlers and the window rule.
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(shell::AppHandle& app, const std::string& id);
void show_main_window(shell::AppHandle& app);
void hide_main_on_close(shell::Window& window, shell::WindowEvent& event);

// The shell plugins in the order they are registered: global shortcuts, dialogs, URL opener,
// updater (offering versions newer than the program's own), process control, then drag regions.
std::vector<shell::Plugin> shell_plugins();

// The command hook: the program's thirteen commands.
bool dispatch_command(shell::Invoke& invoke);

// The device lists list_devices answers, read from a device layer.
// The event that brings them to the pages whenever the sound server's endpoints or defaults change.
inline constexpr std::string_view kDevicesChanged = "devices-changed";
nlohmann::json device_lists(audio::DeviceHost& host);

}  // namespace tamberlync::app
