#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_host.h"
#include "audio/pulse/connection.h"

namespace tamberlync::audio::pulse {

// A module loaded into the sound server, as the server reports it.
struct Module {
  uint32_t index = 0;
  std::string name;
  std::string argument;
};

// The module that made the endpoint the server calls `endpoint`, or nothing when no module owns it
// (PipeWire's own devices, for instance); an endpoint not listed yet is waited for. Every call here
// gives up at the deadline.
std::expected<std::optional<uint32_t>, std::string> owner_module(Connection& c, DataFlow flow,
                                                                  const std::string& endpoint,
                                                                  Clock::time_point deadline);
// The server's name of the endpoint of `flow` that module `module` made (a sink's monitor is not
// one of its sources here), waited for until the deadline: the name the server gave it, which is
// not always the one asked for.
std::expected<std::string, std::string> endpoint_of_module(Connection& c, DataFlow flow, uint32_t module,
                                                           Clock::time_point deadline);
// `wanted`, or the first of `wanted`.2, `wanted`.3, ... that no endpoint of `flow` has (monitors
// included).
std::expected<std::string, std::string> free_endpoint_name(Connection& c, DataFlow flow, const std::string& wanted,
                                                           Clock::time_point deadline);
std::expected<std::vector<Module>, std::string> loaded_modules(Connection& c, Clock::time_point deadline);
std::expected<Module, std::string> module_info(Connection& c, uint32_t index, Clock::time_point deadline);
// Unloads a module and waits until the server has let it go, so its endpoints' names are free.
std::expected<void, std::string> unload_module(Connection& c, const Module& module, Clock::time_point deadline);
std::expected<uint32_t, std::string> load_module(Connection& c, const std::string& name, const std::string& argument,
                                                 Clock::time_point deadline);

}  // namespace tamberlync::audio::pulse
