#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace shell {

// Worker threads taking tasks in order of arrival. Tasks may block (network, disk) for as long as
// they need, so every task that finds no idle worker gets a new one: any number run side by side
// and a slow task never holds up another. A worker idle for `linger` ends. The pool never runs
// anything on the caller's thread.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds linger = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void work(std::stop_token stop);

  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::list<std::jthread> workers_;
};

}  // namespace shell
