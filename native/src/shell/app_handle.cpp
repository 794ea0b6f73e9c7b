/*
 * Ties the shared Core to the operations every part of the program reaches through AppHandle. Work
 * that touches GTK or windows is boxed and handed to the default GLib main context, so emit,
 * emit_to and exit can be called from any thread and still run on the main loop. Managed state
 * lives in a type-keyed map behind state_mutex, and background tasks go to a pool created on first
 * use. In a headless Core, main-thread work is dropped, so events and exit do nothing, window
 * look-ups find nothing and a tray cannot be added.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/core.h"
#include "shell/tray.h"

namespace shell {

Core::~Core() = default;

// Linear scan that returns the first record with this label, or nullptr when none matches.
WindowRecord* Core::find_window(std::string_view label) {
  for (auto& window : windows)
    if (window->label == label) return window.get();
  return nullptr;
}

// Matches by the web view's pointer identity, as a WebKit callback hands it over.
WindowRecord* Core::find_window(const WebKitWebView* view) {
  for (auto& window : windows)
    if (window->view == view) return window.get();
  return nullptr;
}

void stop_process(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // abort skips destructors and atexit handlers, so the message is flushed first or it could be
  // lost.
  std::abort();
}

void AppHandle::run_on_main(std::function<void()> work) const {
  // Headless applications have no main loop to run on, so the work is silently discarded.
  if (core_->headless) return;
  // Boxed on the heap because GLib carries only a gpointer; the destroy notify frees it after the
  // single run, or if the source is dropped unrun.
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  // Captures copies of the event name and payload and a shared owner of Core, since the caller's
  // string_view may be gone by the time the main loop runs this.
  run_on_main([core = core_, event = std::string(event), payload] {
    for (auto& window : core->windows) deliver_event(*window, event, payload);
  });
}

void AppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
  run_on_main([core = core_, label = std::string(label), event = std::string(event), payload] {
    // A label with no window drops the event without any error.
    if (WindowRecord* window = core->find_window(label)) deliver_event(*window, event, payload);
  });
}

void AppHandle::exit(int code) const {
  if (core_->headless) return;
  run_on_main([core = core_, code] {
    core->exit_code = code;
    // The code is stored even when the loop is not running; gtk_main_quit is called at most once,
    // so after repeated exits the last code wins.
    if (core->running) {
      core->running = false;
      gtk_main_quit();
    }
  });
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // The window only has to exist now; the returned handle may outlive it.
  if (core_->headless || !core_->find_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // emplace never overwrites: a second manage of the same type answers false and keeps the first
  // value.
  return core_->states.emplace(type, std::move(value)).second;
}

void* AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second.get();
}

void AppHandle::spawn(std::function<void()> task) const {
  // call_once ensures racing first callers create exactly one pool.
  std::call_once(core_->pool_started, [this] {
    core_->pool = std::make_unique<TaskPool>();
  });
  core_->pool->submit(std::move(task));
}

std::expected<std::filesystem::path, std::string> data_dir_for(std::string_view identifier, const char* xdg_data_home,
                                                               const char* home) {
  // Only an absolute XDG_DATA_HOME counts; a relative one is to be ignored.
  if (xdg_data_home && *xdg_data_home == '/') return std::filesystem::path(xdg_data_home) / identifier;
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / identifier;
  // E.g. identifier "app.id": XDG_DATA_HOME "/data" gives /data/app.id; XDG_DATA_HOME "rel" with
  // home "/home/u" gives /home/u/.local/share/app.id; no usable value gives this error.
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> AppHandle::data_dir() const {
  // An empty HOME counts as unset.
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // Without HOME the account's own entry still names the home folder.
    const passwd* account = getpwuid(getuid());
    home = account ? account->pw_dir : nullptr;
  }
  return data_dir_for(core_->context.identifier, std::getenv("XDG_DATA_HOME"), home);
}

std::expected<void, std::string> AppHandle::add_tray(TrayOptions options) const {
  if (core_->headless) return std::unexpected(std::string("no display"));
  auto tray = Tray::create(*this, std::move(options));
  if (!tray) return std::unexpected(tray.error());
  // Replaces any tray added earlier.
  core_->tray = std::move(*tray);
  return {};
}

bool AppHandle::tray_shown() const { return core_->tray && core_->tray->host_present(); }

AppHandle Window::app() const { return AppHandle(core_); }

const Context& AppHandle::context() const { return core_->context; }

AppHandle headless_app(Context context) {
  auto core = std::make_shared<Core>();
  core->context = std::move(context);
  core->headless = true;
  return AppHandle(core);
}

}  // namespace shell
