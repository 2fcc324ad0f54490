#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace host {

// A mutex that becomes unusable for the rest of the process once an exception leaves a scope that
// held it: what it guards may have been left half-changed, so nobody may rely on it any more.
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (mutex_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true);
      mutex_->mutex_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& mutex) noexcept
        : mutex_(&mutex), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* mutex_;
    int exceptions_;  // exceptions in flight when the lock was taken
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the mutex. Absent when it has become unusable.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A value reachable only while its PoisonableMutex is held.
template <typename T>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    Access(PoisonableMutex::Guard guard, T& value) noexcept
        : guard_(std::move(guard)), value_(&value) {}
    PoisonableMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;

  // Absent when the lock has become unusable.
  std::optional<Access> lock() {
    auto guard = mutex_.lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), value_);
  }

  bool is_poisoned() const noexcept { return mutex_.is_poisoned(); }

 private:
  PoisonableMutex mutex_;
  T value_{};
};

}  // namespace host
