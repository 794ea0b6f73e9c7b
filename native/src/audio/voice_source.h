#pragma once

// The render side of a voice and the controls it shares with the engine's `Voice` handle. Private
// to the playback layer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/clip_buffer.h"
#include "audio/converter.h"
#include "audio/duration.h"
#include "audio/mixer.h"
#include "audio/source.h"

namespace tamberlync::audio {

// A lock held for one read or one store of a small value. The render thread must never sleep in
// the kernel waiting for the engine thread, so it spins instead; the holder never does anything
// that could take long.
class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;
};

template <typename T>
class Locked {
 public:
  explicit Locked(T value = T{}) : value_(value) {}
  T load() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void store(T value) {
    std::lock_guard guard(lock_);
    value_ = value;
  }

 private:
  mutable SpinLock lock_;
  T value_;
};

struct QueueItem;

// Everything the engine thread and the render thread share about one voice.
struct VoiceControls {
  VoiceControls(uint16_t channels, uint32_t rate);
  ~VoiceControls();
  VoiceControls(const VoiceControls&) = delete;
  VoiceControls& operator=(const VoiceControls&) = delete;

  // The mixer's format, which the voice's source yields.
  const uint16_t mixer_channels;
  const uint32_t mixer_rate;

  // Tells the output that audio was queued, so that it starts playing it at once.
  std::shared_ptr<const Mixer::WakeHook> wake;

  std::atomic<float> gain{1.0f};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> sound_count{0};
  Locked<Duration> position;

  // Buffers handed to the render thread (newest first) and buffers it is done with (for the
  // engine's side to free).
  std::atomic<QueueItem*> incoming{nullptr};
  std::atomic<QueueItem*> spent{nullptr};
  // Owner's side: frees what the render thread has finished with.
  void free_spent();

  // The pending seek order. Each order has an id; its one-shot answer is published in `seek_outcome`
  // as (id << 2) | outcome, and the waiter is woken through `answer_cv`.
  enum Outcome : uint64_t { kAnswered = 1, kClosed = 2 };
  SpinLock seek_lock;
  bool seek_pending = false;  // under seek_lock
  Duration seek_position;     // under seek_lock
  uint64_t seek_id = 0;       // under seek_lock: the id of the latest order
  std::atomic<uint64_t> seek_outcome{0};
  std::mutex answer_mutex;
  std::condition_variable answer_cv;
  // False once the render side is gone for good: nothing will answer an order any more.
  std::atomic<bool> source_alive{false};

  // Render side: takes the pending order, if any, and answers it. Answer and hand-over happen under
  // the one lock, so a waiter that gives up either withdraws its order or finds it answered.
  bool take_seek(Duration& position_out);
  // Either side: closes the pending order, if any, without an answer.
  void close_seek();
};

// Plays one buffer in its own format and carries out the voice's controls, refreshed every 5 ms of
// the buffer's audio (silence of a pause included); the first refresh comes before the first sample.
// A buffer still growing is played as far as it goes; when the reading catches up with the decoding,
// the voice yields silence without moving on until more arrives, and ends only once the buffer is
// complete and played out.
class ClipReader final : public Source {
 public:
  ClipReader(ClipBuffer buffer, VoiceControls& controls);

  uint16_t channels() const override { return buffer_.channels(); }
  uint32_t rate() const override { return buffer_.rate(); }
  size_t read(float* out, size_t frames) override;

 private:
  void refresh();
  void seek_to(Duration position);
  // Lands a seek that waits for its frames once they are there, or the clip has ended short of them.
  void land_pending_seek();

  ClipBuffer buffer_;
  VoiceControls& controls_;
  size_t available_ = 0;  // frames of the buffer there at the last look
  bool complete_ = false; // and whether that is all of them
  size_t period_;         // samples between refreshes
  size_t since_refresh_;  // samples yielded since the last refresh
  size_t taken_ = 0;      // frames taken from the buffer: the read position
  // A seek to frames not yet decoded: the voice stays silent where it is until they are there, and
  // reports the asked position meanwhile.
  std::optional<size_t> seek_wait_;
  Duration seek_wait_position_;
  float gain_ = 1.0f;
  bool paused_ = false;
  bool ended_ = false;
};

// One queued buffer with its conversion to the mixer's format, built on the engine's thread.
struct QueueItem {
  QueueItem(ClipBuffer buffer, VoiceControls& controls);
  Converter converter;
  QueueItem* next = nullptr;
};

// The voice as the mixer sees it: plays its queue in order, silence while the queue is empty, and
// ends once the voice is stopped and nothing is left to end.
class VoiceSource final : public Source {
 public:
  explicit VoiceSource(std::shared_ptr<VoiceControls> controls);
  ~VoiceSource() override;
  VoiceSource(const VoiceSource&) = delete;
  VoiceSource& operator=(const VoiceSource&) = delete;

  uint16_t channels() const override { return controls_->mixer_channels; }
  uint32_t rate() const override { return controls_->mixer_rate; }
  size_t read(float* out, size_t frames) override;

 private:
  bool take_incoming();

  std::shared_ptr<VoiceControls> controls_;
  QueueItem* head_ = nullptr;  // render thread only, oldest first
  QueueItem* tail_ = nullptr;
};

}  // namespace tamberlync::audio
