/*
 * Queries a PulseAudio-protocol server about its modules and endpoints, and loads or unloads
 * modules. Each call waits on the caller's Connection until a deadline the caller gives. A query
 * hands the introspection API a callback and a small collector struct by pointer. The callbacks
 * fill the collector as items arrive, and the public function reads it only after Connection::wait
 * has returned true. Lookups that can run ahead of the server creating or removing endpoints poll
 * until the deadline: every 20 ms, or every 5 ms while unloading.
 */
#include "audio/pulse/modules.h"

#include <algorithm>
#include <thread>

namespace tamberlync::audio::pulse {
namespace {

// Reads the context's last error code, so it describes a failure only when called right after the
// operation that failed.
std::string server_error(Connection& c) { return pa_strerror(pa_context_errno(c.context())); }

std::string no_answer() { return "the sound server did not answer"; }

std::string describe(const Module& m) { return "module " + std::to_string(m.index) + " (" + m.name + ")"; }

struct ModuleList {
  std::vector<Module> items;
  bool failed = false;
};

// Runs once per module, then once more with eol set. An eol of 0 carries an item, a positive eol
// ends the list and a negative one marks failure. Null names and arguments become empty strings.
void collect_module(pa_context*, const pa_module_info* info, int eol, void* user) {
  auto* out = static_cast<ModuleList*>(user);
  if (eol < 0) out->failed = true;
  if (eol != 0 || !info) return;
  out->items.push_back({info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
}

// `found` tells an endpoint listed without an owner (found, module empty) apart from one not
// listed at all (found false), which owner_module keeps polling for.
struct Owner {
  std::optional<uint32_t> module;
  bool found = false;
};

template <typename Info>
void note_owner(pa_context*, const Info* info, int eol, void* user) {
  auto* out = static_cast<Owner*>(user);
  // No failure flag here: a by-name lookup of an absent endpoint only leaves `found` false.
  if (eol != 0 || !info) return;
  out->found = true;
  // PA_INVALID_INDEX as owner becomes an empty optional, which owner_module returns as a success.
  if (info->owner_module != PA_INVALID_INDEX) out->module = info->owner_module;
}

// Every endpoint of one direction: its name, the module that made it, and whether it is a sink's monitor.
struct Listed {
  std::string name;
  uint32_t owner = PA_INVALID_INDEX;
  bool monitor = false;
};
struct Endpoints {
  std::vector<Listed> items;
  bool failed = false;
};

void collect_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* out = static_cast<Endpoints*>(user);
  if (eol < 0) out->failed = true;
  if (eol != 0 || !info) return;
  // Sinks are never monitors.
  out->items.push_back({info->name ? info->name : "", info->owner_module, false});
}

void collect_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* out = static_cast<Endpoints*>(user);
  if (eol < 0) out->failed = true;
  if (eol != 0 || !info) return;
  // A source is a monitor when monitor_of_sink holds a valid sink index.
  out->items.push_back({info->name ? info->name : "", info->owner_module, info->monitor_of_sink != PA_INVALID_INDEX});
}

// The flow picks the list: sinks for Render, sources otherwise, monitors kept.
std::expected<std::vector<Listed>, std::string> list_endpoints(Connection& c, DataFlow flow,
                                                               Clock::time_point deadline) {
  Endpoints got;
  pa_operation* op = flow == DataFlow::Render ? pa_context_get_sink_info_list(c.context(), collect_sink, &got)
                                              : pa_context_get_source_info_list(c.context(), collect_source, &got);
  if (!c.wait(op, deadline)) return std::unexpected(no_answer());
  if (got.failed) return std::unexpected("the sound server did not list its endpoints: " + server_error(c));
  return got.items;
}

}  // namespace

std::expected<std::string, std::string> endpoint_of_module(Connection& c, DataFlow flow, uint32_t module,
                                                           Clock::time_point deadline) {
  // Each pass lists every endpoint again, and the first non-monitor owned by `module` wins.
  for (;;) {
    auto listed = list_endpoints(c, flow, deadline);
    if (!listed) return std::unexpected(listed.error());
    for (const Listed& e : *listed) {
      if (e.owner == module && !e.monitor) return e.name;
    }
    if (Clock::now() >= deadline) {
      return std::unexpected("module " + std::to_string(module) + " made no " +
                             (flow == DataFlow::Render ? "playback" : "recording") + " endpoint");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<std::string, std::string> free_endpoint_name(Connection& c, DataFlow flow, const std::string& wanted,
                                                           Clock::time_point deadline) {
  auto listed = list_endpoints(c, flow, deadline);
  if (!listed) return std::unexpected(listed.error());
  auto taken = [&](const std::string& name) {
    return std::any_of(listed->begin(), listed->end(), [&](const Listed& e) { return e.name == name; });
  };
  std::string name = wanted;
  // For example, wanted "cable" with "cable" and "cable.2" listed: "cable.2" is taken, so
  // "cable.3" is returned. Numbering starts at 2 because the bare name counts as the first.
  for (int n = 2; taken(name); ++n) name = wanted + "." + std::to_string(n);
  return name;
}

std::expected<std::optional<uint32_t>, std::string> owner_module(Connection& c, DataFlow flow,
                                                                  const std::string& endpoint,
                                                                  Clock::time_point deadline) {
  // PipeWire makes a module's endpoints after it has answered the load, so an endpoint loaded a
  // moment ago may not be listed yet: it is asked for again until the deadline.
  for (;;) {
    Owner owner;
    pa_operation* op = flow == DataFlow::Render
                           ? pa_context_get_sink_info_by_name(c.context(), endpoint.c_str(), note_owner<pa_sink_info>,
                                                              &owner)
                           : pa_context_get_source_info_by_name(c.context(), endpoint.c_str(),
                                                                note_owner<pa_source_info>, &owner);
    if (!c.wait(op, deadline)) return std::unexpected(no_answer());
    // Returns even when the optional is empty: the endpoint exists but no module owns it.
    if (owner.found) return owner.module;
    if (Clock::now() >= deadline) return std::unexpected("the endpoint " + endpoint + " is gone");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<std::vector<Module>, std::string> loaded_modules(Connection& c, Clock::time_point deadline) {
  ModuleList list;
  if (!c.wait(pa_context_get_module_info_list(c.context(), collect_module, &list), deadline)) {
    return std::unexpected(no_answer());
  }
  if (list.failed) return std::unexpected("the sound server did not list its modules: " + server_error(c));
  return list.items;
}

std::expected<Module, std::string> module_info(Connection& c, uint32_t index, Clock::time_point deadline) {
  ModuleList list;
  if (!c.wait(pa_context_get_module_info(c.context(), index, collect_module, &list), deadline)) {
    return std::unexpected(no_answer());
  }
  // No failure flag is kept for a single lookup, so any answer without an item counts as the
  // module being gone. unload_module's polling relies on this.
  if (list.items.empty()) return std::unexpected("module " + std::to_string(index) + " is gone");
  return list.items.front();
}

std::expected<void, std::string> unload_module(Connection& c, const Module& module, Clock::time_point deadline) {
  // Starts at 0, so the unload counts as refused unless the callback reports success.
  int success = 0;
  pa_operation* op = pa_context_unload_module(
      c.context(), module.index, [](pa_context*, int ok, void* user) { *static_cast<int*>(user) = ok; }, &success);
  if (!c.wait(op, deadline)) return std::unexpected(no_answer());
  if (!success) return std::unexpected("the sound server refused to unload " + describe(module) + ": " + server_error(c));
  // PulseAudio answers before the module is gone; its endpoints' names stay taken until then.
  while (module_info(c, module.index, deadline)) {
    if (Clock::now() >= deadline) return std::unexpected(no_answer());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

std::expected<uint32_t, std::string> load_module(Connection& c, const std::string& name, const std::string& argument,
                                                 Clock::time_point deadline) {
  // Starts at PA_INVALID_INDEX, which is also what the load callback reports on failure, so both
  // cases end in the refusal below.
  uint32_t index = PA_INVALID_INDEX;
  pa_operation* op = pa_context_load_module(
      c.context(), name.c_str(), argument.c_str(),
      [](pa_context*, uint32_t loaded, void* user) { *static_cast<uint32_t*>(user) = loaded; }, &index);
  if (!c.wait(op, deadline)) return std::unexpected(no_answer());
  if (index == PA_INVALID_INDEX) {
    return std::unexpected("the sound server refused to load " + name + " " + argument + ": " + server_error(c));
  }
  return index;
}

}  // namespace tamberlync::audio::pulse
