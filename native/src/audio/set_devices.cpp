#include <memory>

#include "audio/converter.h"
#include "audio/device_roles.h"
#include "audio/engine.h"
#include "audio/mic.h"

namespace tamberlync::audio {
namespace {

// A microphone rate at or above this is asked of the cable output, so the microphone passes
// without rate conversion; below it the cable keeps its own rate.
constexpr uint32_t kCableRateThreshold = 44'100;

}  // namespace

namespace {

// Steps 3 to 17 of applying a device choice. Everything built here is released by the caller's
// scope on failure: the microphone (capture first) before the monitor output.
struct Opened {
  std::optional<DeviceOutput> monitor;
  std::optional<DeviceOutput> cable;
  std::optional<CaptureWatch> mic;
};

// The device a choice names: the server's default for `flow` when the name is empty, else the
// device of that flow by that name.
std::expected<Device, std::string> choose_device(DeviceHost& host, DataFlow flow, const std::string& name) {
  if (name.empty()) {
    bool render = flow == DataFlow::Render;
    auto device = render ? host.default_output() : host.default_input();
    if (!device) return std::unexpected(render ? "no default output device" : "no default input device");
    return std::move(*device);
  }
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error().text());
  return find_device(std::move(*devices), flow, name);
}

std::expected<DeviceOutput, std::string> open_monitor(DeviceHost& host, const std::string& name) {
  auto device = choose_device(host, DataFlow::Render, name);
  if (!device) return std::unexpected(device.error());
  if (auto refused = refuse_as_headphones(*device, name.empty())) return std::unexpected(*refused);
  return open_output(host, *device, std::nullopt);
}

// The microphone as a source of the cable's mix, its capture not yet started, and what watches it.
struct OpenedMic {
  std::unique_ptr<Mic> source;
  CaptureWatch watch;
};

std::expected<OpenedMic, std::string> open_mic(DeviceHost& host, const std::string& name) {
  auto device = choose_device(host, DataFlow::Capture, name);
  if (!device) return std::unexpected(device.error());
  // The capture is opened on this endpoint by its own name and may not be moved (see the stream),
  // so the server cannot hand it another source later either: when this one goes, it ends.
  if (auto refused = refuse_as_microphone(*device, name.empty())) return std::unexpected(*refused);

  auto format = host.default_input_format(*device);
  if (!format) return std::unexpected(format.error().text());

  // 200 ms of microphone samples, counted in single samples: the microphone's cushion (mic.h) and
  // room above it for capture blocks that come late and then all at once.
  size_t capacity = static_cast<size_t>(static_cast<uint64_t>(format->rate) * format->channels / 5);
  auto [writer, reader] = make_mic_ring(capacity);
  auto failure = std::make_shared<StreamFailure>();
  auto capture = host.build_capture(
      *device, *format,
      [writer = std::move(writer)](std::span<const float> samples) mutable { mic_input_callback(writer, samples); },
      [failure](const DeviceError& error) {
        mic_error_callback(error);
        failure->report(error);
      });
  if (!capture) return std::unexpected(capture.error().text());
  if (format->channels == 0) return std::unexpected("mic has 0 channels");
  if (format->rate == 0) return std::unexpected("mic has 0 Hz");

  auto mic = std::make_unique<Mic>(std::move(*capture), std::move(reader), format->rate, format->channels, failure);
  return OpenedMic{std::move(mic), CaptureWatch{device->name.value_or(device->id), std::move(failure)}};
}

// The cable with the microphone passing through it on a stream of its own, in the cable's format.
// The capture starts before the microphone is handed to the cable's mix, which owns it from then
// on; what it captured while the microphone's stream was being opened is dropped at the stream's
// first read (Mic::read), so it never waits in the ring ahead of the voice.
std::expected<DeviceOutput, std::string> open_cable(DeviceHost& host, const std::string& name,
                                                    std::unique_ptr<Mic> mic) {
  auto device = find_output_device(host, name);
  if (!device) return std::unexpected(device.error());
  std::optional<uint32_t> rate;
  if (mic->rate() >= kCableRateThreshold) rate = mic->rate();
  auto cable = open_output(host, *device, rate);
  if (!cable) return cable;
  if (auto started = mic->start(); !started) return std::unexpected(started.error().text());
  auto voice = std::make_unique<Converter>(std::move(mic), cable->mixer().channels(), cable->rate());
  if (auto through = cable->pass_through(host, *device, std::move(voice)); !through) {
    return std::unexpected(through.error());
  }
  return cable;
}

std::expected<void, std::string> open_devices(DeviceHost& host, const SetDevices& m, Opened& opened) {
  auto monitor = open_monitor(host, m.monitor);
  if (!monitor) return std::unexpected(monitor.error());

  if (m.cable.empty()) {
    opened.monitor = std::move(*monitor);
    return {};
  }

  auto mic = open_mic(host, m.mic);
  if (!mic) return std::unexpected(mic.error());
  auto cable = open_cable(host, m.cable, std::move(mic->source));
  if (!cable) return std::unexpected(cable.error());

  opened.cable = std::move(*cable);
  opened.monitor = std::move(*monitor);
  opened.mic = std::move(mic->watch);
  return {};
}

}  // namespace

void Engine::set_devices(SetDevices& message) {
  std::vector<std::string> ended;
  for (auto& record : state_.active) {
    ended.push_back(record.key);
    Voice released = std::move(record.voice);
  }
  state_.active.clear();
  emit_ended(std::move(ended));

  state_.mic.reset();
  state_.cable.reset();
  state_.monitor.reset();

  Opened opened;
  auto result = open_devices(host_, message, opened);
  if (result) {
    state_.cable = std::move(opened.cable);
    state_.monitor = std::move(opened.monitor);
    state_.mic = std::move(opened.mic);
  }
  message.reply.send(std::move(result));
}

}  // namespace tamberlync::audio
