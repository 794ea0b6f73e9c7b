#include "audio/device_output.h"

namespace tamberlync::audio {
namespace {

std::expected<std::unique_ptr<Stream>, DeviceError> build(DeviceHost& host, const Device& device,
                                                           const StreamFormat& format, Mixer& mixer,
                                                           std::shared_ptr<StreamFailure> failure) {
  Mixer* m = &mixer;
  return host.build_playback(
      device, format, [m](float* out, size_t frames) { return m->render(out, frames); },
      // A failed output takes no new sources: voices added later are handed back. The engine
      // learns of it at its next sweep and ends what played there.
      [m, failure = std::move(failure)](const DeviceError& error) {
        failure->report(error);
        m->mark_gone();
      });
}

}  // namespace

std::expected<DeviceOutput, std::string> open_output(DeviceHost& host, const Device& device,
                                                     std::optional<uint32_t> rate) {
  auto native = host.default_output_format(device);
  if (!native || native->channels == 0 || native->rate == 0) return std::unexpected(kNoOutputConfig);

  StreamFormat wanted = *native;
  if (rate) wanted.rate = *rate;
  auto failure = std::make_shared<StreamFailure>();
  auto mixer = std::make_unique<Mixer>(wanted.channels, wanted.rate);
  auto stream = build(host, device, wanted, *mixer, failure);
  if (!stream && rate && *rate != native->rate) {
    mixer = std::make_unique<Mixer>(native->channels, native->rate);
    stream = build(host, device, *native, *mixer, failure);
  }
  if (!stream) return std::unexpected(kStreamBuildFailed);
  if (!(*stream)->start()) return std::unexpected(kStreamPlayFailed);
  // With nothing to play the stream sleeps; the next voice wakes it.
  mixer->set_on_add([s = stream->get()] { s->wake(); });
  return DeviceOutput(std::move(mixer), std::move(*stream), device.name.value_or(device.id), std::move(failure));
}

}  // namespace tamberlync::audio
