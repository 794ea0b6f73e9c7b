#include "audio/pulse/stream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/pulse/connection.h"
#include "audio/realtime.h"
#include "audio/source.h"

namespace tamberlync::audio::pulse {
namespace {

uint32_t bytes_for(unsigned ms, const pa_sample_spec& spec) {
  return static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * 1000, &spec));
}

DeviceError stream_error(pa_context* context) {
  int code = pa_context_errno(context);
  switch (code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return DeviceError{DeviceErrorKind::DeviceNotAvailable, std::nullopt};
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
      return host_unavailable();
    case PA_ERR_ACCESS:
      return DeviceError{DeviceErrorKind::PermissionDenied, std::nullopt};
    case PA_ERR_INVALID:
      return DeviceError{DeviceErrorKind::InvalidArgument, std::nullopt};
    case PA_ERR_NOTSUPPORTED:
      return DeviceError{DeviceErrorKind::UnsupportedConfig, std::nullopt};
    case PA_ERR_BUSY:
      return DeviceError{DeviceErrorKind::DeviceBusy, std::nullopt};
    default:
      return DeviceError{DeviceErrorKind::BackendSpecific, std::string(pa_strerror(code))};
  }
}

// A clip is decoded this far before it starts (see kMostReadAheadMs): a rewrite of the deepest
// queue must not read past that.
static_assert(kPlaybackQueueMaxMs + kPlaybackRequestMs < kMostReadAheadMs);

// The deepest queue each kind of playback stream has had to take so far: a stream opened later
// (the devices chosen again, a device back) starts there, since the machine that made the server
// late once is likely to do so again.
std::atomic<unsigned> deepest_clips_ms{0};
std::atomic<unsigned> deepest_mic_ms{0};

// For a server that drops the late front of a rewrite (see learn_late_rewrites): how far its read
// position has been seen to move at once, in microseconds, and when a rewrite of ours last came too
// late for it (steady clock, nanoseconds since its epoch; 0 for never). Shared by the streams of
// the process, which all talk to the same server.
std::atomic<int64_t> server_read_step_us{0};
constexpr int64_t kMostReadStepUs = 50000;     // a longer move is a stall, not a step
constexpr int64_t kDefaultReadStepUs = 21333;  // PipeWire's usual quantum, 1024 frames at 48 kHz, till one is seen
constexpr auto kSlowAnswer = std::chrono::milliseconds(1);
constexpr auto kCutRemembered = std::chrono::seconds(60);
std::atomic<int64_t> rewrite_last_cut_ns{0};

// One stream with its own connection. Until start() the caller's thread drives the connection;
// afterwards only the stream's thread does, until the stream is destroyed.
class PulseStream final : public Stream {
 public:
  PulseStream(DataFlow flow, std::unique_ptr<Connection> connection, StreamErrorCallback on_error)
      : flow_(flow), connection_(std::move(connection)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    if (thread_.joinable()) {
      quit_.store(true, std::memory_order_release);
      pa_mainloop_wakeup(connection_->loop());
      thread_.join();
    }
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (connection_) pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
    // The connection closes without waiting for the server: nothing here can hang on it.
  }

