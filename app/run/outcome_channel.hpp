#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaloom {

// An unbounded multi-producer channel. Senders never wait. The receiver learns that the channel
// is closed once it is empty and every Sender has been dropped, so a thread that ends without
// sending is noticed at once instead of being waited for.
template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // Queues the value; false (the value dropped) when the receiver is gone.
    bool send(T value) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_all();
      return true;
    }

    // Drops this sending end now.
    void reset() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->queue.clear();
    }

    // The next value, waiting for it; nothing once the channel is empty and has no sender left.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

    // What a wait with a deadline found.
    enum class Wait { Value, Timeout, Closed };

    // The next value into `out` when one arrives before `deadline`; Closed once the channel is
    // empty and has no sender left.
    Wait recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      const bool ready = state_->ready.wait_until(
          lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (!ready) return Wait::Timeout;
      if (state_->queue.empty()) return Wait::Closed;
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return Wait::Value;
    }

   private:
    std::shared_ptr<State> state_;
  };

  // A new channel: its receiving end and one sending end.
  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    Sender sender(state);
    return {std::move(sender), Receiver(std::move(state))};
  }
};

}  // namespace tessaloom
