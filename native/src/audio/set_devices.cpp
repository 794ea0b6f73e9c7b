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

std::expected<void, std::string> open_devices(DeviceHost& host, const SetDevices& m, Opened& opened) {
  Device monitor_device;
  if (m.monitor.empty()) {
    auto device = host.default_output();
    if (!device) return std::unexpected("no default output device");
    monitor_device = std::move(*device);
  } else {
    auto device = find_output_device(host, m.monitor);
    if (!device) return std::unexpected(device.error());
    monitor_device = std::move(*device);
  }
  if (auto refused = refuse_as_headphones(monitor_device, m.monitor.empty())) return std::unexpected(*refused);
  auto monitor = open_output(host, monitor_device, std::nullopt);
  if (!monitor) return std::unexpected(monitor.error());

  if (m.cable.empty()) {
    opened.monitor = std::move(*monitor);
    return {};
  }

  Device mic_device;
  if (m.mic.empty()) {
    auto device = host.default_input();
    if (!device) return std::unexpected("no default input device");
    mic_device = std::move(*device);
  } else {
    auto devices = host.devices();
    if (!devices) return std::unexpected(devices.error().text());
    auto device = find_device(std::move(*devices), DataFlow::Capture, m.mic);
    if (!device) return std::unexpected(device.error());
    mic_device = std::move(*device);
  }
  // The capture is opened on this endpoint by its own name and may not be moved (see the stream),
  // so the server cannot hand it another source later either: when this one goes, it ends.
  if (auto refused = refuse_as_microphone(mic_device, m.mic.empty())) return std::unexpected(*refused);

  auto format = host.default_input_format(mic_device);
  if (!format) return std::unexpected(format.error().text());
  if (format->type != SampleType::F32) {
    return std::unexpected("mic sample format " + std::string(sample_type_name(format->type)) + " unsupported");
  }

  // 100 ms of microphone samples, counted in single samples.
  size_t capacity = static_cast<size_t>(static_cast<uint64_t>(format->rate) * format->channels / 10);
  auto [writer, reader] = make_mic_ring(capacity);
  auto failure = std::make_shared<StreamFailure>();
  auto capture = host.build_capture(
      mic_device, *format,
      [writer = std::move(writer)](std::span<const float> samples) mutable { mic_input_callback(writer, samples); },
      [failure](const DeviceError& error) {
        mic_error_callback(error);
        failure->report(error);
      });
  if (!capture) return std::unexpected(capture.error().text());
  if (auto started = (*capture)->start(); !started) return std::unexpected(started.error().text());
  if (format->channels == 0) return std::unexpected("mic has 0 channels");
  if (format->rate == 0) return std::unexpected("mic has 0 Hz");

  auto mic = std::make_unique<Mic>(std::move(*capture), std::move(reader), format->rate, format->channels, failure);

  auto cable_device = find_output_device(host, m.cable);
  if (!cable_device) return std::unexpected(cable_device.error());
  std::optional<uint32_t> cable_rate;
  if (format->rate >= kCableRateThreshold) cable_rate = format->rate;
  auto cable = open_output(host, *cable_device, cable_rate);
  if (!cable) return std::unexpected(cable.error());

  Mixer& mix = cable->mixer();
  // A mixer that hands the microphone back is no failure: the cable then carries the clips only.
  auto refused = mix.add(std::make_unique<Converter>(std::move(mic), mix.channels(), mix.rate()));
  refused.reset();

  opened.cable = std::move(*cable);
  opened.monitor = std::move(*monitor);
  opened.mic = CaptureWatch{mic_device.name.value_or(mic_device.id), std::move(failure)};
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