  std::expected<void, DeviceError> connect(const std::string& device, const pa_sample_spec& spec,
                                           const std::string& name, Clock::time_point deadline) {
    pa_channel_map map;
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
      return std::unexpected(DeviceError{DeviceErrorKind::UnsupportedConfig, std::nullopt});
    }
    stream_ = pa_stream_new(connection_->context(), name.c_str(), &spec, &map);
    if (!stream_) return std::unexpected(stream_error(connection_->context()));
    frame_bytes_ = pa_frame_size(&spec);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    // Streams stay on the endpoint they were opened on: a clip meant for the cable must never
    // move to the headphones (or the other way round) when its endpoint goes away.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    int rc;
    if (flow_ == DataFlow::Render) {
      const bool mic = name == kMicStreamName;
      deepest_ = mic ? &deepest_mic_ms : &deepest_clips_ms;
      asked_ms_ = std::max(mic ? kMicQueueMs : kPlaybackQueueMs, deepest_->load(std::memory_order_relaxed));
      attr.tlength = bytes_for(asked_ms_, spec);
      attr.minreq = bytes_for(mic ? kMicRequestMs : kPlaybackRequestMs, spec);
      attr.fragsize = static_cast<uint32_t>(-1);
      max_asked_ms_ = mic ? kMicQueueMaxMs : kPlaybackQueueMaxMs;
      max_queue_frames_ = bytes_for(max_asked_ms_, spec) / frame_bytes_;
      spec_ = spec;
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
      rc = pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.tlength = attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = bytes_for(kCaptureFragmentMs, spec);
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
    }
    if (rc < 0) return std::unexpected(stream_error(connection_->context()));
    pa_stream* s = stream_;
    bool settled = connection_->run_until(
        [s] {
          pa_stream_state_t st = pa_stream_get_state(s);
          return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        },
        deadline);
    if (!settled) return std::unexpected(connection_->alive() ? host_unavailable() : stream_error(connection_->context()));
    if (pa_stream_get_state(s) != PA_STREAM_READY) return std::unexpected(stream_error(connection_->context()));
    if (flow_ == DataFlow::Render) {
      take_buffer_attr();
      learn_late_rewrites(deadline);
    }
    return {};
  }

  // What the server does with the front of a rewrite that arrives after the sink has taken those
  // frames. PulseAudio's own daemon rewinds the sink and renders them again, so nothing is lost as
  // long as they have not been heard; PipeWire's pulse server drops them. Asked once; a server
  // that does not say is taken to drop them.
  void learn_late_rewrites(Clock::time_point deadline) {
    bool rewinds = false;
    pa_operation* op = pa_context_get_server_info(
        connection_->context(),
        [](pa_context*, const pa_server_info* info, void* user) {
          if (!info || !info->server_name) return;
          const std::string_view name = info->server_name;
          *static_cast<bool*>(user) = name.find("PipeWire") == std::string_view::npos;
        },
        &rewinds);
    if (connection_->wait(op, deadline)) late_rewrites_rewound_ = rewinds;
  }

  unsigned queue_ms() const override { return queue_ms_.load(std::memory_order_relaxed); }

  size_t mix_in_new(QueueMix mix) override {
    if (flow_ != DataFlow::Render || queue_frames_ == 0 || running_.load()) return 0;
    queue_mix_ = std::move(mix);
    // What was written lately, kept for mixing a newcomer into it. The server never holds much
    // more than its target queue, however deep that grows; twice the deepest is room to spare.
    // Allocated here, once. A rewrite reaches back at most the deepest queue and a little more.
    history_frames_ = 2 * std::max(queue_frames_, max_queue_frames_);
    rewrite_frames_ = std::max(queue_frames_, max_queue_frames_) + bytes_for(kPlaybackRequestMs, spec_) / frame_bytes_;
    history_.assign(history_frames_ * channels(), 0.0f);
    mix_.assign(history_.size(), 0.0f);
    return rewrite_frames_;
  }

  std::expected<void, DeviceError> start() override {
    if (running_.load()) return {};
    auto deadline = deadline_from_now();
    if (!connection_->wait(pa_stream_cork(stream_, 0, nullptr, nullptr), deadline)) {
      return std::unexpected(connection_->alive() ? host_unavailable() : stream_error(connection_->context()));
    }
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
    // Named so that a look at the process's threads tells the audio streams apart.
    pthread_setname_np(thread_.native_handle(), flow_ == DataFlow::Render ? "audio out" : "audio in");
    return {};
  }

  void wake() override {
    if (!running_.load(std::memory_order_acquire)) return;
    // Only the stream's thread touches the stream: it carries the request out as soon as its loop
    // is interrupted. A request already pending needs no second interruption.
    if (wake_.exchange(true)) return;
    pa_mainloop_wakeup(connection_->loop());
  }

  RenderCallback render;
  CaptureCallback on_data;
  size_t idle_limit_frames = 0;  // quiet frames after which a playback stream sleeps

 private:
  void run() {
    make_thread_realtime();
    while (!quit_.load(std::memory_order_acquire)) {
      if (pa_mainloop_iterate(connection_->loop(), 1, nullptr) < 0) break;
      if (wake_.exchange(false)) play_at_once();
    }
  }

  // Something new may have come to play, or a control changed (a pause, a seek, a stop). Left to
  // the server's requests, it would be rendered at the next request and queued behind everything
  // the server holds: it would be heard up to the whole queue (150 ms and more) late. Instead it is
  // written at the server's read position:
  // - When all that is queued is silence (or the stream sleeps), the newcomer and the voices whose
  //   controls changed are rendered alone and written over that silence at once, relative to the
  //   read position. The other sources (silent ones: a paused voice) stay where they are.
  // - When something audible is queued, the server is asked where it reads (one round trip). The
  //   copy of what was queued from there on has the changed voices taken out and rendered again,
  //   and the newcomer added, and is written again in its place (write_mixed). What else sounds
  //   goes on sample for sample.
  void play_at_once() {
    const bool was_asleep = asleep_.load(std::memory_order_relaxed);
    if (was_asleep || since_sound_ >= queue_frames_) {
      write_over_silence();
      if (was_asleep) {
        if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
        asleep_.store(false);
      }
      quiet_frames_ = 0;
      return;
    }
    // Without a way to render a newcomer alone (no mix_in_new), it plays from the next request.
    if (!queue_mix_.render_new) return;
    mix_wanted_ = true;
    ask_read_position();
  }

  void write_over_silence() {
    const size_t frames = std::min(queue_frames_, history_frames_);
    if (frames == 0) return;
    float* block = mix_.data();
    std::fill(block, block + frames * channels(), 0.0f);
    render_changes(block, frames, written_);
    if (!audible(block, frames)) return;  // nothing to hear yet: what is queued stays
    note_sound(block, frames);
    if (pa_stream_write(stream_, block, frames * frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE_ON_READ) < 0) return;
    keep(block, frames);
    // The server put it where it reads: the timing answer that follows tells the new end of the
    // queue, which this write has made uncertain.
    ask_read_position();
  }

  // One timing request at a time; its answer tells where the server reads and where this stream's
  // writes end (timing_answer).
  void ask_read_position() {
    if (timing_pending_) return;
    if (pa_operation* op = pa_stream_update_timing_info(stream_, &PulseStream::on_timing, this)) {
      timing_pending_ = true;
      timing_asked_at_ = Clock::now();
      pa_operation_unref(op);
    }
  }

  static void on_timing(pa_stream* s, int success, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->timing_pending_ = false;
    if (!success) {
      // The server could not answer: the newcomer plays behind the queue instead of not at all.
      if (self->mix_wanted_) self->append_new();
      return;
    }
    const pa_timing_info* timing = pa_stream_get_timing_info(s);
    if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) {
      // A write over silence went out after the question: ask again.
      self->ask_read_position();
      return;
    }
    if (self->checking_from_ >= 0) self->check_rewrite(timing->read_index / static_cast<int64_t>(self->frame_bytes_));
    if (!self->mix_wanted_) return;
    // The write index includes every write made since the question, as written_ does: the frame
    // before it is the last one kept in the history.
    const int64_t fb = static_cast<int64_t>(self->frame_bytes_);
    const int64_t write_at = timing->write_index / fb;
    self->mix_wanted_ = false;
    self->answer_took_ = Clock::now() - self->timing_asked_at_;
    self->write_mixed(timing->read_index / fb, write_at);
  }

  // The answer that followed a rewrite on a server that drops its late front: where the server
  // read when the rewrite arrived. Such a server takes its frames a period at a time (its graph's
  // quantum), so its read position moves in steps of 10–40 ms; a rewrite whose answer and write
  // straddle a step loses the part of that step it was to change, whatever lead short of the step
  // it had. How far the position moved meanwhile is how long a step can be, and a step taken
  // before a rewrite came says the server is slow to take our writes just now.
  void check_rewrite(int64_t read_now) {
    const int64_t moved = read_now - checked_read_;
    if (moved > 0) {
      const int64_t us = std::min<int64_t>(moved * 1000000 / spec_.rate, kMostReadStepUs);
      int64_t seen = server_read_step_us.load(std::memory_order_relaxed);
      while (us > seen && !server_read_step_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {}
    }
    // Cut, or saved only by the step added to its lead.
    if (read_now > checking_bare_from_)
      rewrite_last_cut_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    checking_from_ = -1;
  }

  // The changes (see play_at_once) made to the copy of [read_at, write_at), written again from
  // read_at on. What the server has played meanwhile is dropped by it; the rest replaces what was
  // queued, so the sound already playing goes on unchanged and the changes start where the server
  // reads.
  void write_mixed(int64_t read_at, int64_t write_at) {
    const int64_t queued = write_at - read_at;
    if (queued <= 0) {
      // The server has run dry: nothing queued to mix into.
      write_over_silence();
      return;
    }
    const size_t queued_frames = static_cast<size_t>(std::min<int64_t>(queued, static_cast<int64_t>(rewrite_frames_)));
    // The server reads on while the answer comes here and the rewrite goes back. On a server that
    // drops the late front of a rewrite, a change would lose its first moments (a seek's landing,
    // a resumed clip's first notes); so the rewrite starts that far past the read position,
    // reckoned as twice the time the answer took, at most half the queue, and before that what was
    // queued plays on. A server that drops it also takes frames in steps, so 2 ms more are kept
    // in hand there; one that renders a late front again needs no more than the answer's time.
    const auto bare = 2 * answer_took_ + (late_rewrites_rewound_ ? Clock::duration{} : std::chrono::milliseconds(2));
    // On a server that drops a late front, a whole read step more while the server answers slowly
    // or has lately taken a step before one of our rewrites came (check_rewrite): the change then
    // starts a step later instead of losing its first moments. A quiet server answers within a
    // fraction of a millisecond, far too soon for a step to fall in between most of the time.
    auto lead = bare;
    if (!late_rewrites_rewound_) {
      const int64_t cut_ns = rewrite_last_cut_ns.load(std::memory_order_relaxed);
      const bool cut_lately = cut_ns != 0 && Clock::now() - Clock::time_point(Clock::duration(cut_ns)) < kCutRemembered;
      if (answer_took_ >= kSlowAnswer || cut_lately)
        lead += std::chrono::microseconds(std::max(kDefaultReadStepUs, server_read_step_us.load(std::memory_order_relaxed)));
    }
    const auto frames_ahead = [&](Clock::duration d) {
      return std::min<size_t>(
          queued_frames / 2,
          static_cast<size_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) * spec_.rate / 1000000);
    };
    const size_t lead_frames = frames_ahead(lead);
    const size_t frames = queued_frames - lead_frames;
    const size_t ch = channels();
    float* block = mix_.data();
    // The copy runs from our own count of written frames, `frames` back.
    size_t at = (written_ - frames) % history_frames_;
    const size_t first = std::min(frames, history_frames_ - at);
    std::memcpy(block, history_.data() + at * ch, first * frame_bytes_);
    std::memcpy(block + first * ch, history_.data(), (frames - first) * frame_bytes_);
    if (!render_changes(block, frames, written_ - frames)) return;
    note_sound(block, frames);  // the block ends where the queue does
    const int64_t from = (write_at - static_cast<int64_t>(frames)) * static_cast<int64_t>(frame_bytes_);
    if (pa_stream_write(stream_, block, frames * frame_bytes_, nullptr, from, PA_SEEK_ABSOLUTE) < 0) return;
    if (!late_rewrites_rewound_) {
      // Where the server reads once it has the rewrite tells whether it came in time (check_rewrite).
      checked_read_ = read_at;
      checking_from_ = from / static_cast<int64_t>(frame_bytes_);
      checking_bare_from_ = checking_from_ - static_cast<int64_t>(lead_frames - frames_ahead(bare));
      ask_read_position();
    }
    // The copy holds the mix now.
    std::memcpy(history_.data() + at * ch, block, first * frame_bytes_);
    std::memcpy(history_.data(), block + first * ch, (frames - first) * frame_bytes_);
  }

  // Renders into `block`, frames [at, at + frames) of this stream's count, the newcomers and the
  // voices whose controls changed. Answers whether it changed anything there.
  bool render_changes(float* block, size_t frames, uint64_t at) {
    const bool heard = queue_mix_.render_new(block, frames, at);
    const bool redone = queue_mix_.redo(block, frames, at);
    return heard || redone;
  }

  bool audible(const float* block, size_t frames) const {
    return std::any_of(block, block + frames * channels(), [](float v) { return v != 0.0f; });
  }

  // The changes behind what is queued (the server could not say where it reads).
  void append_new() {
    mix_wanted_ = false;
    const size_t frames = std::min(queue_frames_, history_frames_);
    float* block = mix_.data();
    std::fill(block, block + frames * channels(), 0.0f);
    render_changes(block, frames, written_);
    if (!audible(block, frames)) return;
    note_sound(block, frames);
    if (pa_stream_write(stream_, block, frames * frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    keep(block, frames);
  }

  // Copies what was just written (appended) into the history.
  void keep(const float* block, size_t frames) {
    if (history_frames_ == 0) return;
    const size_t ch = channels();
    if (frames > history_frames_) {
      // Only the newest fit.
      block += (frames - history_frames_) * ch;
      written_ += frames - history_frames_;
      frames = history_frames_;
    }
    size_t at = written_ % history_frames_;
    const size_t first = std::min(frames, history_frames_ - at);
    std::memcpy(history_.data() + at * ch, block, first * frame_bytes_);
    std::memcpy(history_.data(), block + first * ch, (frames - first) * frame_bytes_);
    written_ += frames;
  }

  size_t channels() const { return frame_bytes_ / sizeof(float); }

  // Counts the frames written since the last one that was not silent.
  void note_sound(const float* samples, size_t frames) {
    const size_t channels = frame_bytes_ / sizeof(float);
    size_t i = frames * channels;
    while (i > 0 && samples[i - 1] == 0.0f) --i;
    if (i == 0) {
      since_sound_ += frames;
    } else {
      since_sound_ = frames - (i + channels - 1) / channels;
    }
  }

  // A playback stream with nothing to play would still wake up for every request of the server,
  // for as long as the program runs; after a quiet second it is corked instead. The server keeps
  // what was queued (silence), so waking costs no more latency than a running stream has.
  void note_quiet(pa_stream* s, bool active, size_t frames) {
    if (active || idle_limit_frames == 0) {
      quiet_frames_ = 0;
      return;
    }
    quiet_frames_ += frames;
    if (quiet_frames_ < idle_limit_frames || asleep_.load(std::memory_order_relaxed)) return;
    // Set before corking: a wake() from now on interrupts the loop, and one that came just
    // before is still pending in wake_ and undoes the cork at the end of this iteration.
    asleep_.store(true);
    if (pa_operation* op = pa_stream_cork(s, 1, nullptr, nullptr)) pa_operation_unref(op);
  }

  void fail(const DeviceError& error) {
    if (failed_) return;
    failed_ = true;
    if (on_error_) on_error_(error);
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (self->running_.load(std::memory_order_acquire) && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      self->fail(stream_error(pa_stream_get_context(s)));
    }
  }

  static void on_context_state(pa_context* c, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    pa_context_state_t st = pa_context_get_state(c);
    if (self->running_.load(std::memory_order_acquire) && (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED)) {
      self->fail(host_unavailable());
    }
  }

  // The queue the server agreed to. The latency asked for is shared out by the server between its
  // device and this stream's buffer; the buffer's part is what a late thread or server can draw on,
  // what a press's write over it spans, and what queue_ms() says.
  void take_buffer_attr() {
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
    if (!got || frame_bytes_ == 0) return;
    queue_frames_ = got->tlength / frame_bytes_;
    queue_ms_.store(static_cast<unsigned>(pa_bytes_to_usec(got->tlength, &spec_) / 1000), std::memory_order_relaxed);
    agreed_ms_ = asked_ms_;
  }

  // The server found the stream empty: it runs later than the queue allows for. The queue is
  // doubled (one change at a time, up to the stream's limit), so the next such delay is ridden out.
  static void on_underflow(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->deepening_ || self->asked_ms_ >= self->max_asked_ms_) return;
    const pa_buffer_attr* now = pa_stream_get_buffer_attr(s);
    if (!now) return;
    pa_buffer_attr attr = *now;
    self->asked_ms_ = std::min(2 * self->asked_ms_, self->max_asked_ms_);
    attr.tlength = bytes_for(self->asked_ms_, self->spec_);
    attr.prebuf = static_cast<uint32_t>(-1);
    if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, &PulseStream::on_deepened, self)) {
      self->deepening_ = true;
      pa_operation_unref(op);
    }
  }

  static void on_deepened(pa_stream*, int success, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->deepening_ = false;
    if (success) {
      self->take_buffer_attr();
      unsigned deepest = self->deepest_->load(std::memory_order_relaxed);
      while (deepest < self->agreed_ms_ && !self->deepest_->compare_exchange_weak(deepest, self->agreed_ms_)) {
      }
    } else {
      self->asked_ms_ = self->agreed_ms_;  // refused: as it was
    }
  }

  static void on_write(pa_stream* s, size_t nbytes, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    while (nbytes >= self->frame_bytes_) {
      void* data = nullptr;
      size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      size_t frames = std::min(n, nbytes) / self->frame_bytes_;
      if (frames == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      float* block = static_cast<float*>(data);
      const bool active = self->queue_mix_.render ? self->queue_mix_.render(block, frames, self->written_)
                                                  : self->render(block, frames);
      self->note_sound(static_cast<const float*>(data), frames);
      size_t bytes = frames * self->frame_bytes_;
      self->keep(static_cast<const float*>(data), frames);
      if (pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= bytes;
      self->note_quiet(s, active, frames);
      if (self->asleep_.load(std::memory_order_relaxed)) return;
    }
  }

  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // A hole in the record buffer has no data; it is skipped, not made up.
      if (data) self->on_data(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
      pa_stream_drop(s);
    }
  }

  DataFlow flow_;
  std::unique_ptr<Connection> connection_;
  StreamErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  size_t frame_bytes_ = 0;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> running_{false};  // failures are reported to on_error only once the stream runs
  std::atomic<bool> asleep_{false};   // corked for want of anything to play
  std::atomic<bool> wake_{false};     // a wake() not yet carried out
  size_t quiet_frames_ = 0;           // stream's thread only
  size_t since_sound_ = SIZE_MAX / 2;  // stream's thread only: frames written since the last audible one
  size_t queue_frames_ = 0;            // the server's target queue, in frames (stream's thread only)
  size_t max_queue_frames_ = 0;        // the most it may grow to
  pa_sample_spec spec_{};
  unsigned asked_ms_ = 0;              // the latency last asked of the server (stream's thread only)
  unsigned max_asked_ms_ = 0;          // and the most it may ask
  unsigned agreed_ms_ = 0;             // the latency last agreed
  std::atomic<unsigned>* deepest_ = nullptr;  // the deepest of this kind of stream so far
  std::atomic<unsigned> queue_ms_{0};  // the buffer's part of it, for any thread
  bool deepening_ = false;             // a deeper queue has been asked for and not yet agreed
  bool failed_ = false;
  // Mixing a newcomer into what is queued (playback streams given mix_in_new; stream's thread only).
  QueueMix queue_mix_;
  std::vector<float> history_;   // the last history_frames_ frames written, by written_ % history_frames_
  std::vector<float> mix_;       // the block being mixed
  size_t history_frames_ = 0;
  size_t rewrite_frames_ = 0;    // how far back a rewrite reaches (the voices keep as much)
  size_t written_ = 0;           // frames written so far, in our own count
  bool timing_pending_ = false;  // a timing request is out
  bool mix_wanted_ = false;
  Clock::time_point timing_asked_at_{};        // when the timing request out was sent
  int64_t checking_from_ = -1;                 // a rewrite's first frame, until the answer after it
  int64_t checking_bare_from_ = -1;            // where it would have started without a step's lead
  int64_t checked_read_ = 0;                   // where the server read when asked before that rewrite
  Clock::duration answer_took_{};              // how long the last answer took
  bool late_rewrites_rewound_ = false;         // the server renders a rewrite's late front again
};

