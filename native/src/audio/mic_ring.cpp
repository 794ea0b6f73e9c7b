#include "audio/mic_ring.h"

#include <algorithm>

namespace tamberlync::audio {

MicRingBlock::MicRingBlock(size_t capacity_) : capacity(capacity_) {
  // A ring of capacity 0 has no slots: it is always full for the writer and always empty for the reader.
  if (capacity > 0) slots = std::make_unique<float[]>(capacity);
}

size_t MicWriter::write(std::span<const float> samples) {
  MicRingBlock& ring = *block_;
  size_t t = tail_;
  size_t room = ring.capacity - ring.fill(cached_head_, t);
  if (room < samples.size()) {
    // Looks too full: only now look at the reader's index, so the two threads rarely share its line.
    cached_head_ = ring.head.load(std::memory_order_acquire);
    room = ring.capacity - ring.fill(cached_head_, t);
  }
  size_t count = std::min(room, samples.size());
  if (count == 0) return 0;
  size_t at = ring.slot(t);
  size_t first = std::min(count, ring.capacity - at);
  std::copy_n(samples.data(), first, ring.slots.get() + at);
  std::copy_n(samples.data() + first, count - first, ring.slots.get());
  t = ring.advance(t, count);
  ring.tail.store(t, std::memory_order_release);
  tail_ = t;
  return count;
}

size_t MicReader::read(std::span<float> out) {
  MicRingBlock& ring = *block_;
  size_t h = head_;
  size_t there = ring.fill(h, cached_tail_);
  if (there < out.size()) {
    // Looks too empty: refresh the writer's index before taking less.
    cached_tail_ = ring.tail.load(std::memory_order_acquire);
    there = ring.fill(h, cached_tail_);
  }
  size_t count = std::min(there, out.size());
  if (count == 0) return 0;
  size_t at = ring.slot(h);
  size_t first = std::min(count, ring.capacity - at);
  std::copy_n(ring.slots.get() + at, first, out.data());
  std::copy_n(ring.slots.get(), count - first, out.data() + first);
  h = ring.advance(h, count);
  ring.head.store(h, std::memory_order_release);
  head_ = h;
  return count;
}

std::pair<MicWriter, MicReader> make_mic_ring(size_t capacity) {
  auto block = std::make_shared<MicRingBlock>(capacity);
  return {MicWriter(block), MicReader(block)};
}

}  // namespace tamberlync::audio
