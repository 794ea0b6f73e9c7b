#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace tamberlync::audio {

// Lock-free single-producer, single-consumer ring of float samples between the capture thread and
// the cable's render thread. Indices run over twice the capacity, so all slots can be used and a
// full ring is still told from an empty one. Each end caches the other's index and refreshes it
// only when the ring looks too full (writer) or too empty (reader) for the block at hand. Blocks
// move with at most two copies: up to the end of the slots, then on from their start.
struct alignas(128) MicRingBlock {
  alignas(128) std::atomic<size_t> head{0};  // written by the reading end only
  alignas(128) std::atomic<size_t> tail{0};  // written by the writing end only
  alignas(128) size_t capacity = 0;
  std::unique_ptr<float[]> slots;

  explicit MicRingBlock(size_t capacity);
  size_t slot(size_t index) const { return index < capacity ? index : index - capacity; }
  // `index` moved on by `count` slots, count being at most the capacity.
  size_t advance(size_t index, size_t count) const {
    return index + count >= 2 * capacity ? index + count - 2 * capacity : index + count;
  }
  size_t fill(size_t head_index, size_t tail_index) const {
    return tail_index >= head_index ? tail_index - head_index : tail_index + 2 * capacity - head_index;
  }
};

class MicWriter {
 public:
  explicit MicWriter(std::shared_ptr<MicRingBlock> block) : block_(std::move(block)) {}
  // Stores as many of `samples` as there is room for, oldest first, and says how many; the rest
  // (the newest) are dropped.
  size_t write(std::span<const float> samples);
  // Stores x; false when the ring is full and x was dropped.
  bool push(float x) { return write(std::span<const float>(&x, 1)) == 1; }

 private:
  std::shared_ptr<MicRingBlock> block_;
  size_t cached_head_ = 0;
  size_t tail_ = 0;
};

class MicReader {
 public:
  explicit MicReader(std::shared_ptr<MicRingBlock> block) : block_(std::move(block)) {}
  // Takes up to `out.size()` of the oldest samples into `out` and says how many.
  size_t read(std::span<float> out);
  // How many samples wait in the ring now.
  size_t available() {
    cached_tail_ = block_->tail.load(std::memory_order_acquire);
    return block_->fill(head_, cached_tail_);
  }
  // Empties the ring of everything written so far.
  void drop_all() {
    cached_tail_ = block_->tail.load(std::memory_order_acquire);
    head_ = cached_tail_;
    block_->head.store(head_, std::memory_order_release);
  }
  // The oldest sample, or nullopt when the ring is empty.
  std::optional<float> pop() {
    float x;
    if (read(std::span<float>(&x, 1)) == 0) return std::nullopt;
    return x;
  }

 private:
  std::shared_ptr<MicRingBlock> block_;
  size_t head_ = 0;
  size_t cached_tail_ = 0;
};

std::pair<MicWriter, MicReader> make_mic_ring(size_t capacity);

}  // namespace tamberlync::audio
