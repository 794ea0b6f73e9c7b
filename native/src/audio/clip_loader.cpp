/*
 * Runs load_clip on a pool of worker threads that share one mutex-guarded job queue and one result
 * list. submit pushes a job and wakes one worker. Each worker pops the front job, counts itself as
 * running, loads outside the lock, then files the result and calls on_done_. take_done hands the
 * results back.
 */
#include "audio/clip_loader.h"

#include <algorithm>

namespace tamberlync::audio {

ClipLoader::ClipLoader(ClipCache& cache, size_t threads) : cache_(cache) {
  // At least one thread starts, even when threads is 0.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

ClipLoader::~ClipLoader() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ClipLoader::submit(Job job) {
  {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void ClipLoader::drop(uint64_t id) {
  std::lock_guard guard(mutex_);
  std::erase_if(queue_, [&](const Job& job) { return job.id == id; });
}

std::vector<ClipLoader::Done> ClipLoader::take_done() {
  std::lock_guard guard(mutex_);
  return std::exchange(done_, {});
}

size_t ClipLoader::unfinished() {
  std::lock_guard guard(mutex_);
  return queue_.size() + running_ + done_.size();
}

void ClipLoader::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued jobs; the destructor has already emptied the queue.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    LoadedClip clip = load_clip(job.path, job.targets, cache_);
    {
      std::lock_guard guard(mutex_);
      --running_;
      done_.push_back(Done{job.id, std::move(clip)});
    }
    if (on_done_) on_done_();
  }
}

}  // namespace tamberlync::audio
