#include "shell/app.h"

#include <gdk/gdkx.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/text.h"

#include "shell/core.h"
#include "shell/tray.h"

namespace shell {
namespace {

// Less room than this on the profile's disk counts as full: the web engine needs some to open its
// storage database.
constexpr std::uint64_t kStorageRoom = 1 << 20;

// Why `folder` (or the nearest folder above it that exists) cannot take the pages' storage, or
// empty when it can. A full disk is the case that matters: the web engine then cannot open the
// stored settings, the pages find nothing, and the engine deletes the file it could not read.
std::string storage_refusal(std::filesystem::path folder) {
  std::error_code error;
  while (!std::filesystem::exists(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
  struct statvfs disk {};
  if (statvfs(folder.c_str(), &disk) != 0) return {};  // nothing known against it
  if (disk.f_flag & ST_RDONLY) return "the disk that holds " + folder.string() + " is read-only";
  const std::uint64_t room = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  if (room >= kStorageRoom) return {};
  return "the disk that holds " + folder.string() + " is full (" + std::to_string(room >> 10) + " KiB free)";
}

// The webview profile (local storage, cache) lives in the data folder under a name that never
// changes between versions, so the pages' stored settings survive updates. When that folder
// cannot take them, the profile of this run is kept in memory, so that what is stored there is
// left untouched for a later run; the reason is kept for the pages to tell.
WebKitWebsiteDataManager* profile_for(const AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) {
    g_printerr("no per-user data folder (%s); the pages' storage lasts for this run only\n", dir.error().c_str());
    app.core()->storage_refused = "there is no per-user data folder (" + dir.error() + ")";
    return webkit_website_data_manager_new_ephemeral();
  }
  std::string refused = storage_refusal(*dir / "webview");
  if (!refused.empty()) {
    g_printerr("%s; the pages' storage lasts for this run only\n", refused.c_str());
    app.core()->storage_refused = std::move(refused);
    return webkit_website_data_manager_new_ephemeral();
  }
  std::string data = (*dir / "webview").string(), cache = (*dir / "webview" / "cache").string();
  return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                  data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

// The web and network processes hand back what they can spare (caches, collected script objects)
// well before they are large, and check for it often, so that what a burst of use grew returns
// within a minute. Nothing is ever ended for its size: the limit only scales the thresholds.
WebKitMemoryPressureSettings* page_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 128);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 5);  // seconds
  return settings;
}

// The windows draw in software (hardware acceleration is never asked for), yet GTK and the
// webview's side of this process each open the system's GL stack as they start, only to learn what
// it offers. With Mesa that maps its rasteriser and LLVM into the process: tens of MB, and a good
// share of the start-up. While the settings held here stand, GTK and the web context find no GL
// and draw in software. They are taken back once both have started, before any web process starts:
// a web process needs a working EGL display, and programs opened from here see the environment as
// it was. A value the user set stays as it is.
class GlProbeOff {
 public:
  GlProbeOff() = default;
  GlProbeOff(const GlProbeOff&) = delete;
  GlProbeOff& operator=(const GlProbeOff&) = delete;
  ~GlProbeOff() {
    for (const char* name : set_) g_unsetenv(name);
  }
  // Whether the setting now stands (false when the user's own value was kept).
  bool set(const char* name, const char* value) {
    if (g_getenv(name)) return false;
    g_setenv(name, value, TRUE);
    set_.push_back(name);
    return true;
  }

 private:
  std::vector<const char*> set_;
};

#if SHELL_AUTOMATION
// WebKitWebDriver's session drives the program's own windows: the first browsing context it asks
// for is the first window; the other windows are listed beside it.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
  if (!core || core->windows.empty()) return nullptr;
  return core->windows.front()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
  if (!core) return;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->context.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect_data(session, "create-web-view", G_CALLBACK(on_create_web_view), new std::weak_ptr<Core>(core),
                        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); }, GConnectFlags{});
}
#endif

}  // namespace

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  window_hooks_.push_back(std::move(hook));
  return *this;
}
Builder& Builder::invoke_handler(CommandHook hook) {
  command_ = std::move(hook);
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
  auto gl_probe_off = std::make_optional<GlProbeOff>();
  gl_probe_off->set("GDK_GL", "disable");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(shell::format("cannot open the display {}", display ? display : "(DISPLAY is not set)"));
  }
  // An empty list of EGL vendors: the web context's probe of the X display finds none and leaves
  // Mesa unloaded. The pages' frames then come over shared memory, where the windows can share one
  // web process (with frames in GPU buffers, a second page in the same web process crashes it).
  bool egl_off = GDK_IS_X11_DISPLAY(gdk_display_get_default()) &&
                 gl_probe_off->set("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
  auto core = std::make_shared<Core>();
  core->context = std::move(context);
  core->windows_share_web_process = egl_off;
  core->plugins = std::move(plugins_);
  core->setup = std::move(setup_);
  core->window_hooks = std::move(window_hooks_);
  core->command = std::move(command_);
  AppHandle app(core);

  WebKitWebsiteDataManager* profile = profile_for(app);
  WebKitMemoryPressureSettings* pressure = page_memory_pressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  core->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", profile,
                                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(profile);
  gl_probe_off.reset();
  // The pages are the program's own, few and small: caches sized for local documents, not browsing.
  webkit_web_context_set_cache_model(core->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(core, core->web_context);
#if SHELL_AUTOMATION
  if (g_getenv("WEBKIT_INSPECTOR_SERVER")) {
    webkit_web_context_set_automation_allowed(core->web_context, TRUE);
    g_signal_connect_data(core->web_context, "automation-started", G_CALLBACK(on_automation_started),
                          new std::weak_ptr<Core>(core),
                          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); }, GConnectFlags{});
  }
#endif

  for (Plugin& plugin : core->plugins) {
    if (!plugin.init) continue;
    if (auto done = plugin.init(app); !done)
      return std::unexpected(shell::format("plugin {} failed to initialise: {}", plugin.name, done.error()));
  }
  return App(core);
}

int App::run() {
  core_->running = true;
  // The loop's first event: the windows, then the assets' set-up, then the program's setup hook.
  auto* ready = new std::shared_ptr<Core>(core_);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& core = *static_cast<std::shared_ptr<Core>*>(data);
        for (const WindowOptions& options : core->context.windows) {
          if (!options.create) continue;
          if (auto created = create_window(core, options); !created)
            stop_process("Failed to setup app: " + created.error());
        }
        if (core->context.assets) core->context.assets->set_up();
        if (core->setup) {
          AppHandle app(core);
          if (auto done = core->setup(app); !done)
            stop_process("Failed to setup app: error encountered during setup hook: " + done.error());
        }
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });

  if (core_->running) gtk_main();

  // Clean-up: the tray leaves the bus; the windows go with the process.
  core_->tray.reset();
  return core_->exit_code;
}

}  // namespace shell
