// The owner of the helper threads that run calls with a deadline.
#include "platform/call_with_deadline.h"

#include <utility>
#include <vector>

namespace tarvo::platform {

HelperThreads::~HelperThreads() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    for (auto& [id, h] : helpers_) threads.push_back(std::move(h.thread));
  }
  // Each thread still marks its task ended under mu_, so the map stays
  // until every one is joined.
  for (std::thread& t : threads) t.join();
}

HelperThreads& HelperThreads::Process() {
  static HelperThreads helpers;
  return helpers;
}

uint64_t HelperThreads::Start(std::function<void()> task) {
  std::vector<std::thread> done;
  uint64_t id = 0;
  {
    MutexLock lock(mu_);
    for (auto it = helpers_.begin(); it != helpers_.end();) {
      if (!it->second.ended) {
        ++it;
        continue;
      }
      done.push_back(std::move(it->second.thread));
      it = helpers_.erase(it);
    }
    id = nextId_++;
    // The thread marks its entry only after taking mu_, so the entry holds
    // its handle by then.
    helpers_[id].thread = std::thread([this, id, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      ended(id);
    });
  }
  for (std::thread& t : done) t.join();
  return id;
}

void HelperThreads::Join(uint64_t id) {
  std::thread thread;
  {
    MutexLock lock(mu_);
    auto it = helpers_.find(id);
    if (it == helpers_.end()) return;
    thread = std::move(it->second.thread);
    helpers_.erase(it);
  }
  if (thread.joinable()) thread.join();
}

void HelperThreads::ended(uint64_t id) {
  MutexLock lock(mu_);
  auto it = helpers_.find(id);
  if (it != helpers_.end()) it->second.ended = true;
}

size_t HelperThreads::Running() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [id, h] : helpers_) n += h.ended ? 0 : 1;
  return n;
}

size_t HelperThreads::Threads() {
  MutexLock lock(mu_);
  return helpers_.size();
}

}  // namespace tarvo::platform
