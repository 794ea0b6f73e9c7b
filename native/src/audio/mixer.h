#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/source.h"

namespace tamberlync::audio {

// The mix of one output. Sources can be added at any time from the owner's thread; the output's
// render thread pulls the sum of all of them with render(). A source that ends is let go by the
// render thread and freed later on the owner's thread (collect() or destruction), so the render
// thread never frees memory.
class Mixer {
 public:
  // `max_block_frames` bounds one internal pass; render() accepts any frame count.
  Mixer(uint16_t channels, uint32_t rate, size_t max_block_frames = 1024);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  uint16_t channels() const { return channels_; }
  uint32_t rate() const { return rate_; }

  // Hands a source to the render thread without blocking. The source must already be in the
  // mixer's format (wrap it in a Converter otherwise). Returns nullptr when taken, or the source
  // itself when the output has gone.
  std::unique_ptr<Source> add(std::unique_ptr<Source> source);

  // Called after every source handed over by add(), and whenever a holder of wake_hook() has
  // queued more audio on a source already added, so that the output plays it at once (and wakes
  // if it has gone to sleep). Empty by default.
  void set_on_add(std::function<void()> on_add) { wake_->set(std::move(on_add)); }

  // The hook above, for a source's owner to call after queueing audio on it. It outlives the
  // mixer harmlessly: once the output is closed it does nothing.
  class WakeHook {
   public:
    void notify() const {
      std::lock_guard lock(mutex_);
      if (fn_) fn_();
    }
    void set(std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      fn_ = std::move(fn);
    }

   private:
    mutable std::mutex mutex_;
    std::function<void()> fn_;
  };
  std::shared_ptr<const WakeHook> wake_hook() const { return wake_; }

  // Render thread: overwrites `out` (frames * channels samples) with the sum of every source.
  // Answers whether any source is still playing. The frames follow the ones rendered last.
  bool render(float* out, size_t frames) { return render_at(out, frames, end_); }
  // The same for frames [at, at + frames) of the output's count: a stream that rewrites what it
  // queued at the server tells where each block lies.
  bool render_at(float* out, size_t frames, uint64_t at);

  // From now on render() leaves the sources handed over to render_new(). Before the render thread
  // starts.
  void hold_new_sources() { hold_new_ = true; }
  // Render thread: adds into `out`, frames [at, at + frames) of the output's count, the first
  // `frames` of the sources handed over since the last render, which from then on play with the
  // others. Answers whether any of them was heard.
  bool render_new(float* out, size_t frames, uint64_t at);

  // How much of what they played the sources added from now on keep (see Source::unplay), in
  // frames: as much as the output may have queued. Before sources are added.
  void keep_history(size_t frames) { history_frames_ = frames; }
  size_t history_frames() const { return history_frames_; }
  // Render thread: `block` holds the mix of frames [at, at + frames), queued at the server and not
  // played yet. The sources whose controls changed since (a pause, a seek, a stop) are taken out
  // of it and rendered into it again from `at`, so the change is heard from there. Answers whether
  // any source was.
  bool redo(float* block, size_t frames, uint64_t at);

  // The output has gone (its stream failed or was closed): later adds hand their source back.
  void mark_gone() { gone_.store(true, std::memory_order_release); }
  bool gone() const { return gone_.load(std::memory_order_acquire); }

  // Owner's thread: frees the sources that the render thread has let go.
  void collect();

 private:
  struct Node {
    std::unique_ptr<Source> source;
    Node* next = nullptr;
    bool redo = false;  // render thread: taken out by redo() and to be rendered again
  };
  static void free_list(Node* list);
  // Adds into `out`, frames [at, at + frames), the sources that follow `after` (all of them when
  // it is null; only those marked for a redo when `redo_only`), letting go of those that end.
  // Answers whether any of them gave a sample other than silence.
  bool mix_from(Node* after, float* out, size_t frames, uint64_t at, bool redo_only = false);

  uint16_t channels_;
  uint32_t rate_;
  size_t max_block_frames_;
  std::vector<float> scratch_;
  std::atomic<bool> gone_{false};
  bool hold_new_ = false;
  size_t history_frames_ = 0;
  uint64_t end_ = 0;  // render thread: the frame after the last rendered
  std::shared_ptr<WakeHook> wake_ = std::make_shared<WakeHook>();  // never taken on the render thread
  std::atomic<Node*> incoming_{nullptr};  // pushed by add(), taken whole by render()
  std::atomic<Node*> retired_{nullptr};   // pushed by render(), taken whole by collect()
  Node* playing_ = nullptr;               // render thread only, in the order added
  Node* playing_tail_ = nullptr;          // last node of `playing_`
};

}  // namespace tamberlync::audio
