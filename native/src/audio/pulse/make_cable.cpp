#include "audio/pulse/make_cable.h"

#include <mutex>
#include <optional>

#include "audio/pulse/connection.h"
#include "audio/pulse/module_arguments.h"
#include "audio/pulse/modules.h"
#include "audio/pulse/pulse_host.h"
#include "audio/rename_cable.h"

namespace tamberlync::audio::pulse {
namespace {

// The first listed endpoint of `flow` whose name holds the cable marker: its server name.
std::optional<std::string> cable_side(const std::vector<Device>& devices, DataFlow flow) {
  for (const auto& device : devices) {
    if (device.flow == flow && device.name && device.name->find(kCableMarker) != std::string::npos) return device.id;
  }
  return std::nullopt;
}

// One cable at a time, whoever asks: two presses (or a press and a second window) would each find
// no cable and each load one. The second finds the first one's cable once it gets its turn.
std::mutex& one_cable_at_a_time() {
  static std::mutex m;
  return m;
}

// What this call loaded, unloaded again when the cable cannot be made whole: half a cable would
// pass for a whole one, and the page would send sounds where no game hears them.
struct Loaded {
  Connection& c;
  std::optional<Module> sink;
  std::optional<Module> source;

  // The failure as the user is told it, with what became of the modules loaded for it.
  std::string give_up(const std::string& failure) {
    std::string text = "the cable could not be made whole: " + failure;
    std::string left;
    for (auto& module : {source, sink}) {
      if (!module) continue;
      if (auto gone = unload_module(c, *module, deadline_from_now()); !gone) left += "; " + gone.error();
    }
    if (!sink && !source) return text;
    return text + (left.empty() ? "; what was loaded for it was unloaded again" : left);
  }
};

}  // namespace

std::expected<CableMade, std::string> make_cable(DeviceHost& host, const CableModules& modules) {
  std::lock_guard turn(one_cable_at_a_time());
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error().text());
  const auto sink = cable_side(*devices, DataFlow::Render);
  const auto source = cable_side(*devices, DataFlow::Capture);
  if (sink && source) return CableMade::AlreadyThere;
  if (source) {
    return std::unexpected("the sound server has the cable's recording side (" + *source +
                           ") without its playback side; remove it first");
  }

  auto opened = Connection::open(deadline_from_now());
  if (!opened) return std::unexpected(opened.error().text());
  Connection& c = **opened;
  Loaded loaded{c, std::nullopt, std::nullopt};

  std::string sink_name;
  if (sink) {
    sink_name = *sink;
  } else {
    // Another sink may hold the usual name already (a cable of someone else's without the marker):
    // the server would give the new one another name, and a source on "cable_in.monitor" would
    // record that other sink. The name is chosen free, and the one the server gave is used.
    auto name = free_endpoint_name(c, DataFlow::Render, std::string(kCableSink), deadline_from_now());
    if (!name) return std::unexpected(name.error());
    auto argument = with_description("sink_name=" + *name, "sink_properties", kCableSinkDescription);
    if (!argument) return std::unexpected(argument.error());
    auto index = load_module(c, modules.sink, *argument, deadline_from_now());
    if (!index) return std::unexpected(index.error());
    loaded.sink = Module{*index, modules.sink, *argument};
    // PipeWire lists a module's endpoint a moment after it has answered the load.
    auto made = endpoint_of_module(c, DataFlow::Render, *index, deadline_from_now());
    if (!made) return std::unexpected(loaded.give_up(made.error()));
    sink_name = *made;
  }

  auto name = free_endpoint_name(c, DataFlow::Capture, std::string(kCableSource), deadline_from_now());
  if (!name) return std::unexpected(loaded.give_up(name.error()));
  auto argument =
      with_description("source_name=" + *name + " master=" + sink_name + ".monitor", "source_properties",
                       kCableSourceDescription);
  if (!argument) return std::unexpected(loaded.give_up(argument.error()));
  auto index = load_module(c, modules.source, *argument, deadline_from_now());
  if (!index) return std::unexpected(loaded.give_up(index.error()));
  loaded.source = Module{*index, modules.source, *argument};
  if (auto made = endpoint_of_module(c, DataFlow::Capture, *index, deadline_from_now()); !made) {
    return std::unexpected(loaded.give_up(made.error()));
  }
  return CableMade::Made;
}

}  // namespace tamberlync::audio::pulse

namespace tamberlync::audio {

std::expected<CableMade, std::string> make_cable(DeviceHost& host) { return pulse::make_cable(host, {}); }

std::expected<CableMade, std::string> make_cable() {
  auto host = pulse::make_pulse_host();
  return make_cable(*host);
}

}  // namespace tamberlync::audio
