#include "audio/device_output.h"

namespace tamberlync::audio {
namespace {

std::expected<std::unique_ptr<Stream>, DeviceError> build(DeviceHost& host, const Device& device,
                                                           const StreamFormat& format, Mixer& mixer,
                                                           std::shared_ptr<StreamFailure> failure,
                                                           const char* name, Mixer* other = nullptr) {
  Mixer* m = &mixer;
  return host.build_playback(
      device, format, [m](float* out, size_t frames) { return m->render(out, frames); },
      // A failed output takes no new sources: voices added later are handed back. The engine
      // learns of it at its next sweep and ends what played there. Either stream of an output
      // failing fails the whole output.
      [m, other, failure = std::move(failure)](const DeviceError& error) {
        failure->report(error);
        m->mark_gone();
        if (other) other->mark_gone();
      },
      name);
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
  auto stream = build(host, device, wanted, *mixer, failure, kClipsStreamName);
  if (!stream && rate && *rate != native->rate) {
    mixer = std::make_unique<Mixer>(native->channels, native->rate);
    stream = build(host, device, *native, *mixer, failure, kClipsStreamName);
  }
  if (!stream) return std::unexpected(kStreamBuildFailed);
  // A press while a clip sounds is mixed into what the stream has queued, and a pause, seek or
  // stop is taken back out of it, so each is heard as soon as a press over silence is, however
  // deep the queue.
  Mixer* m = mixer.get();
  QueueMix mix{[m](float* out, size_t frames, uint64_t at) { return m->render_at(out, frames, at); },
               [m](float* out, size_t frames, uint64_t at) { return m->render_new(out, frames, at); },
               [m](float* block, size_t frames, uint64_t at) { return m->redo(block, frames, at); }};
  if (size_t history = (*stream)->mix_in_new(std::move(mix)); history > 0) {
    mixer->hold_new_sources();
    mixer->keep_history(history);
  }
  if (!(*stream)->start()) return std::unexpected(kStreamPlayFailed);
  // With nothing to play the stream sleeps; the next voice wakes it.
  mixer->set_on_add([s = stream->get()] { s->wake(); });
  return DeviceOutput(std::move(mixer), std::move(*stream), device.name.value_or(device.id), std::move(failure));
}

std::expected<void, std::string> DeviceOutput::pass_through(DeviceHost& host, const Device& device,
                                                            std::unique_ptr<Source> source) {
  if (!mixer_ || through_stream_) return std::unexpected(kStreamBuildFailed);
  auto mixer = std::make_unique<Mixer>(mixer_->channels(), mixer_->rate());
  StreamFormat format{mixer_->channels(), mixer_->rate(), SampleType::F32};
  auto stream = build(host, device, format, *mixer, failure_, kMicStreamName, mixer_.get());
  if (!stream) return std::unexpected(kStreamBuildFailed);
  // In place before the stream asks for its first block. A source handed back (the stream has
  // failed already) is no error here: the failure is told as the output's.
  (void)mixer->add(std::move(source));
  if (!(*stream)->start()) return std::unexpected(kStreamPlayFailed);
  through_mixer_ = std::move(mixer);
  through_stream_ = std::move(*stream);
  return {};
}

}  // namespace tamberlync::audio
