// A call run once on its own thread after a delay, cancellable until then.
#include "base/delayed_call.h"

#include <utility>

namespace tarvo {

// RunAfter keeps the earliest due time and starts the thread on the first ask; waitAndRun sleeps
// until then, marks the call begun and runs fn_ without mu_.
DelayedCall::DelayedCall(std::function<void()> fn) : fn_(std::move(fn)) {}

DelayedCall::~DelayedCall() { Close(); }

void DelayedCall::RunAfter(std::chrono::milliseconds after) {
  MutexLock lock(mu_);
  if (closed_ || began_) return;
  auto due = std::chrono::steady_clock::now() + after;
  if (due_ && *due_ <= due) return;
  due_ = due;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { waitAndRun(); });
  }
  cv_.NotifyAll();
}

void DelayedCall::Close() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // Moved out so the join runs without mu_, which waitAndRun must take to see closed_.
    thread = std::move(thread_);
    cv_.NotifyAll();
  }
  if (thread.joinable()) thread.join();
}

bool DelayedCall::Began() {
  MutexLock lock(mu_);
  return began_;
}

void DelayedCall::waitAndRun() {
  {
    MutexLock lock(mu_);
    for (;;) {
      if (closed_) return;
      if (std::chrono::steady_clock::now() >= *due_) break;
      // An earlier ask or Close wakes this, and the loop rereads both.
      cv_.WaitUntil(mu_, *due_);
    }
    began_ = true;
  }
  fn_();
}

}  // namespace tarvo
