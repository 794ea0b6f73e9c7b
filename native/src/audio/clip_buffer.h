#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <span>
#include <vector>

#include "audio/clip_ring.h"
#include "audio/duration.h"

namespace tamberlync::audio {

// What the clips held in memory may take in all: the whole short clips and the rings of the long
// ones. A press that would need more is refused with a text that says so; nothing else stops.
inline constexpr size_t CLIP_MEMORY_BUDGET_BYTES = size_t{640} << 20;

// A share of that budget, given back when it goes.
class MemoryGrant {
 public:
  MemoryGrant() = default;
  // Takes `bytes`, or nothing when they do not fit.
  static std::optional<MemoryGrant> take(size_t bytes);
  MemoryGrant(MemoryGrant&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryGrant& operator=(MemoryGrant&& other) noexcept;
  ~MemoryGrant();
  size_t bytes() const { return bytes_; }
  // Bytes granted now, across the program.
  static size_t in_use();

 private:
  explicit MemoryGrant(size_t bytes) : bytes_(bytes) {}
  size_t bytes_ = 0;
};

// The text of a press refused for the budget.
std::string budget_refusal();

// The samples of one clip at one rate, written once by one thread while any number of threads read
// what is already there. The room for the whole clip is reserved as address space up front and
// filled in place, so it never moves: a reader may hold a pointer into it while the writer goes on.
// Only the pages written take memory.
class ClipStore {
 public:
  // Room for `capacity_frames` frames; throws std::bad_alloc when not even the address space is there.
  ClipStore(uint16_t channels, uint32_t rate, size_t capacity_frames);
  // A finished store holding `samples` (a partial frame at the end is dropped).
  ClipStore(uint16_t channels, uint32_t rate, std::vector<float> samples);
  ~ClipStore();
  ClipStore(const ClipStore&) = delete;
  ClipStore& operator=(const ClipStore&) = delete;

  uint16_t channels() const { return channels_; }
  uint32_t rate() const { return rate_; }

  // Writer's side: where the next frames go, and how many still fit.
  float* write_at() { return data_ + written_ * channels_; }
  size_t room() const { return capacity_ - written_; }
  size_t written() const { return written_; }
  // Makes `frames` more frames, already written at write_at(), visible to readers.
  void publish(size_t frames);
  // The clip ends after `frames` frames (at most what is written): nothing more will come.
  void finish(size_t frames);

  // Reader's side: frames readable now, and whether that is all there will ever be.
  size_t available() const { return available_.load(std::memory_order_acquire); }
  bool complete() const { return complete_.load(std::memory_order_acquire); }
  const float* data() const { return data_; }
  // Keeps the store's share of the clips' memory budget for as long as it lives.
  void hold(MemoryGrant grant) { grant_ = std::move(grant); }

 private:
  uint16_t channels_;
  uint32_t rate_;
  float* data_ = nullptr;
  size_t capacity_ = 0;  // frames
  size_t mapped_bytes_ = 0;
  std::vector<float> owned_;  // the samples of a store made finished
  size_t written_ = 0;        // writer only
  std::atomic<size_t> available_{0};
  std::atomic<bool> complete_{false};
  MemoryGrant grant_;
};

// Interleaved 32-bit float samples of one clip, ready to play. Channels and rate are at least 1.
// A buffer is either whole from the start, or grows while its clip is still being decoded; its
// samples never change once there, so copies of a buffer share them: a clip played on two outputs
// at the same rate is held once. The duration is that of the frames there now: samples * 1e9 /
// rate / channels nanoseconds, with each division truncating.
//
// A long clip is not held whole: its buffer is the ring a feed keeps filled a few seconds ahead of
// the one voice that plays it (ring() is set, and samples(), frames() and complete() say nothing).
class ClipBuffer {
 public:
  ClipBuffer(uint16_t channels, uint32_t rate, std::vector<float> samples);
  explicit ClipBuffer(std::shared_ptr<const ClipStore> store);
  explicit ClipBuffer(std::shared_ptr<ClipRing> ring);

  uint16_t channels() const { return ring_ ? ring_->channels() : store_->channels(); }
  uint32_t rate() const { return ring_ ? ring_->rate() : store_->rate(); }
  ClipRing* ring() const { return ring_.get(); }
  // The samples there now.
  std::span<const float> samples() const {
    if (!store_) return {};
    return {store_->data(), frames() * channels()};
  }
  size_t frames() const { return store_ ? store_->available() : 0; }
  // True when no frame will be added any more.
  bool complete() const { return !store_ || store_->complete(); }
  Duration duration() const;

 private:
  std::shared_ptr<const ClipStore> store_;
  std::shared_ptr<ClipRing> ring_;
};


}  // namespace tamberlync::audio
