/*
 * Implements DeviceHost over the PulseAudio client API. Device lists, defaults and formats come
 * from the introspection calls, and streams are built by open_playback and open_capture. Each
 * query opens a fresh Connection with its own deadline. It issues one or two calls whose callbacks
 * fill a Collector, then turns the result into Device or StreamFormat values. A device's id is the
 * server's endpoint name. make_device_host selects this host as the program's device layer.
 */
#include "audio/pulse/pulse_host.h"

#include <string>
#include <vector>

#include "audio/pulse/connection.h"
#include "audio/pulse/stream.h"

namespace tamberlync::audio::pulse {
namespace {

// One endpoint as listed: `id` is the server's name used to open streams, and `spec` is its own
// sample spec.
struct EndpointInfo {
  std::string id;
  std::string description;
  pa_sample_spec spec{};
  bool monitor = false;
};

// Collects list answers of the introspection API; `eol` marks the end of the list.
struct Collector {
  std::vector<EndpointInfo> items;
  bool failed = false;
  bool monitors = false;  // keep sources that are a sink's monitor (marked)
};

void collect_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* out = static_cast<Collector*>(user);
  if (eol < 0) out->failed = true;
  if (eol != 0 || !info) return;
  out->items.push_back({info->name, info->description ? info->description : "", info->sample_spec, false});
}

void collect_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* out = static_cast<Collector*>(user);
  if (eol < 0) out->failed = true;
  if (eol != 0 || !info) return;
  // What a sink plays, not a recording endpoint: only asked for when it is the server's default.
  bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  // Monitors are dropped unless asked for, so devices() never lists a monitor source, while
  // default_device can return one.
  if (monitor && !out->monitors) return;
  out->items.push_back({info->name, info->description ? info->description : "", info->sample_spec, monitor});
}

// A null `name` lists every endpoint of the flow; otherwise the single endpoint of that name is
// looked up, giving zero or one item.
std::expected<std::vector<EndpointInfo>, DeviceError> list(Connection& c, DataFlow flow, const char* name,
                                                            Clock::time_point deadline, bool monitors = false) {
  Collector got;
  got.monitors = monitors;
  pa_operation* op = nullptr;
  if (flow == DataFlow::Render) {
    op = name ? pa_context_get_sink_info_by_name(c.context(), name, collect_sink, &got)
              : pa_context_get_sink_info_list(c.context(), collect_sink, &got);
  } else {
    op = name ? pa_context_get_source_info_by_name(c.context(), name, collect_source, &got)
              : pa_context_get_source_info_list(c.context(), collect_source, &got);
  }
  if (!c.wait(op, deadline)) return std::unexpected(host_unavailable());
  // A look-up by name of an endpoint that is gone answers with an error instead of an item.
  if (got.failed && !name) return std::unexpected(DeviceError{DeviceErrorKind::BackendSpecific, std::nullopt});
  return got.items;
}

Device to_device(DataFlow flow, const EndpointInfo& info) {
  return Device{flow, info.id, info.description, info.monitor};
}

std::expected<StreamFormat, DeviceError> format_of(DataFlow flow, const Device& device) {
  auto deadline = deadline_from_now();
  auto c = Connection::open(deadline);
  if (!c) return std::unexpected(c.error());
  // Looked up by server name, so at most one item comes back.
  auto found = list(**c, flow, device.id.c_str(), deadline);
  if (!found) return std::unexpected(found.error());
  // A vanished endpoint reaches here as an empty list, because list ignores failure on by-name
  // lookups, and is reported as not available.
  if (found->empty()) return std::unexpected(DeviceError{DeviceErrorKind::DeviceNotAvailable, std::nullopt});
  const pa_sample_spec& spec = found->front().spec;
  // The server converts to and from every endpoint's own sample format, so 32-bit float is what
  // the program asks for everywhere; channels and rate are the endpoint's.
  return StreamFormat{spec.channels, spec.rate, SampleType::F32};
}

// Holds no state: every method opens and closes its own connection.
class PulseHost final : public DeviceHost {
 public:
  std::expected<std::vector<Device>, DeviceError> devices() override {
    auto deadline = deadline_from_now();
    auto c = Connection::open(deadline);
    if (!c) return std::unexpected(c.error());
    // Sinks are listed before sources, so the result holds every playback device first. A failure
    // of either listing fails the whole call.
    auto sinks = list(**c, DataFlow::Render, nullptr, deadline);
    if (!sinks) return std::unexpected(sinks.error());
    auto sources = list(**c, DataFlow::Capture, nullptr, deadline);
    if (!sources) return std::unexpected(sources.error());
    std::vector<Device> out;
    for (const auto& s : *sinks) out.push_back(to_device(DataFlow::Render, s));
    for (const auto& s : *sources) out.push_back(to_device(DataFlow::Capture, s));
    return out;
  }

  std::optional<Device> default_output() override { return default_device(DataFlow::Render); }
  std::optional<Device> default_input() override { return default_device(DataFlow::Capture); }

  std::expected<StreamFormat, DeviceError> default_output_format(const Device& device) override {
    return format_of(DataFlow::Render, device);
  }
  std::expected<StreamFormat, DeviceError> default_input_format(const Device& device) override {
    return format_of(DataFlow::Capture, device);
  }

  std::expected<std::unique_ptr<Stream>, DeviceError> build_playback(const Device& device, const StreamFormat& format,
                                                                     RenderCallback render,
                                                                     StreamErrorCallback on_error,
                                                                     const std::string& name) override {
    // The device id is the sink or source name the stream connects to.
    return open_playback(device.id, format, std::move(render), std::move(on_error), name);
  }
  std::expected<std::unique_ptr<Stream>, DeviceError> build_capture(const Device& device, const StreamFormat& format,
                                                                    CaptureCallback on_data,
                                                                    StreamErrorCallback on_error) override {
    return open_capture(device.id, format, std::move(on_data), std::move(on_error));
  }

 private:
  // Takes two round trips: the server info for the default's name, then a by-name lookup for its
  // details. Any failure, including no connection, gives no device.
  static std::optional<Device> default_device(DataFlow flow) {
    auto deadline = deadline_from_now();
    auto c = Connection::open(deadline);
    if (!c) return std::nullopt;
    std::string name;
    bool have = false;
    // Points at locals so that a captureless lambda, convertible to the C callback type, can fill
    // them through the user pointer.
    struct Answer {
      std::string* name;
      bool* have;
      DataFlow flow;
    } answer{&name, &have, flow};
    pa_operation* op = pa_context_get_server_info(
        (*c)->context(),
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* a = static_cast<Answer*>(user);
          if (!info) return;
          const char* n = a->flow == DataFlow::Render ? info->default_sink_name : info->default_source_name;
          // An empty default name counts as having no default.
          if (n && *n) {
            *a->name = n;
            *a->have = true;
          }
        },
        &answer);
    if (!(*c)->wait(op, deadline) || !have) return std::nullopt;
    // A default source may be a sink's monitor: it comes marked, and the caller decides.
    auto found = list(**c, flow, name.c_str(), deadline, true);
    if (!found || found->empty()) return std::nullopt;
    return to_device(flow, found->front());
  }
};

}  // namespace

// Each call makes a new host, with nothing shared between them.
std::unique_ptr<DeviceHost> make_pulse_host() { return std::make_unique<PulseHost>(); }

}  // namespace tamberlync::audio::pulse

namespace tamberlync::audio {

// Routes the generic device-host factory to the PulseAudio host.
std::unique_ptr<DeviceHost> make_device_host() { return pulse::make_pulse_host(); }

}  // namespace tamberlync::audio
