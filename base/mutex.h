// Mutexes the compiler can check: Mutex and TimedMutex carry Clang's
// capability annotations, MutexLock holds one for a scope, and CondVar
// waits on a Mutex that the caller holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace tarvo {

// A std::mutex the thread-safety analysis knows. It still converts to
// std::mutex&, so std::lock_guard<std::mutex> compiles, but only MutexLock
// (or lock/unlock on the Mutex itself) counts as holding it.
class CAPABILITY("mutex") Mutex : public std::mutex {
 public:
  void lock() ACQUIRE() { std::mutex::lock(); }
  void unlock() RELEASE() { std::mutex::unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
  // Tells the analysis the caller holds this mutex (a REQUIRES it cannot see).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
};

// A mutex that can be waited for until a deadline. Built on a flag and a
// condition variable, which ThreadSanitizer follows (it does not follow the
// timed lock of std::timed_mutex).
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard<std::mutex> l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_until(l, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over a Mutex held by the caller.
class CondVar {
 public:
  // Releases mu while waiting; holds it again on return. False on time-out.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace tarvo
