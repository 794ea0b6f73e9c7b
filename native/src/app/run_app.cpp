#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "app/app.h"
#include "audio/libav.h"
#include "fatal.h"
#include "online/libcurl.h"
#include "plugins/process.h"
#include "shell/text.h"

namespace tamberlync::app {
namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// The pages, served from the compiled-in table.
class EmbeddedPages final : public shell::AssetProvider {
 public:
  explicit EmbeddedPages(config::AssetTable table) : table_(std::move(table)) {}
  void set_up() const override { table_.set_up(); }
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override { return table_.get(key); }
  std::string media_type(std::string_view key) const override {
    const config::AssetEntry* entry = table_.find(key);
    return entry ? std::string(entry->media_type) : std::string("application/octet-stream");
  }

 private:
  config::AssetTable table_;
};

shell::WindowOptions window_options(const config::WindowSettings& w) {
  shell::WindowOptions o;
  o.label = w.label;
  o.create = w.create;
  o.url = w.url;
  o.title = w.title;
  o.width = w.width;
  o.height = w.height;
  o.center = w.center;
  o.resizable = w.resizable;
  o.maximizable = w.maximizable;
  o.focus = w.focus;
  o.focusable = w.focusable;
  o.transparent = w.transparent;
  o.visible = w.visible;
  o.decorations = w.decorations;
  o.always_on_top = w.always_on_top;
  o.skip_taskbar = w.skip_taskbar;
  return o;
}

// The start-up thread's body: builds the context into the place the main thread reads after joining.
struct ContextJob {
  config::AssetTable assets;
  std::optional<config::AppContext> result;
};

void* app_context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = config::build_app_context(std::move(job->assets));
  return nullptr;
}

config::AppContext build_context_on_startup_thread() {
  ContextJob job{config::embedded_asset_table(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, app_context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal(shell::format("unable to create thread with 8MiB stack: {}", std::strerror(error)));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  ensure(job.result.has_value(), "the start-up thread ended without a context");
  return std::move(*job.result);
}

}  // namespace

shell::Capability page_capability() {
  shell::Capability capability;
  capability.local = true;
  capability.windows = {"main", "overlay"};
  capability.permissions = {
      "core:default",
      "core:window:allow-show",
      "core:window:allow-hide",
      "core:window:allow-set-focus",
      "core:window:allow-start-dragging",
      "global-shortcut:allow-register",
      "global-shortcut:allow-unregister-all",
      "dialog:allow-open",
      "opener:default",
      "updater:default",
      "process:allow-restart",
  };
  return capability;
}

shell::Context shell_context(config::AppContext context) {
  shell::Context shell;
  shell.product_name = context.config.product_name;
  shell.version = context.config.version;
  shell.identifier = context.config.identifier;
  shell.scheme = "tamberlync";
  for (const config::WindowSettings& window : context.config.windows) shell.windows.push_back(window_options(window));
  shell.assets = std::make_shared<EmbeddedPages>(std::move(context.assets));
  if (context.default_window_icon) {
    shell.default_window_icon = shell::Icon{context.default_window_icon->width, context.default_window_icon->height,
                                            std::move(context.default_window_icon->pixels)};
  }
  auto tables = shell::resolve_permissions(page_capability(), shell::shell_catalogue());
  if (!tables) fatal("the page permissions do not resolve: " + tables.error());
  shell.permissions = std::move(*tables);
  return shell;
}

void run_app() {
  // This may be a relaunch: what the earlier image left running is reaped as it ends.
  shell::plugins::adopt_earlier_children();

  // Decoded clips are large blocks that come and go with each play. A fixed threshold keeps every
  // such block in its own mapping, handed back when the clip is done; glibc's sliding threshold
  // would soon put them on the heaps, where what they leave stays resident.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  shell::Builder builder;
  for (shell::Plugin& plugin : shell_plugins()) builder.plugin(std::move(plugin));
  builder.setup(setup_app);
  builder.on_window_event(hide_main_on_close);
  builder.invoke_handler([](shell::Invoke& invoke) {
    // A page's first command comes once it is up (the main page asks for the device lists at once):
    // the libraries opened by name are opened then, each on a thread of its own, after the start-up
    // and off this thread, ready before the first clip, search or update check.
    static std::once_flag page_up;
    std::call_once(page_up, [] {
      audio::preload_libav();
      online::preload_libcurl();
    });
    return dispatch_command(invoke);
  });

  config::AppContext context = build_context_on_startup_thread();

  auto app = builder.build(shell_context(std::move(context)));
  if (!app) fatal("error while running tamberlync application: " + app.error());
  int code = app->run();
  // Threads of the engine and the webview still run; nothing of theirs is torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tamberlync::app
