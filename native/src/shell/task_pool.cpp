#include "shell/task_pool.h"

namespace shell {

TaskPool::TaskPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i)
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

TaskPool::~TaskPool() {
  for (auto& worker : workers_) worker.request_stop();
  ready_.notify_all();
  // A task may hold the last reference to what owns the pool, so the pool can end on one of its
  // own workers; that worker cannot wait for itself and finishes on its own.
  for (auto& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else if (worker.joinable()) worker.join();
  }
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void TaskPool::work(std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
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
