// The setup hook, the tray's handlers and the main window's close rule: together they make the
// program a background tool that the main window's close button hides and the tray brings back.
// On a desktop that shows no tray icons the close button minimises the window instead, so the task
// bar still brings it back.

#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/page_events.h"
#include "audio/device_watch.h"
#include "fatal.h"

namespace tamberlync::app {
namespace {

// The engine's events go to every page of both windows.
class PageEvents final : public audio::EventSink {
 public:
  explicit PageEvents(shell::AppHandle app) : app_(std::move(app)) {}
  void emit(const audio::EngineEvent& event) override {
    auto [name, payload] = page_event(event);
    app_.emit(name, payload);
  }

 private:
  shell::AppHandle app_;
};

// Endpoints coming and going, as the sound server tells of them: the pages get the device lists
// as list_devices answers them, read on the watch's thread, never on the windows' own.
struct DeviceEvents {
  std::shared_ptr<audio::DeviceWatch> watch;
};

}  // namespace

std::expected<void, std::string> setup_app(shell::AppHandle& app) {
  shell::AppHandle events = app;
  auto [sender, receiver] = audio::EngineChannel::make();
  try {
    // Detached and never told to stop: it ends when the last sender is gone, or with the process.
    std::thread(
        [commands = std::move(receiver), sink = std::make_shared<PageEvents>(events)]() mutable {
          audio::audio_thread(std::move(commands), std::move(sink));
        })
        .detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  app.manage(EngineHandle{std::move(sender)});
  app.manage(DeviceEvents{audio::watch_devices([events] {
    auto host = audio::make_device_host();
    events.emit(kDevicesChanged, device_lists(*host));
  })});

  shell::TrayOptions tray;
  tray.tooltip = "tamberlync";
  tray.icon = app.context().default_window_icon;
  tray.menu = {{"open", "open", true}, {"exit", "exit", true}};
  tray.menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  return app.add_tray(std::move(tray));
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
    show_main_window(app);
}

void on_tray_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "open") show_main_window(app);
  else if (id == "exit") app.exit(0);
}

void show_main_window(shell::AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return;
  // Each step is tried even when the one before failed.
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void hide_main_on_close(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  event.prevent_close = true;
  if (window.app().tray_shown()) (void)window.hide();
  else (void)window.minimize();
}

}  // namespace tamberlync::app
