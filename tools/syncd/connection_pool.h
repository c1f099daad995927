// The service's connection workers: a thread per connection being served,
// started as connections arrive, up to a bound; connections beyond it wait
// for a free worker. Idle connections are closed by the server's keep-alive
// time-out, so a crowd of them holds a worker each only for that long.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tarvo::syncd {

class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(size_t maxWorkers) : maxWorkers_(maxWorkers) {}
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(fn));
      if (!stopping_ && idle_ < jobs_.size() && workers_.size() < maxWorkers_) {
        workers_.emplace_back([this] { work(); });
      }
    }
    wake_.NotifyOne();
  }

  // Ends the workers once the waiting connections are served, and joins them.
  void shutdown() override EXCLUDES(mu_) {
    std::vector<std::thread> workers;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      workers.swap(workers_);
    }
    wake_.NotifyAll();
    for (auto& t : workers) t.join();
  }

 private:
  void work() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu_);
        ++idle_;
        while (jobs_.empty() && !stopping_) wake_.Wait(mu_);
        --idle_;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t maxWorkers_;
  Mutex mu_;
  // State below is protected by mu_.
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  CondVar wake_;
};

}  // namespace tarvo::syncd
