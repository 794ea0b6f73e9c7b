#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/invoke.h"

namespace shell {

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
// Takes a request and answers whether its name was handled. A handled request is answered by the
// hook (now or later, through the responder it keeps); for any other name the hook leaves the
// responder alone and the bridge rejects the call with "Command NAME not found".
using CommandHook = std::function<bool(Invoke&)>;

// A plugin: a member of the pages' global script object and the commands "plugin:NAME|COMMAND".
struct Plugin {
  std::string name;
  // Runs in every page after the core script; adds the plugin's member to window.__SHELL__.
  std::string page_script;
  // Creates the plugin's state when the application is built.
  std::function<std::expected<void, std::string>(AppHandle&)> init;
  // Handles `invoke.command` (the COMMAND part) once the access test has passed; same contract
  // as CommandHook.
  CommandHook command;
};

class App {
 public:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Runs the event loop on the calling (main) thread until an exit is requested; answers its code.
  // Creates the windows, sets the assets up and calls the setup hook once the loop is ready; a
  // failure there ends the process with "Failed to setup app: ERROR".
  int run();
  AppHandle handle() const { return AppHandle(core_); }

 private:
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(CommandHook hook);

  // Opens the display and builds the shell's services and the plugins' state.
  std::expected<App, std::string> build(Context context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  std::vector<WindowEventHook> window_hooks_;
  CommandHook command_;
};

// An application with no display and no windows, for driving commands directly: managed state,
// the task pool and events work; window look-ups find nothing.
AppHandle headless_app(Context context);

}  // namespace shell
