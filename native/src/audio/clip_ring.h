#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/seq_value.h"

namespace tamberlync::audio {

// The few seconds of a long clip just ahead of the one voice that plays it, in the output's own
// channels and rate. One thread writes (the clip's feed, which decodes the file), one reads (the
// render thread of the voice's output); neither ever waits for the other, and the memory is taken
// once, when the ring is made.
//
// Frames are counted from the ring's first write on, never wrapping: frame n sits at slot
// n % capacity. What is readable runs from the reader's position to the writer's.
//
// A seek is asked by the reader (ask_seek) and carried out by the writer, which answers with a new
// span: the frames written from `start` on are the clip's from `frame` on. The reader then jumps to
// `start`, dropping what the old span had left, and the writer fills the room that frees.
class ClipRing {
 public:
  ClipRing(uint16_t channels, uint32_t rate, size_t capacity_frames);
  ClipRing(const ClipRing&) = delete;
  ClipRing& operator=(const ClipRing&) = delete;

  uint16_t channels() const { return channels_; }
  uint32_t rate() const { return rate_; }
  size_t capacity() const { return capacity_; }
  size_t bytes() const { return samples_.size() * sizeof(float); }

  // What the clip holds from `start` on, in answer to seek order `id` (0: the start of playing).
  // `end` is where the clip stops within the ring, once the writer knows it.
  struct Span {
    uint64_t id = 0;
    uint64_t start = 0;
    uint64_t frame = 0;
    uint64_t end = UINT64_MAX;
  };
  struct SeekOrder {
    uint64_t id = 0;
    uint64_t frame = 0;
  };

  // ---- Writer ----
  // Frames that fit now.
  size_t room() const { return capacity_ - static_cast<size_t>(written_ - read_.load(std::memory_order_acquire)); }
  uint64_t written() const { return written_; }
  // Copies `frames` frames (at most room()) in and makes them readable.
  void write(const float* samples, size_t frames);
  // The latest seek order, for the writer to compare with the one it last answered.
  SeekOrder seek_order() const { return order_.load(); }
  // What follows is the clip from `frame` on, in answer to order `id`.
  void begin_span(uint64_t id, uint64_t frame);
  // The clip ends after what is written now.
  void end_span();

  // ---- Reader ----
  // The current span; nothing when the writer is changing it just now.
  std::optional<Span> span() const { return span_.try_load(); }
  uint64_t readable_to() const { return written_at_.load(std::memory_order_acquire); }
  // Where frame `n` is, and how many frames follow it before the ring wraps.
  const float* at(uint64_t n) const { return samples_.data() + (n % capacity_) * channels_; }
  size_t contiguous(uint64_t n) const { return capacity_ - static_cast<size_t>(n % capacity_); }
  // Frames before `n` are done with: the writer may reuse their room.
  void release_to(uint64_t n) { read_.store(n, std::memory_order_release); }
  // Asks for the clip from `frame` on; answers the order's id.
  uint64_t ask_seek(uint64_t frame);

 private:
  uint16_t channels_;
  uint32_t rate_;
  size_t capacity_;
  std::vector<float> samples_;
  uint64_t written_ = 0;  // writer only
  std::atomic<uint64_t> written_at_{0};
  std::atomic<uint64_t> read_{0};
  SeqValue<Span> span_;
  Span current_;  // writer only: the span last published
  uint64_t asked_ = 0;  // reader only: the id of its latest order
  SeqValue<SeekOrder> order_;
};

}  // namespace tamberlync::audio
