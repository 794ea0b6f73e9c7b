#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/clip_load.h"

namespace tamberlync::audio {

// Opens and primes clips (load_clip) on a few threads of its own, so that the engine's thread never
// decodes: it hands a press over, goes on with its messages, and takes the loaded clip at a later
// look. Jobs start in the order they were given.
class ClipLoader {
 public:
  struct Job {
    uint64_t id = 0;
    std::string path;
    std::vector<ClipTarget> targets;
  };
  struct Done {
    uint64_t id = 0;
    LoadedClip clip;
  };

  ClipLoader(ClipCache& cache, size_t threads);
  // Drops the jobs not started and waits for the ones under way.
  ~ClipLoader();
  ClipLoader(const ClipLoader&) = delete;
  ClipLoader& operator=(const ClipLoader&) = delete;

  void submit(Job job);
  // Called on a loader thread each time a job has finished. Set before the first job.
  void set_on_done(std::function<void()> on_done) { on_done_ = std::move(on_done); }
  // Drops job `id` if it has not started; a job under way finishes, and its result comes as usual.
  void drop(uint64_t id);
  // The jobs finished since the last call, in the order they finished.
  std::vector<Done> take_done();
  // Jobs given and not taken back yet: queued, under way, or done and not taken.
  size_t unfinished();

 private:
  void run();

  ClipCache& cache_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<Done> done_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::function<void()> on_done_;
};

}  // namespace tamberlync::audio
