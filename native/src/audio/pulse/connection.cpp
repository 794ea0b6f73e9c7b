/*
 * Opens a client context to the sound server on a private pa_mainloop and drives that loop on the
 * calling thread. open creates the loop and context, connects without autospawn, and runs the loop
 * until the context is ready or the deadline passes. run_until and wait turn the loop in slices,
 * checking the condition and the connection between slices. wait cancels an unfinished operation
 * and drops its reference on every path.
 */
#include "audio/pulse/connection.h"

namespace tamberlync::audio::pulse {

DeviceError host_unavailable() { return DeviceError{DeviceErrorKind::HostNotAvailable, std::nullopt}; }

std::expected<std::unique_ptr<Connection>, DeviceError> Connection::open(Clock::time_point deadline) {
  // The object is owned from the start, so each early return frees whatever was already created;
  // the destructor skips null members.
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_mainloop_new();
  if (!c->loop_) return std::unexpected(DeviceError{DeviceErrorKind::ResourceLimit, std::nullopt});
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tamberlync");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tamberlync.app");
  c->context_ = pa_context_new_with_proplist(pa_mainloop_get_api(c->loop_), "Tamberlync", props);
  pa_proplist_free(props);
  if (!c->context_) return std::unexpected(DeviceError{DeviceErrorKind::ResourceLimit, std::nullopt});
  // No autospawn: a missing server is reported, never started behind the user's back.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(host_unavailable());
  }
  pa_context* ctx = c->context_;
  bool ready = c->run_until([ctx] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; }, deadline);
  // A failed context and a passed deadline are both reported as an unavailable host.
  if (!ready) return std::unexpected(host_unavailable());
  return c;
}

Connection::~Connection() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  // The context made from this loop's API is released before the loop.
  if (loop_) pa_mainloop_free(loop_);
}

bool Connection::alive() const {
  pa_context_state_t s = pa_context_get_state(context_);
  return s != PA_CONTEXT_FAILED && s != PA_CONTEXT_TERMINATED;
}

bool Connection::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (!alive()) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // Slices last at most 100 ms, so done() and alive() are checked again even when no event
    // comes: 2.5 s left waits 100000 µs, 40 ms left waits 40000. The cap also keeps the value
    // within int.
    int timeout_us = static_cast<int>(std::min<long long>(left, 100'000));
    if (pa_mainloop_prepare(loop_, timeout_us) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    if (pa_mainloop_dispatch(loop_) < 0) return false;
  }
  return true;
}

bool Connection::wait(pa_operation* op, Clock::time_point deadline) {
  // A null operation means the request could not be made, which counts as failure.
  if (!op) return false;
  bool done = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
  // An operation still running at the deadline is cancelled, so a late reply is not dispatched to
  // it.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

}  // namespace tamberlync::audio::pulse