std::expected<std::unique_ptr<Stream>, DeviceError> open(DataFlow flow, const std::string& device,
                                                         const StreamFormat& format, RenderCallback render,
                                                         CaptureCallback on_data, StreamErrorCallback on_error,
                                                         const std::string& name) {
  if (format.channels == 0 || format.rate == 0) {
    return std::unexpected(DeviceError{DeviceErrorKind::UnsupportedConfig, std::nullopt});
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.rate, static_cast<uint8_t>(format.channels)};
  if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return std::unexpected(DeviceError{DeviceErrorKind::UnsupportedConfig, std::nullopt});
  }
  auto deadline = deadline_from_now();
  auto connection = Connection::open(deadline);
  if (!connection) return std::unexpected(connection.error());
  auto stream = std::make_unique<PulseStream>(flow, std::move(*connection), std::move(on_error));
  stream->render = std::move(render);
  stream->on_data = std::move(on_data);
  if (flow == DataFlow::Render) stream->idle_limit_frames = format.rate;  // a quiet second
  if (auto ok = stream->connect(device, spec, name, deadline); !ok) return std::unexpected(ok.error());
  return stream;
}

}  // namespace

std::expected<std::unique_ptr<Stream>, DeviceError> open_playback(const std::string& sink, const StreamFormat& format,
                                                                  RenderCallback render, StreamErrorCallback on_error,
                                                                  const std::string& name) {
  return open(DataFlow::Render, sink, format, std::move(render), nullptr, std::move(on_error), name);
}

std::expected<std::unique_ptr<Stream>, DeviceError> open_capture(const std::string& source, const StreamFormat& format,
                                                                 CaptureCallback on_data, StreamErrorCallback on_error) {
  return open(DataFlow::Capture, source, format, nullptr, std::move(on_data), std::move(on_error), "Tamberlync");
}

}  // namespace tamberlync::audio::pulse
