// Running a blocking call that has no time-out of its own (a name lookup) on
// a helper thread, and waiting for it only until a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvo::platform {

// Runs fn on a detached helper thread and returns its value, or nullopt when
// the deadline passes first. After a time-out fn runs on to its end and its
// value is destroyed on the helper thread, so fn must own everything it uses
// (capture by value). A deadline already past gives nullopt without running
// fn: a quick fn must not win against a deadline that left it no time.
template <typename T>
std::optional<T> CallWithDeadline(std::function<T()> fn,
                                  std::chrono::steady_clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;  // guarded by mu
  };
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fn = std::move(fn)] {
    T v = fn();
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->value.emplace(std::move(v));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->value.has_value(); })) {
    return std::nullopt;
  }
  return std::move(shared->value);
}

}  // namespace tarvo::platform
