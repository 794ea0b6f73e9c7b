#include "audio/make_cable.h"

#include <optional>

#include "audio/pulse/connection.h"
#include "audio/pulse/module_arguments.h"
#include "audio/pulse/modules.h"
#include "audio/pulse/pulse_host.h"
#include "audio/rename_cable.h"

namespace tamberlync::audio {
namespace {

// The first listed endpoint of `flow` whose name holds the cable marker: its server name.
std::optional<std::string> cable_side(const std::vector<Device>& devices, DataFlow flow) {
  for (const auto& device : devices) {
    if (device.flow == flow && device.name && device.name->find(kCableMarker) != std::string::npos) return device.id;
  }
  return std::nullopt;
}

}  // namespace

std::expected<CableMade, std::string> make_cable(DeviceHost& host) {
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error().text());
  const auto sink = cable_side(*devices, DataFlow::Render);
  const auto source = cable_side(*devices, DataFlow::Capture);
  if (sink && source) return CableMade::AlreadyThere;
  if (source) {
    return std::unexpected("the sound server has the cable's recording side (" + *source +
                           ") without its playback side; remove it first");
  }

  auto opened = pulse::Connection::open(pulse::deadline_from_now());
  if (!opened) return std::unexpected(opened.error().text());
  pulse::Connection& c = **opened;

  std::optional<uint32_t> made_sink;
  std::string sink_name;
  if (sink) {
    sink_name = *sink;
  } else {
    auto argument = pulse::with_description("sink_name=" + std::string(kCableSink), "sink_properties", kCableSinkDescription);
    if (!argument) return std::unexpected(argument.error());
    auto loaded = pulse::load_module(c, "module-null-sink", *argument, pulse::deadline_from_now());
    if (!loaded) return std::unexpected(loaded.error());
    made_sink = *loaded;
    sink_name = kCableSink;
    // PipeWire lists a module's endpoint a moment after it has answered the load.
    if (auto listed = pulse::owner_module(c, DataFlow::Render, sink_name, pulse::deadline_from_now()); !listed) {
      return std::unexpected(listed.error());
    }
  }

  std::string failure;
  auto argument = pulse::with_description("source_name=" + std::string(kCableSource) + " master=" + sink_name + ".monitor",
                                  "source_properties", kCableSourceDescription);
  if (!argument) {
    failure = argument.error();
  } else if (auto loaded = pulse::load_module(c, "module-remap-source", *argument, pulse::deadline_from_now()); !loaded) {
    failure = loaded.error();
  } else if (auto listed = pulse::owner_module(c, DataFlow::Capture, std::string(kCableSource), pulse::deadline_from_now());
             !listed) {
    failure = listed.error();
  }
  if (failure.empty()) return CableMade::Made;
  // Half a cable would pass for a whole one: the page would send sounds where no game hears them.
  if (made_sink) (void)pulse::unload_module(c, pulse::Module{*made_sink, "module-null-sink", {}}, pulse::deadline_from_now());
  return std::unexpected(failure);
}

std::expected<CableMade, std::string> make_cable() {
  auto host = pulse::make_pulse_host();
  return make_cable(*host);
}

}  // namespace tamberlync::audio
