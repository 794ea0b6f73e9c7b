#include "audio/clip_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "fatal.h"

namespace tamberlync::audio {

ClipStore::ClipStore(uint16_t channels, uint32_t rate, size_t capacity_frames)
    : channels_(channels), rate_(rate), capacity_(capacity_frames) {
  ensure(channels_ >= 1 && rate_ >= 1, "a clip buffer needs at least one channel and a rate");
  if (capacity_ > SIZE_MAX / sizeof(float) / channels_) throw std::bad_alloc();
  mapped_bytes_ = std::max<size_t>(capacity_ * channels_ * sizeof(float), 1);
  // Address space only: pages are taken as the clip is written, never for room it does not use.
  void* p = ::mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<float*>(p);
  // A clip is written once from start to end and read in order: large pages take one fault and one
  // TLB entry per 2 MB instead of per 4 KB, which is most of the cost of writing it where both are
  // dear (a virtual machine).
  ::madvise(p, mapped_bytes_, MADV_HUGEPAGE);
}

ClipStore::ClipStore(uint16_t channels, uint32_t rate, std::vector<float> samples)
    : channels_(channels), rate_(rate), owned_(std::move(samples)) {
  ensure(channels_ >= 1 && rate_ >= 1, "a clip buffer needs at least one channel and a rate");
  data_ = owned_.data();
  capacity_ = written_ = owned_.size() / channels_;
  available_.store(written_, std::memory_order_relaxed);
  complete_.store(true, std::memory_order_relaxed);
}

ClipStore::~ClipStore() {
  if (mapped_bytes_ > 0) ::munmap(data_, mapped_bytes_);
}

void ClipStore::publish(size_t frames) {
  written_ = std::min(written_ + frames, capacity_);
  available_.store(written_, std::memory_order_release);
}

void ClipStore::finish(size_t frames) {
  written_ = std::min(frames, written_);
  available_.store(written_, std::memory_order_release);
  complete_.store(true, std::memory_order_release);
}

ClipBuffer::ClipBuffer(uint16_t channels, uint32_t rate, std::vector<float> samples)
    : store_(std::make_shared<const ClipStore>(channels, rate, std::move(samples))) {}

ClipBuffer::ClipBuffer(std::shared_ptr<const ClipStore> store) : store_(std::move(store)) {}

ClipBuffer::ClipBuffer(std::shared_ptr<ClipRing> ring) : ring_(std::move(ring)) {}

namespace {
std::atomic<size_t> granted{0};
}

std::optional<MemoryGrant> MemoryGrant::take(size_t bytes) {
  size_t now = granted.load(std::memory_order_relaxed);
  do {
    if (bytes > CLIP_MEMORY_BUDGET_BYTES - std::min(now, CLIP_MEMORY_BUDGET_BYTES)) return std::nullopt;
  } while (!granted.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return MemoryGrant(bytes);
}

MemoryGrant& MemoryGrant::operator=(MemoryGrant&& other) noexcept {
  if (this != &other) {
    granted.fetch_sub(bytes_, std::memory_order_relaxed);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryGrant::~MemoryGrant() { granted.fetch_sub(bytes_, std::memory_order_relaxed); }

size_t MemoryGrant::in_use() { return granted.load(std::memory_order_relaxed); }

std::string budget_refusal() {
  return "limit reached: the clips playing now hold " + std::to_string(CLIP_MEMORY_BUDGET_BYTES >> 20) +
         " MB of sound, the most the program keeps; stop one to play this one";
}

Duration ClipBuffer::duration() const {
  // samples * 1e9 / rate / channels with each division truncating is frames * 1e9 / rate truncated,
  // which this computes without overflowing.
  return Duration::from_frames(frames(), rate());
}

}  // namespace tamberlync::audio
