#include "audio/rename_cable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "audio/pulse/command_socket.h"
#include "audio/pulse/connection.h"
#include "audio/pulse/module_arguments.h"
#include "audio/pulse/modules.h"
#include "audio/pulse/pulse_host.h"

extern char** environ;

namespace tamberlync::audio {
namespace {

std::string new_description(DataFlow flow) {
  std::string name = flow == DataFlow::Render ? "tamberlync" : "tamberlync mic";
  return name + " (" + std::string(kCableMarker) + ")";
}

// Modules that hang on the endpoint (a remap source on a sink's monitor, a tone into a sink). The
// server unloads some of them with the endpoint and moves others elsewhere, so they are unloaded
// first and loaded again after it.
std::expected<std::vector<pulse::Module>, std::string> dependents(pulse::Connection& c, const std::string& endpoint,
                                                                   uint32_t owner) {
  auto modules = pulse::loaded_modules(c, pulse::deadline_from_now());
  if (!modules) return std::unexpected(modules.error());
  std::vector<pulse::Module> out;
  for (const auto& m : *modules) {
    if (m.index == owner) continue;
    for (const char* key : {"master", "sink", "source"}) {
      auto value = pulse::argument_value(m.argument, key);
      if (value && (*value == endpoint || *value == endpoint + ".monitor")) {
        out.push_back(m);
        break;
      }
    }
  }
  return out;
}

// Where the module keeps its endpoint's properties: in the list it was given, else by the endpoint's
// kind. (A null sink made into a virtual source on PipeWire keeps them under sink_properties.)
std::string properties_key(const pulse::Module& module, DataFlow flow) {
  for (const char* key : {"sink_properties", "source_properties"}) {
    if (pulse::argument_value(module.argument, key)) return key;
  }
  return flow == DataFlow::Render ? "sink_properties" : "source_properties";
}

// Renames an endpoint a module made: the module is loaded again with the new description. When
// that load is refused, the module comes back as it was, so the endpoint is never lost.
std::expected<void, std::string> reload_with_description(pulse::Connection& c, DataFlow flow,
                                                         const std::string& endpoint, uint32_t owner) {
  auto module = pulse::module_info(c, owner, pulse::deadline_from_now());
  if (!module) return std::unexpected(module.error());
  auto argument = pulse::with_description(module->argument, properties_key(*module, flow), new_description(flow));
  if (!argument) return std::unexpected("the endpoint " + endpoint + " cannot be renamed: " + argument.error());
  auto hanging = dependents(c, endpoint, owner);
  if (!hanging) return std::unexpected(hanging.error());

  for (auto m = hanging->rbegin(); m != hanging->rend(); ++m) {
    if (auto unloaded = pulse::unload_module(c, *m, pulse::deadline_from_now()); !unloaded) {
      return std::unexpected(unloaded.error());
    }
  }
  auto unloaded = pulse::unload_module(c, *module, pulse::deadline_from_now());
  std::string failure;
  if (!unloaded) {
    failure = unloaded.error();
  } else if (auto loaded = pulse::load_module(c, module->name, *argument, pulse::deadline_from_now()); !loaded) {
    failure = loaded.error();
    if (auto back = pulse::load_module(c, module->name, module->argument, pulse::deadline_from_now()); !back) {
      failure += "; loading it as it was failed too: " + back.error();
    }
  } else if (auto listed = pulse::owner_module(c, flow, endpoint, pulse::deadline_from_now()); !listed) {
    // The caller (and the page after it) lists the endpoint again at once.
    failure = listed.error();
  }
  for (const auto& m : *hanging) {
    if (auto loaded = pulse::load_module(c, m.name, m.argument, pulse::deadline_from_now()); !loaded) {
      if (failure.empty()) failure = loaded.error();
    }
  }
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

// Renames an endpoint no module owns, on the server's command line, when it offers one.
class CommandLine {
 public:
  explicit CommandLine(std::string path) : path_(std::move(path)) {}

  std::expected<void, std::string> describe(DataFlow flow, const std::string& endpoint) {
    if (!session_) {
      auto opened = pulse::CommandSocket::open(path_);
      if (!opened) return std::unexpected(opened.error());
      session_.emplace(std::move(*opened));
    }
    // The command line splits at white space and takes names as they are.
    if (endpoint.find_first_of(" \t\r\n\"") != std::string::npos) {
      return std::unexpected("the endpoint " + endpoint + " cannot be named on the sound server's command line");
    }
    std::string command = std::string(flow == DataFlow::Render ? "update-sink-proplist " : "update-source-proplist ") +
                          endpoint + " device.description=" + pulse::quote_argument(new_description(flow));
    auto answer = session_->run(command);
    if (!answer) return std::unexpected(answer.error());
    // The server answers a change quietly; anything it prints is a refusal.
    if (!answer->empty()) return std::unexpected(*answer);
    return {};
  }

 private:
  std::string path_;
  std::optional<pulse::CommandSocket> session_;
};

std::expected<void, std::string> rename_all(DeviceHost& host, const std::string& command_socket) {
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error().text());

  std::unique_ptr<pulse::Connection> connection;
  CommandLine command_line(command_socket);
  bool found = false;
  for (DataFlow flow : {DataFlow::Render, DataFlow::Capture}) {
    for (const auto& device : *devices) {
      if (device.flow != flow || !device.name || device.name->find(kCableMarker) == std::string::npos) continue;
      if (!connection) {
        auto opened = pulse::Connection::open(pulse::deadline_from_now());
        if (!opened) return std::unexpected(opened.error().text());
        connection = std::move(*opened);
      }
      auto owner = pulse::owner_module(*connection, flow, device.id, pulse::deadline_from_now());
      if (!owner) return std::unexpected(owner.error());
      auto renamed = *owner ? reload_with_description(*connection, flow, device.id, **owner)
                            : command_line.describe(flow, device.id);
      if (!renamed) return std::unexpected(renamed.error());
      found = true;
    }
  }
  if (!found) return std::unexpected("VB-Cable not found");
  return {};
}

}  // namespace

std::expected<void, std::string> open_sound_settings() {
  char program[] = "pavucontrol";
  char tab[] = "--tab=4";
  char* argv[] = {program, tab, nullptr};
  pid_t pid;
  if (int failed = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ); failed != 0) {
    return std::unexpected("pavucontrol: " + std::string(std::strerror(failed)) + " (os error " +
                           std::to_string(failed) + ")");
  }
  // Reaped in the background, so the caller never waits for the settings window to close.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::expected<void, std::string> rename_endpoints(DeviceHost& host, const std::string& command_socket) {
  auto result = rename_all(host, command_socket);
  if (result) return result;
  auto opened = open_sound_settings();
  if (!opened) return std::unexpected(result.error() + std::string(kSettingsNotOpened) + opened.error());
  return result;
}

std::expected<void, std::string> rename_endpoints() {
  auto host = pulse::make_pulse_host();
  return rename_endpoints(*host, pulse::command_socket_path());
}

std::expected<void, std::string> rename_cable() { return rename_endpoints(); }

}  // namespace tamberlync::audio
