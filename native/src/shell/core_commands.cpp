// The commands of the shell core's groups that the pages reach through the grant table: events,
// window operations and the application's identity.

#include <algorithm>
#include "shell/text.h"

#include "shell/args.h"
#include "shell/core.h"

namespace shell {
namespace {

// Answers the page commands of the core's "event", "window" and "app" groups once the bridge has
// passed the grant check. The dispatcher picks a group by its name and each group's handler
// compares the command name, answers through the request's responder and returns true; false means
// the group has no such command, so the bridge tries a plugin of that name and then answers "not
// found". Argument errors are answered as rejections and still count as handled. Event names are
// checked against a small character set before listening, unlistening or emitting.
bool valid_event_name(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// A missing or non-string "event" returns the error from Args unchanged; a name like "app:ready"
// passes, "a b" fails on the space.
std::expected<std::string, std::string> event_name(const Args& args) {
  auto name = args.string("event");
  if (!name) return name;
  if (!valid_event_name(*name))
    return std::unexpected(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return name;
}

// Turns an operation's result into one answer: the error text rejects, a void success resolves
// with null, any other value resolves with itself.
template <class T>
void answer(Invoke& invoke, std::expected<T, std::string> result) {
  if (!result) return invoke.reply.reject(result.error());
  if constexpr (std::is_void_v<T>) invoke.reply.resolve(nullptr);
  else invoke.reply.resolve(*result);
}

bool event_command(Invoke& invoke) {
  const std::string& command = invoke.command;
  Args args(command, invoke.args);
  if (command == "listen") {
    auto name = event_name(args);
    // The comma form rejects and still returns true, since a rejected request has been answered.
    if (!name) return invoke.reply.reject(name.error()), true;
    auto handler = args.u32("handler");
    if (!handler) return invoke.reply.reject(handler.error()), true;
    // Listening only validates here and answers with the handler number the page sent.
    invoke.reply.resolve(*handler);
    return true;
  }
  if (command == "unlisten") {
    auto name = event_name(args);
    if (!name) return invoke.reply.reject(name.error()), true;
    invoke.reply.resolve(nullptr);
    return true;
  }
  if (command == "emit" || command == "emit_to") {
    std::string target;
    if (command == "emit_to") {
      // The target is a bare label or an object with a string "label": {"target":{"label":"main"}}
      // gives "main". A string target "" leaves target empty and so emits to every window.
      const nlohmann::json& t = invoke.args.is_object() && invoke.args.contains("target") ? invoke.args["target"]
                                                                                           : nlohmann::json();
      if (t.is_string()) target = t.get<std::string>();
      else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
      else return invoke.reply.reject(std::string("emit_to needs a target window label")), true;
    }
    auto name = event_name(args);
    if (!name) return invoke.reply.reject(name.error()), true;
    // A missing payload becomes JSON null.
    nlohmann::json payload = invoke.args.is_object() ? invoke.args.value("payload", nlohmann::json()) : nlohmann::json();
    if (target.empty()) invoke.app.emit(*name, payload);
    else invoke.app.emit_to(target, *name, payload);
    invoke.reply.resolve(nullptr);
    return true;
  }
  return false;
}

bool window_command(const std::shared_ptr<Core>& core, Invoke& invoke) {
  // A command acts on the calling window unless it names another by its label.
  std::string label = invoke.window;
  // A "label" that is present but not a string is rejected, not replaced by the caller's window.
  if (invoke.args.is_object() && invoke.args.contains("label")) {
    auto named = Args(invoke.command, invoke.args).string("label");
    if (!named) return invoke.reply.reject(named.error()), true;
    label = *named;
  }
  Window window(core, label);
  const std::string& command = invoke.command;
  if (command == "show") return answer(invoke, window.show()), true;
  if (command == "hide") return answer(invoke, window.hide()), true;
  if (command == "set_focus") return answer(invoke, window.set_focus()), true;
  if (command == "start_dragging") return answer(invoke, window.start_dragging()), true;
  if (command == "internal_toggle_maximize") return answer(invoke, window.toggle_maximize()), true;
  if (command == "is_visible") return answer(invoke, window.is_visible()), true;
  // Lists every window's label in creation order, ignoring any "label" argument.
  if (command == "get_all_windows") {
    nlohmann::json labels = nlohmann::json::array();
    for (auto& record : core->windows) labels.push_back(record->label);
    invoke.reply.resolve(labels);
    return true;
  }
  return false;
}

bool app_command(const Core& core, Invoke& invoke) {
  const std::string& command = invoke.command;
  if (command == "version") return invoke.reply.resolve(core.context.version), true;
  if (command == "name") return invoke.reply.resolve(core.context.product_name), true;
  if (command == "identifier") return invoke.reply.resolve(core.context.identifier), true;
  // Reports the WebKitGTK library the process runs with, as "WebKitGTK MAJOR.MINOR.MICRO".
  if (command == "toolkit_version") {
    invoke.reply.resolve(shell::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                     webkit_get_micro_version()));
    return true;
  }
  return false;
}

}  // namespace

// Group names not listed here return false, leaving the request to the plugins.
bool core_command(const std::shared_ptr<Core>& core, const std::string& plugin, Invoke& invoke) {
  if (plugin == "event") return event_command(invoke);
  if (plugin == "window") return window_command(core, invoke);
  if (plugin == "app") return app_command(*core, invoke);
  return false;
}

}  // namespace shell
