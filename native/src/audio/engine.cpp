#include "audio/engine.h"

#include <chrono>

#include "audio/clip_loader.h"
#include "audio/clip_stream.h"

namespace tamberlync::audio {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The longest the loop waits for a message before it sweeps anyway.
constexpr std::chrono::milliseconds kSweepInterval{100};
// While a press loads, how often the loop looks whether it has.
constexpr std::chrono::milliseconds kLoadLook{2};
// Threads that open and prime clips: enough that one slow file holds up no other press.
constexpr size_t kLoaderThreads = 4;

}  // namespace

Engine::Engine(DeviceHost& host, EventSink& events, Loading loading) : host_(host), events_(events) {
  if (loading == Loading::OffThread) loader_ = std::make_unique<ClipLoader>(cache_, kLoaderThreads);
}

void Engine::set_on_loaded(std::function<void()> on_loaded) {
  if (loader_) loader_->set_on_done(std::move(on_loaded));
}

Engine::~Engine() {
  // Loads under way finish first; nothing they made ever plays.
  loader_.reset();
  loading_.clear();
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
                 [&](SetDevices& m) {
                   // Every clip ends, and the outputs a loading press was meant for go.
                   cancel_loading(StopPredicate{StopPredicate::Kind::All, {}});
                   set_devices(m);
                 },
                 [&](Play& m) { play(m); },
                 [&](Stop& m) {
                   stop = {StopPredicate::Kind::Key, std::move(m.key)};
                   cancel_loading(stop);
                 },
                 [&](StopAll&) {
                   stop.kind = StopPredicate::Kind::All;
                   cancel_loading(stop);
                 },
                 [&](Pause& m) { pause(m.key, true); },
                 [&](Resume& m) { pause(m.key, false); },
                 [&](Seek& m) { seek(m); },
                 [&](SetVolume& m) { set_volume(m.volume); },
             },
             command);
  sweep(stop);
}

void audio_thread(EngineReceiver commands, std::shared_ptr<EventSink> events, std::unique_ptr<DeviceHost> host) {
  Engine engine(*host, *events, Engine::Loading::OffThread);
  // A press that has loaded ends the wait below at once, rather than at the next look.
  engine.set_on_loaded(commands.poker());
  using Clock = std::chrono::steady_clock;
  auto sweep_due = Clock::now() + kSweepInterval;
  for (;;) {
    // A press that loads is looked for often, so that it starts as soon as it is ready.
    auto wake = engine.loading() ? std::min(sweep_due, Clock::now() + kLoadLook) : sweep_due;
    auto got = commands.receive_until(wake);
    if (got.status == EngineChannel::Status::Disconnected) break;
    if (got.status == EngineChannel::Status::Timeout) {
      if (Clock::now() < sweep_due) {
        engine.start_loaded();
        continue;
      }
      engine.sweep(StopPredicate{});
    } else {
      engine.handle(std::move(*got.message));
    }
    sweep_due = Clock::now() + kSweepInterval;
  }
}

void audio_thread(EngineReceiver commands, std::shared_ptr<EventSink> events) {
  audio_thread(std::move(commands), std::move(events), make_device_host());
}

}  // namespace tamberlync::audio
