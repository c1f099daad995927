// Running a blocking call that has no time-out of its own (a name lookup) on
// a helper thread, and waiting for it only until a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tarvo::platform {

// The owner of helper threads: each runs one task and is joined, never left
// to itself: by Join, else by the first Start after its task has ended,
// else by the destructor, which so waits for tasks still running. Any
// thread may call Start, Join and the counts.
class HelperThreads {
 public:
  HelperThreads() = default;
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  // The process's own, destroyed at a normal exit of the process, which
  // therefore waits for its tasks; a process ended by _Exit ends them with
  // it.
  static HelperThreads& Process();

  // Runs task on a new thread; the task's id for Join. The task, and
  // everything it holds, is destroyed on that thread before the task counts
  // as ended.
  uint64_t Start(std::function<void()> task) EXCLUDES(mu_);
  // Waits for the task to end and joins its thread; nothing for an id
  // already joined.
  void Join(uint64_t id) EXCLUDES(mu_);
  // Tasks started and not yet ended.
  size_t Running() EXCLUDES(mu_);
  // Threads not yet joined: those running and those ended since the last
  // Start.
  size_t Threads() EXCLUDES(mu_);

 private:
  struct Helper {
    std::thread thread;
    bool ended = false;
  };
  void ended(uint64_t id) EXCLUDES(mu_);

  Mutex mu_;  // guards the fields below
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Helper> helpers_ GUARDED_BY(mu_);
};

// Runs fn on a thread of helpers and returns its value, or nullopt when the
// deadline passes first. A call that gives its value in time has its thread
// joined before the return. The wait ends at the deadline even when fn
// never returns. What a call given up at its deadline leaves behind: fn
// runs on to its end on its helper thread, where its value is destroyed; so
// fn must own everything it uses (capture by value). That thread is joined
// by the first Start of helpers after fn has ended, at the latest when
// helpers is destroyed (for the process's own: at exit, which waits for
// it). A deadline already past gives nullopt without running fn: a quick fn
// must not win against a deadline that left it no time.
template <typename T>
std::optional<T> CallWithDeadline(std::function<T()> fn,
                                  std::chrono::steady_clock::time_point deadline,
                                  HelperThreads& helpers = HelperThreads::Process()) {
  struct Shared {
    Mutex mu;
    CondVar cv;
    std::optional<T> value GUARDED_BY(mu);
  };
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  auto shared = std::make_shared<Shared>();
  uint64_t id = helpers.Start([shared, fn = std::move(fn)] {
    T v = fn();
    MutexLock lock(shared->mu);
    shared->value.emplace(std::move(v));
    shared->cv.NotifyAll();
  });
  std::optional<T> value;
  {
    MutexLock lock(shared->mu);
    while (!shared->value.has_value()) {
      if (!shared->cv.WaitUntil(shared->mu, deadline)) break;
    }
    value = std::move(shared->value);
  }
  // Given its value, the thread only has fn to destroy.
  if (value) helpers.Join(id);
  return value;
}

}  // namespace tarvo::platform
