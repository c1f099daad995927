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

// A mutex that can be waited for until a deadline.
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    return mu_.try_lock_until(deadline);
  }

 private:
  std::timed_mutex mu_;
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
