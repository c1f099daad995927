// The batch runner: the run endpoints and the background task that enters
// the chosen rows one after the other.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarvo {

// The pause loop's polling interval.
inline constexpr std::chrono::milliseconds kPausePoll{120};

// What the background task holds for the whole run.
struct RunPlan {
  std::vector<size_t> positions;  // indices into AppState::rows, in queue order
  std::string mode;
  RunConfig config;
  std::string operatorName;
};

// "/api/run/start": {"mode": "live"|"dry_run"|"fill_pause", "rowId": …}.
void handleRunStart(AppState& s, const httplib::Request& req, httplib::Response& res);
// "/api/run/pause": toggles the pause of an active run.
void handleRunPause(AppState& s, const httplib::Request& req, httplib::Response& res);
// "/api/run/stop": asks the active run to stop at its next abort point.
void handleRunStop(AppState& s, const httplib::Request& req, httplib::Response& res);

// The body of a run's task. REQUIRES: running and runActive set by the
// caller; clears them, runActive as its very last step.
void runWorker(AppState& s, const RunPlan& plan);

// Waits until no run is active, at most limit; true when idle. A run past its
// commit Enter finishes and audits its row first.
bool waitRunIdle(AppState& s, std::chrono::milliseconds limit);

// The longest a run may need to end after a stop request: a row past its
// commit Enter waits for the host at most twice (commit, continue).
std::chrono::milliseconds runStopBound(const RunConfig& c);

// Start-up: reports every open in-flight record as an update in doubt, and
// closes those whose update the audit trail knows. REQUIRES: mu not held.
void reportInFlightAtStart(AppState& s);

// Marks queue rows whose meter is held in doubt "ERROR" and unselects them.
// REQUIRES: mu held.
void markInDoubtRowsLocked(AppState& s) REQUIRES(s.mu);
// True when the row's meter is held in doubt. REQUIRES: mu held.
bool rowInDoubtLocked(const AppState& s, const WorkRow& row) REQUIRES(s.mu);
// The operator took the row back (selected it by itself, or edited it): its
// meter is no longer held. REQUIRES: mu held.
void releaseInDoubtLocked(AppState& s, const WorkRow& row) REQUIRES(s.mu);

}  // namespace tarvo
