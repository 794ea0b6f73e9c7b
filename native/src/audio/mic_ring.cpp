#include "audio/mic_ring.h"

namespace tamberlync::audio {

MicRingBlock::MicRingBlock(size_t capacity_) : capacity(capacity_) {
  // A ring of capacity 0 has no slots: it is always full for the writer and always empty for the reader.
  if (capacity > 0) slots = std::make_unique<float[]>(capacity);
}

bool MicWriter::push(float x) {
  MicRingBlock& ring = *block_;
  size_t t = tail_;
  if (ring.fill(cached_head_, t) >= ring.capacity) {
    // Looks full: only now look at the reader's index, so the two threads rarely share its line.
    cached_head_ = ring.head.load(std::memory_order_acquire);
    if (ring.fill(cached_head_, t) >= ring.capacity) return false;
  }
  ring.slots[ring.slot(t)] = x;
  t = ring.advance(t);
  ring.tail.store(t, std::memory_order_release);
  tail_ = t;
  return true;
}

std::optional<float> MicReader::pop() {
  MicRingBlock& ring = *block_;
  size_t h = head_;
  if (h == cached_tail_) {
    // Looks empty: refresh the writer's index before giving up.
    cached_tail_ = ring.tail.load(std::memory_order_acquire);
    if (h == cached_tail_) return std::nullopt;
  }
  float x = ring.slots[ring.slot(h)];
  h = ring.advance(h);
  ring.head.store(h, std::memory_order_release);
  head_ = h;
  return x;
}

std::pair<MicWriter, MicReader> make_mic_ring(size_t capacity) {
  auto block = std::make_shared<MicRingBlock>(capacity);
  return {MicWriter(block), MicReader(block)};
}

}  // namespace tamberlync::audio
