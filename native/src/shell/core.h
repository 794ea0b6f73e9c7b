#pragma once

// The shell's internal state behind AppHandle. Not part of the shell's interface.

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/app.h"
#include "shell/task_pool.h"

namespace shell {

class Tray;

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool focusable = true;
  bool maximizable = true;
  // The address the page's document was loaded from, and whether that is the program's own origin.
  // Set when a document commits: the view's own address already names a load still under way.
  std::string document_uri;
  bool shows_own_page = false;
  // The page the window was made with, and whether the program has asked the view to load it and
  // that load has not committed yet: the only way the window's document becomes another one.
  std::string page_uri;
  bool page_requested = false;
};

struct Core {
  Context context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  std::vector<WindowEventHook> window_hooks;
  CommandHook command;
  bool headless = false;
  // Whether every later window's page runs in the first window's web process.
  bool windows_share_web_process = false;
  // Why the pages' storage keeps nothing on disk in this run (their profile is then in memory
  // only), or empty while it does. Set before the first page runs.
  std::string storage_refused;

  // Any thread.
  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::once_flag pool_started;
  std::unique_ptr<TaskPool> pool;

  // Main thread only.
  std::vector<std::unique_ptr<WindowRecord>> windows;  // in creation order
  WebKitWebContext* web_context = nullptr;
  std::unique_ptr<Tray> tray;
  int exit_code = 0;
  bool running = false;

  ~Core();
  WindowRecord* find_window(std::string_view label);
  WindowRecord* find_window(const WebKitWebView* view);
};

// The page API: the core script that creates window.__SHELL__ with `core` and `event`.
extern const char* const kCorePageScript;
// The name of the script message handler the page API posts to.
inline constexpr const char* kBridgeHandler = "__shell_ipc";
// The script world the handler lives in. Only the relay script below runs there, and only in the
// top document of the program's own origin, so no other document can name the handler.
inline constexpr const char* kBridgeWorld = "__shell_bridge";
// Runs in that world: carries the page API's requests to the handler and the answers back.
extern const char* const kBridgeRelayScript;

// Creates one window with its webview from its options; an error when the label is taken.
std::expected<void, std::string> create_window(const std::shared_ptr<Core>& core, const WindowOptions& options);
// Connects the command bridge to a window's content manager.
void attach_bridge(const std::shared_ptr<Core>& core, WebKitUserContentManager* manager, const std::string& label);
// Keeps a window's view on the program's own pages and records which document it shows.
void keep_on_own_pages(const std::shared_ptr<Core>& core, WebKitWebView* view);
// Registers the asset protocol on the web context.
void register_asset_scheme(const std::shared_ptr<Core>& core, WebKitWebContext* context);
// Whether `uri` belongs to the program's own origin.
bool is_local_origin(const Context& context, const char* uri);
// Evaluates the delivery of an event in one page, when it is one of the program's own.
void deliver_event(WindowRecord& window, std::string_view event, const nlohmann::json& payload);
// The commands of the shell's core groups ("event", "window", "app"); same contract as CommandHook.
bool core_command(const std::shared_ptr<Core>& core, const std::string& plugin, Invoke& invoke);

// Ends the process at once with the message on standard error.
[[noreturn]] void stop_process(std::string_view message);

}  // namespace shell
