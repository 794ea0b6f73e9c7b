// The program's commands as the pages invoke them: the name matched exactly, the arguments read in
// a fixed order (the first failure answers the call), then one engine message, a wait for the
// engine, a window operation, a device listing or a task.

#include <array>
#include <memory>
#include <utility>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/stored_record.h"
#include "audio/device_roles.h"
#include "audio/make_cable.h"
#include "audio/probe_clip.h"
#include "audio/rename_cable.h"
#include "online/download.h"
#include "online/search.h"
#include "shell/args.h"
#include "shell/core.h"

namespace tamberlync::app {
namespace {

using shell::Args;
using shell::Invoke;

// Unwraps one read; a failure answers the call and leaves the command.
#define READ(var, expr)                       \
  auto var = (expr);                          \
  if (!var) {                                 \
    invoke.reply.reject(var.error());         \
    return;                                   \
  }

// Sends one message without waiting. The audio thread may be gone; the page learns of outcomes
// only through the engine's events, so the call still answers null.
void forward(Invoke& invoke, const EngineHandle& engine, audio::EngineCommand command) {
  (void)engine.sender.send(std::move(command));
  invoke.reply.resolve(nullptr);
}

void play(Invoke& invoke) {
  READ(engine, invoke.app.state<EngineHandle>("engine", "play"));
  Args args("play", invoke.args);
  READ(path, args.path("path"));
  READ(key, args.string("key"));
  READ(volume, args.f32("volume"));
  READ(preview, args.boolean("preview"));
  forward(invoke, **engine, audio::Play{std::move(*path), std::move(*key), *volume, *preview});
}

template <class Message>
void keyed(Invoke& invoke, const char* name) {
  READ(engine, invoke.app.state<EngineHandle>("engine", name));
  READ(key, Args(name, invoke.args).string("key"));
  forward(invoke, **engine, Message{std::move(*key)});
}

void stop(Invoke& invoke) { keyed<audio::Stop>(invoke, "stop"); }
void pause(Invoke& invoke) { keyed<audio::Pause>(invoke, "pause"); }
void resume(Invoke& invoke) { keyed<audio::Resume>(invoke, "resume"); }

void seek(Invoke& invoke) {
  READ(engine, invoke.app.state<EngineHandle>("engine", "seek"));
  Args args("seek", invoke.args);
  READ(key, args.string("key"));
  READ(secs, args.f64("secs"));
  forward(invoke, **engine, audio::Seek{std::move(*key), *secs});
}

void stop_all(Invoke& invoke) {
  READ(engine, invoke.app.state<EngineHandle>("engine", "stop_all"));
  forward(invoke, **engine, audio::StopAll{});
}

void set_volume(Invoke& invoke) {
  READ(engine, invoke.app.state<EngineHandle>("engine", "set_volume"));
  READ(volume, Args("set_volume", invoke.args).f32("volume"));
  forward(invoke, **engine, audio::SetVolume{*volume});
}

// The page's next step depends on the outcome, so the call is answered once the audio thread has
// opened the devices. The message is sent here, in order with every other engine message; the wait
// for the answer runs on the task pool, because opening devices may take the sound server a while
// (longer still while it is busy) and the windows and hotkeys must go on meanwhile.
void set_devices(Invoke& invoke) {
  READ(engine, invoke.app.state<EngineHandle>("engine", "set_devices"));
  Args args("set_devices", invoke.args);
  READ(mic, args.string("mic"));
  READ(cable, args.string("cable"));
  READ(monitor, args.string("monitor"));
  auto [reply, answer] = audio::OneShot<audio::DevicesResult>::make();
  if (!(*engine)->sender.send(audio::SetDevices{std::move(*mic), std::move(*cable), std::move(*monitor), std::move(reply)})) {
    invoke.reply.reject("sending on a closed channel");
    return;
  }
  auto waiting = std::make_shared<std::pair<shell::Responder, decltype(answer)>>(std::move(invoke.reply), std::move(answer));
  invoke.app.spawn([waiting] {
    auto& [reply, answer] = *waiting;
    auto result = answer.receive();
    if (!result) return reply.reject("receiving on a closed channel");
    if (!*result) return reply.reject(result->error());
    reply.resolve(nullptr);
  });
}

void set_overlay(Invoke& invoke) {
  READ(visible, Args("set_overlay", invoke.args).boolean("visible"));
  auto overlay = invoke.app.get_window("overlay");
  if (!overlay) return invoke.reply.reject("overlay window missing");
  // The overlay sits over a game: showing it must leave the game with the keyboard focus.
  auto done = *visible ? overlay->show_without_activating() : overlay->hide();
  if (!done) return invoke.reply.reject(done.error());
  invoke.reply.resolve(nullptr);
}

// On the task pool: asking the sound server may take it a while.
void list_devices(Invoke& invoke) {
  auto host = audio::make_device_host();
  invoke.reply.resolve(device_lists(*host));
}

// The key the main page stores its settings record under (KEY in src/shared.js).
constexpr std::string_view kSettingsKey = "tamberlync";

// Answers null while the pages' storage keeps their settings on disk. When it does not in this run
// (a full disk when the program started, no data folder), the pages' profile is in memory only and
// the answer says why, with the settings record as it is stored on disk, read here since the web
// engine cannot: {"reason", "stored": the text or null}, and "unread" with why, when the stored
// file is there but cannot be read. The pages then show what is stored and keep every change in
// memory, and nothing of them reaches the disk. On the task pool: the record may be large.
void check_storage(Invoke& invoke) {
  const std::string& refused = invoke.app.core()->storage_refused;
  if (refused.empty()) return invoke.reply.resolve(nullptr);
  nlohmann::json answer{{"reason", refused}, {"stored", nullptr}};
  if (auto dir = invoke.app.data_dir()) {
    const auto file = local_storage_file(*dir / "webview", invoke.app.core()->context.scheme);
    auto stored = read_stored_item(file, kSettingsKey);
    if (!stored) {
      answer["unread"] = stored.error();
    } else if (*stored) {
      answer["stored"] = std::move(**stored);
    }
  }
  invoke.reply.resolve(std::move(answer));
}

// The tasks run on the task pool: network, files and the sound server's settings may take
// their time there without holding the windows.
void search_task(Invoke& invoke) {
  Args args("search", invoke.args);
  READ(query, args.string("query"));
  READ(page, args.u32("page"));
  auto hits = online::search_site(*query, *page);
  if (!hits) return invoke.reply.reject(hits.error());
  invoke.reply.resolve(nlohmann::json(*hits));
}

// A downloaded file is kept only when it decodes, so a page that the library sent in place of a
// clip is fetched again by the next press rather than failing every press.
online::ClipVerdict check_clip(const std::filesystem::path& file) {
  audio::Probe probe = audio::probe_clip(file.string());
  switch (probe.outcome) {
    case audio::ProbeOutcome::Clip: return {online::ClipVerdict::Clip, {}};
    case audio::ProbeOutcome::NotAClip: return {online::ClipVerdict::NotAClip, std::move(probe.reason)};
    case audio::ProbeOutcome::Unknown: break;
  }
  return {online::ClipVerdict::Unknown, std::move(probe.reason)};
}

void download_task(Invoke& invoke) {
  READ(slug, Args("download", invoke.args).string("slug"));
  // The data folder is found before the slug is looked at. While another task downloads the same
  // clip, this one gives its worker back and that task answers it.
  online::download_clip(invoke.app.data_dir(), *slug, check_clip, [reply = std::move(invoke.reply)](online::ClipAnswer path) mutable {
    if (!path) return reply.reject(path.error());
    reply.resolve(*path);
  });
}

void rename_cable_task(Invoke& invoke) {
  auto renamed = audio::rename_cable();
  if (!renamed) return invoke.reply.reject(renamed.error());
  invoke.reply.resolve(nullptr);
}

// Answers {"made": true} when it made the cable, {"made": false} when the server had one already.
void make_cable_task(Invoke& invoke) {
  auto made = audio::make_cable();
  if (!made) return invoke.reply.reject(made.error());
  invoke.reply.resolve(nlohmann::json{{"made", *made == audio::CableMade::Made}});
}

#undef READ

struct Command {
  std::string_view name;
  void (*run)(Invoke&);
  bool task;  // runs on the task pool, reading its arguments there
};

constexpr std::array<Command, 15> kCommands{{
    {"play", play, false},
    {"stop", stop, false},
    {"pause", pause, false},
    {"resume", resume, false},
    {"seek", seek, false},
    {"stop_all", stop_all, false},
    {"set_volume", set_volume, false},
    {"set_devices", set_devices, false},
    {"set_overlay", set_overlay, false},
    {"list_devices", list_devices, true},
    {"check_storage", check_storage, true},
    {"rename_cable", rename_cable_task, true},
    {"make_cable", make_cable_task, true},
    {"download", download_task, true},
    {"search", search_task, true},
}};

}  // namespace

bool dispatch_command(Invoke& invoke) {
  const std::string_view name = invoke.command;
  for (const Command& command : kCommands) {
    // Exact, case-sensitive: the length decides before any byte is compared.
    if (command.name.size() != name.size() || command.name != name) continue;
    if (!command.task) {
      command.run(invoke);
      return true;
    }
    shell::AppHandle app = invoke.app;
    app.spawn([request = std::make_shared<Invoke>(std::move(invoke)), run = command.run] { run(*request); });
    return true;
  }
  return false;
}

nlohmann::json device_lists(audio::DeviceHost& host) {
  // Two separate enumerations, one per direction; an unreadable name ends that list.
  auto names = [&](audio::DataFlow flow) {
    nlohmann::json list = nlohmann::json::array();
    auto devices = host.devices();
    if (!devices) return list;
    for (const audio::Device& device : *devices) {
      if (device.flow != flow) continue;
      if (!device.name) break;
      list.push_back(*device.name);
    }
    return list;
  };
  nlohmann::json lists = nlohmann::json::object();
  lists["inputs"] = names(audio::DataFlow::Capture);
  lists["outputs"] = names(audio::DataFlow::Render);
  // What "default" opens now: the server's default endpoint, or null when there is none or the
  // engine would refuse it (the cable, or a monitor as the microphone). The page waits for a usable
  // default before it applies a choice of "default" again.
  auto usable = [](std::optional<audio::Device> device, auto refuse) -> nlohmann::json {
    if (!device || !device->name || refuse(*device, true)) return nullptr;
    return *device->name;
  };
  lists["defaultInput"] = usable(host.default_input(), audio::refuse_as_microphone);
  lists["defaultOutput"] = usable(host.default_output(), audio::refuse_as_headphones);
  return lists;
}

}  // namespace tamberlync::app
