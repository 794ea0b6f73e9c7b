// The shell plugins as the pages see them: each adds its member to window.__SHELL__ with a script of
// its own (src/plugins/NAME.js, compiled into the asset table with the pages) and answers its
// "plugin:NAME|COMMAND" requests through the platform code in native/src/plugins.

#include <atomic>
#include <map>
#include <mutex>

#include "app/app.h"
#include "config/asset_table.h"
#include "config/updater_settings.h"
#include "fatal.h"
#include "plugins/accelerator.h"
#include "plugins/dialog.h"
#include "plugins/global_shortcuts.h"
#include "plugins/opener.h"
#include "plugins/process.h"
#include "plugins/updater.h"
#include "shell/args.h"

namespace tamberlync::app {
namespace {

using shell::Args;
using shell::Invoke;
using shell::Plugin;

// The event through which a page's shortcut handlers hear their key.
constexpr const char* kShortcutEvent = "shell://global-shortcut";

// A plugin's page script, as the build put it into the asset table. Every file of the pages' folder
// is there, so a missing one is a broken build.
std::string page_script(std::string_view key) {
  auto bytes = config::embedded_asset_table().get(key);
  if (!bytes) fatal("the page script " + std::string(key) + " is not in the asset table");
  return std::string(bytes->begin(), bytes->end());
}

void answer(Invoke& invoke, const std::expected<void, std::string>& done) {
  if (done) return invoke.reply.resolve(nullptr);
  invoke.reply.reject(done.error());
}

// --- Global shortcuts ------------------------------------------------------------------------------

struct Shortcuts {
  std::shared_ptr<shell::plugins::GlobalShortcuts> grabs;
};

Plugin global_shortcut_plugin() {
  Plugin plugin;
  plugin.name = "global-shortcut";
  plugin.page_script = page_script("/plugins/global-shortcut.js");
  plugin.init = [](shell::AppHandle& app) -> std::expected<void, std::string> {
    shell::AppHandle main = app;
    auto grabs = std::make_shared<shell::plugins::GlobalShortcuts>(
        [main](std::function<void()> work) { main.run_on_main(std::move(work)); });
    app.manage(Shortcuts{std::move(grabs)});
    return {};
  };
  plugin.command = [](Invoke& invoke) {
    auto state = invoke.app.state<Shortcuts>("state", invoke.command);
    if (!state) return invoke.reply.reject(state.error()), true;
    auto& grabs = *(*state)->grabs;
    if (invoke.command == "register") {
      auto text = Args("register", invoke.args).string("shortcut");
      if (!text) return invoke.reply.reject(text.error()), true;
      auto parsed = shell::plugins::parse_accelerator(*text);
      if (!parsed) return invoke.reply.reject(parsed.error()), true;
      shell::AppHandle app = invoke.app;
      std::string window = invoke.window;
      auto done = grabs.register_shortcut(*text, [app, window](const shell::plugins::ShortcutEvent& event) {
        app.emit_to(window, kShortcutEvent,
                    {{"shortcut", event.shortcut}, {"state", std::string(shell::plugins::state_name(event.state))}});
      });
      if (!done) return invoke.reply.reject(done.error()), true;
      return invoke.reply.resolve(parsed->text()), true;
    }
    if (invoke.command == "unregister_all") return answer(invoke, grabs.unregister_all()), true;
    return false;
  };
  return plugin;
}

// --- File dialog -----------------------------------------------------------------------------------

Plugin dialog_plugin() {
  Plugin plugin;
  plugin.name = "dialog";
  plugin.page_script = page_script("/plugins/dialog.js");
  plugin.command = [](Invoke& invoke) {
    if (invoke.command != "open") return false;
    const nlohmann::json& raw = invoke.args.is_object() && invoke.args.contains("options") ? invoke.args["options"]
                                                                                           : nlohmann::json::object();
    auto options = shell::plugins::open_file_options_from_json(raw);
    if (!options) return invoke.reply.reject(options.error()), true;
    auto reply = std::make_shared<shell::Responder>(std::move(invoke.reply));
    shell::plugins::open_files(*options, nullptr, [reply](std::optional<std::vector<std::string>> paths) {
      if (!paths) return reply->resolve(nullptr);
      reply->resolve(*paths);
    });
    return true;
  };
  return plugin;
}

// --- URL opener ------------------------------------------------------------------------------------

Plugin opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.page_script = page_script("/plugins/opener.js");
  plugin.command = [](Invoke& invoke) {
    if (invoke.command != "open_url") return false;
    auto url = Args("open_url", invoke.args).string("url");
    if (!url) return invoke.reply.reject(url.error()), true;
    const auto& scopes = invoke.app.context().permissions.global_scopes;
    shell::plugins::UrlScope scope;
    if (auto found = scopes.find("opener"); found != scopes.end()) {
      auto built = shell::plugins::UrlScope::from_json(found->second.allow, found->second.deny);
      if (!built) return invoke.reply.reject(built.error()), true;
      scope = std::move(*built);
    }
    return answer(invoke, shell::plugins::open_url(*url, scope)), true;
  };
  return plugin;
}

// --- Updater ---------------------------------------------------------------------------------------

// Updates offered by a check, kept until the page installs one; referred to by number.
struct OfferedUpdates {
  std::mutex mutex;
  std::map<std::uint32_t, shell::plugins::Update> offers;
  std::uint32_t next = 1;
};

// Looks for an update on the task pool and offers what it finds under a new number; the answer goes
// back through the responder.
void check_for_update(std::shared_ptr<Invoke> request, std::shared_ptr<OfferedUpdates> kept, std::string endpoint,
                      std::string pubkey, std::string current_version) {
  request->app.spawn([request, kept, endpoint, pubkey, current_version] {
    auto found = shell::plugins::check(current_version, endpoint, pubkey);
    if (!found) return request->reply.reject(found.error());
    if (!*found) return request->reply.resolve(nullptr);
    std::lock_guard lock(kept->mutex);
    std::uint32_t rid = kept->next++;
    const auto& update = **found;
    kept->offers[rid] = update;
    request->reply.resolve({{"version", update.version}, {"notes", update.notes}, {"date", update.date}, {"rid", rid}});
  });
}

// Downloads, checks and installs the update offered under the request's number, on the task pool.
void install_offered_update(std::shared_ptr<Invoke> request, std::shared_ptr<OfferedUpdates> kept, std::string pubkey) {
  auto rid = Args("download_and_install", request->args).u32("rid");
  if (!rid) return request->reply.reject(rid.error());
  request->app.spawn([request, kept, pubkey, rid = *rid] {
    std::optional<shell::plugins::Update> update;
    {
      std::lock_guard lock(kept->mutex);
      if (auto it = kept->offers.find(rid); it != kept->offers.end()) update = it->second;
    }
    if (!update) return request->reply.reject("no such update was offered");
    auto target = shell::plugins::executable_path();
    if (!target) return request->reply.reject(target.error());
    answer(*request, shell::plugins::download_and_install(*update, pubkey, *target));
  });
}

bool updater_command(Invoke& invoke) {
  if (invoke.command != "check" && invoke.command != "download_and_install") return false;
  auto offers = invoke.app.state<std::shared_ptr<OfferedUpdates>>("state", invoke.command);
  if (!offers) return invoke.reply.reject(offers.error()), true;
  std::shared_ptr<OfferedUpdates> kept = **offers;
  config::UpdaterSettings settings = config::updater_settings();
  std::string endpoint = settings.endpoints.empty() ? std::string() : settings.endpoints.front();
  std::string current_version = invoke.app.context().version;
  auto request = std::make_shared<Invoke>(std::move(invoke));
  if (request->command == "check") {
    check_for_update(std::move(request), std::move(kept), std::move(endpoint), settings.pubkey,
                     std::move(current_version));
    return true;
  }
  install_offered_update(std::move(request), std::move(kept), settings.pubkey);
  return true;
}

Plugin updater_plugin() {
  Plugin plugin;
  plugin.name = "updater";
  plugin.page_script = page_script("/plugins/updater.js");
  plugin.init = [](shell::AppHandle& app) -> std::expected<void, std::string> {
    app.manage(std::make_shared<OfferedUpdates>());
    return {};
  };
  plugin.command = updater_command;
  return plugin;
}

// --- Process ---------------------------------------------------------------------------------------

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.page_script = page_script("/plugins/process.js");
  plugin.command = [](Invoke& invoke) {
    if (invoke.command != "restart") return false;
    // Only answers when the program could not be started again.
    return answer(invoke, shell::plugins::relaunch()), true;
  };
  return plugin;
}

// --- Drag regions ----------------------------------------------------------------------------------

// A page-only member: a primary-button press on an element marked data-shell-drag-region (on the
// element itself, not a child) moves the window; a double click toggles maximizing.
Plugin drag_region_plugin() {
  Plugin plugin;
  plugin.name = "drag-region";
  plugin.page_script = page_script("/plugins/drag-region.js");
  return plugin;
}

}  // namespace

std::vector<shell::Plugin> shell_plugins() {
  std::vector<shell::Plugin> plugins;
  plugins.push_back(global_shortcut_plugin());
  plugins.push_back(dialog_plugin());
  plugins.push_back(opener_plugin());
  plugins.push_back(updater_plugin());
  plugins.push_back(process_plugin());
  plugins.push_back(drag_region_plugin());
  return plugins;
}

}  // namespace tamberlync::app
