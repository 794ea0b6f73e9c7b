#include "audio/pulse/device_watch.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/pulse/connection.h"

namespace tamberlync::audio::pulse {

struct DeviceWatch::Thread {
  std::function<void()> changed;
  std::chrono::milliseconds settle;
  std::chrono::milliseconds retry;
  std::atomic<bool> quit{false};
  // Guards `loop`, so that the destructor can wake the thread out of its poll.
  std::mutex mutex;
  std::condition_variable idle;  // the wait between two tries to connect
  pa_mainloop* loop = nullptr;
  std::optional<Clock::time_point> pending;  // when the last event of an unanswered burst came
  Clock::time_point burst_started;
  std::thread thread;

  void run() {
    while (!quit.load()) {
      auto connection = Connection::open(deadline_from_now());
      if (!connection) {
        std::unique_lock lock(mutex);
        idle.wait_for(lock, retry, [this] { return quit.load(); });
        continue;
      }
      {
        std::lock_guard lock(mutex);
        loop = (*connection)->loop();
      }
      // The server went away: what was there is gone.
      if (watch(**connection) && !quit.load()) changed();
      {
        std::lock_guard lock(mutex);
        loop = nullptr;
      }
    }
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* user) {
    auto* self = static_cast<Thread*>(user);
    auto now = Clock::now();
    if (!self->pending) self->burst_started = now;
    self->pending = now;
  }

  // Drives one connection until it fails or the watch stops, telling of the start (anything may
  // have changed while there was none) and of every settled burst of events. Answers whether it
  // subscribed.
  bool watch(Connection& c) {
    pa_context_set_subscribe_callback(c.context(), &Thread::on_event, this);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    if (!c.wait(pa_context_subscribe(c.context(), mask, nullptr, nullptr), deadline_from_now())) return false;
    changed();
    while (!quit.load() && c.alive()) {
      int timeout_us = -1;
      if (pending) {
        // A burst is answered once it has settled, or after a few settle times however long it goes on.
        auto due = std::min(*pending + settle, burst_started + 4 * settle);
        auto now = Clock::now();
        if (now >= due) {
          pending.reset();
          changed();
          continue;
        }
        timeout_us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(due - now).count());
      }
      if (pa_mainloop_prepare(c.loop(), timeout_us) < 0) break;
      if (pa_mainloop_poll(c.loop()) < 0) break;
      if (pa_mainloop_dispatch(c.loop()) < 0) break;
    }
    pending.reset();
    pa_context_set_subscribe_callback(c.context(), nullptr, nullptr);
    return true;
  }
};

DeviceWatch::DeviceWatch(std::function<void()> changed, std::chrono::milliseconds settle,
                         std::chrono::milliseconds retry)
    : thread_(std::make_unique<Thread>()) {
  thread_->changed = std::move(changed);
  thread_->settle = settle;
  thread_->retry = retry;
  thread_->thread = std::thread([t = thread_.get()] { t->run(); });
  pthread_setname_np(thread_->thread.native_handle(), "device watch");
}

DeviceWatch::~DeviceWatch() {
  {
    std::lock_guard lock(thread_->mutex);
    thread_->quit.store(true);
    if (thread_->loop) pa_mainloop_wakeup(thread_->loop);
  }
  thread_->idle.notify_all();
  thread_->thread.join();
}

}  // namespace tamberlync::audio::pulse

namespace tamberlync::audio {

std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) {
  return std::make_unique<pulse::DeviceWatch>(std::move(changed));
}

}  // namespace tamberlync::audio
