#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace tamberlync::audio {

// A small value that one thread writes and other threads read, without a lock on either side: a
// sequence count around the words tells a reader that caught a write half done, and the reader
// tries again (or, on a render thread, keeps what it had until its next look). The writer never
// waits for anyone.
template <typename T>
class SeqValue {
  static_assert(std::is_trivially_copyable_v<T>, "a SeqValue holds a plain value");
  static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

 public:
  explicit SeqValue(const T& value = T{}) { store(value); }
  SeqValue(const SeqValue&) = delete;
  SeqValue& operator=(const SeqValue&) = delete;

  // The one writer's side.
  void store(const T& value) {
    const uint64_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::array<uint64_t, kWords> words{};
    std::memcpy(words.data(), &value, sizeof(T));
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
  }

  // The value, or nothing when a write was under way meanwhile.
  std::optional<T> try_load() const {
    const uint64_t before = seq_.load(std::memory_order_acquire);
    if (before & 1) return std::nullopt;
    std::array<uint64_t, kWords> words{};
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) != before) return std::nullopt;
    T value;
    std::memcpy(static_cast<void*>(&value), words.data(), sizeof(T));
    return value;
  }

  // The value; a write under way is waited out (it takes a few stores).
  T load() const {
    for (;;) {
      if (auto value = try_load()) return *value;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace tamberlync::audio
