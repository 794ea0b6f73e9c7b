#include "audio/engine.h"

#include <chrono>

#include "audio/clip_stream.h"

namespace tamberlync::audio {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The longest the loop waits for a message before it sweeps anyway.
constexpr std::chrono::milliseconds kSweepInterval{100};

}  // namespace

Engine::Engine(DeviceHost& host, EventSink& events) : host_(host), events_(events) {}

Engine::~Engine() {
  state_.durations.clear();
  // Records go in list order; each release stops its voice.
  for (auto& record : state_.active) {
    Voice released = std::move(record.voice);
  }
  state_.active.clear();
  // Decoding that nobody hears stops at its next block; each clip waits for its thread as it goes.
  for (auto& playing : decoding_) playing.clip->cancel();
  decoding_.clear();
  state_.monitor.reset();
  state_.cable.reset();
}

void Engine::handle(EngineCommand command) {
  StopPredicate stop;
  std::visit(Overloaded{
                 [&](SetDevices& m) { set_devices(m); },
                 [&](Play& m) { play(m); },
                 [&](Stop& m) { stop = {StopPredicate::Kind::Key, std::move(m.key)}; },
                 [&](StopAll&) { stop.kind = StopPredicate::Kind::All; },
                 [&](Pause& m) { pause(m.key, true); },
                 [&](Resume& m) { pause(m.key, false); },
                 [&](Seek& m) { seek(m); },
                 [&](SetVolume& m) { set_volume(m.volume); },
             },
             command);
  sweep(stop);
}

void audio_thread(EngineReceiver commands, std::shared_ptr<EventSink> events, std::unique_ptr<DeviceHost> host) {
  Engine engine(*host, *events);
  for (;;) {
    auto got = commands.receive_until(std::chrono::steady_clock::now() + kSweepInterval);
    if (got.status == EngineChannel::Status::Disconnected) break;
    if (got.status == EngineChannel::Status::Timeout) {
      engine.sweep(StopPredicate{});
      continue;
    }
    engine.handle(std::move(*got.message));
  }
}

void audio_thread(EngineReceiver commands, std::shared_ptr<EventSink> events) {
  audio_thread(std::move(commands), std::move(events), make_device_host());
}

}  // namespace tamberlync::audio
