#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tamberlync::audio {

// An unbounded many-sender, one-receiver channel. Sending never blocks; the receiver learns when
// every sender is gone.
template <class T>
class Channel {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    bool poked = false;  // the receiver is to look up from its wait (see Receiver::poker)
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone; the message is dropped then.
    bool send(T message) const {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(message));
      }
      state_->ready.notify_one();
      return true;
    }

   private:
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->ready.notify_one();
    }
    std::shared_ptr<State> state_;
  };

  enum class Status { Message, Timeout, Disconnected };
  struct Received {
    Status status;
    std::optional<T> message;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }

    // The next message, or Timeout once `deadline` passes, or Disconnected when the queue is empty
    // and every sender is gone.
    Received receive_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(state_->mutex);
      for (;;) {
        if (!state_->queue.empty()) {
          T message = std::move(state_->queue.front());
          state_->queue.pop_front();
          return {Status::Message, std::move(message)};
        }
        if (state_->senders == 0) return {Status::Disconnected, std::nullopt};
        if (state_->poked) {
          state_->poked = false;
          return {Status::Timeout, std::nullopt};
        }
        if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout && state_->queue.empty() &&
            state_->senders != 0) {
          return {Status::Timeout, std::nullopt};
        }
      }
    }

    // Something for another thread to call when the receiver should stop waiting at once, as if
    // its deadline had come (work of its own has finished elsewhere). Harmless once it is gone.
    std::function<void()> poker() const {
      return [weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state) return;
        {
          std::lock_guard lock(state->mutex);
          state->poked = true;
        }
        state->ready.notify_one();
      };
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// A channel for exactly one answer. Dropping the sender without sending closes it.
template <class T>
class OneShot {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }

    // Answers once; an answer nobody waits for any more is dropped.
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        state_->closed = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The answer, or nullopt when the sender was dropped unanswered.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [this] { return state_->closed; });
      return std::move(state_->value);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tamberlync::audio
