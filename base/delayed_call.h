// A call run once, on a thread of its own, at a time asked for, unless it is
// cancelled first; the thread is joined, never left to itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tarvo {

class DelayedCall {
 public:
  explicit DelayedCall(std::function<void()> fn);
  // Close.
  ~DelayedCall();
  DelayedCall(const DelayedCall&) = delete;
  DelayedCall& operator=(const DelayedCall&) = delete;

  // Asks for the call once after has passed, or sooner when an earlier ask
  // is still pending with a later time. The first ask starts the thread;
  // an ask after the call began, or after Close, changes nothing. Any
  // thread, fn's own included; returns at once.
  void RunAfter(std::chrono::milliseconds after) EXCLUDES(mu_);
  // Cancels a call not yet begun, waits for one that has, and joins the
  // thread. Not from fn itself.
  void Close() EXCLUDES(mu_);
  // True once the call has begun.
  bool Began() EXCLUDES(mu_);

 private:
  void waitAndRun() EXCLUDES(mu_);

  const std::function<void()> fn_;
  Mutex mu_;  // guards the fields below; never held while fn runs
  CondVar cv_;
  std::optional<std::chrono::steady_clock::time_point> due_ GUARDED_BY(mu_);
  bool began_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace tarvo
