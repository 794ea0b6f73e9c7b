#include "shell/task_pool.h"

#include <algorithm>

namespace shell {

TaskPool::TaskPool(std::chrono::milliseconds linger) : linger_(linger) {}

TaskPool::~TaskPool() {
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.request_stop();
  ready_.notify_all();
  // A task may hold the last reference to what owns the pool, so the pool can end on one of its
  // own workers; that worker cannot wait for itself and finishes on its own.
  for (auto& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else if (worker.joinable()) worker.join();
  }
}

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    ready_.notify_one();
    return;
  }
  workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void TaskPool::work(std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool got = ready_.wait_for(lock, stop, linger_, [this] { return !queue_.empty(); });
      --idle_;
      // A pool that is ending still runs what was handed to it.
      if (!got && stop.stop_requested()) return;
      if (!got) {
        // Idle too long: leave, unless the pool is ending and will join this worker itself.
        const auto self = std::find_if(workers_.begin(), workers_.end(),
                                       [](const std::jthread& w) { return w.get_id() == std::this_thread::get_id(); });
        if (self == workers_.end()) return;
        self->detach();
        workers_.erase(self);
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    // Dropping the task may end the pool itself; after that only the stop token may be touched.
    task = nullptr;
    if (stop.stop_requested()) return;
  }
}

}  // namespace shell
