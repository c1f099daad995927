// A batch runner held in a run for tests of what is refused while one is
// active.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "automation/batch_runner.h"

namespace tarvo::testing {

// Puts in place of *runner one whose run of one row stays active, its row
// not yet taken, until this object ends; then that run ends without
// entering anything and the first runner is put back.
class HeldRun {
 public:
  HeldRun(std::unique_ptr<BatchRunner>* runner, TerminalSession* session)
      : runner_(*runner), saved_(std::move(*runner)) {
    BatchRunner::Options o;
    o.session = session;
    o.escDown = [] { return false; };
    o.rowAt = [this](size_t) -> std::optional<WorkRow> {
      std::unique_lock<std::mutex> lock(mu_);
      asked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return std::nullopt;
    };
    runner_ = std::make_unique<BatchRunner>(std::move(o));
    RunPlan plan;
    plan.positions = {0};
    plan.mode = RunMode::kDryRun;
    ok_ = runner_->Start(std::move(plan)).ok();
    std::unique_lock<std::mutex> lock(mu_);
    if (ok_) cv_.wait(lock, [this] { return asked_; });
  }
  ~HeldRun() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    (void)runner_->WaitIdle(std::chrono::seconds(10));
    runner_ = std::move(saved_);
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<BatchRunner>& runner_;
  std::unique_ptr<BatchRunner> saved_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;  // the task waits in rowAt
  bool released_ = false;
  bool ok_ = false;
};

}  // namespace tarvo::testing
