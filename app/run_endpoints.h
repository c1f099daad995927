// The run endpoints: start, pause and stop of the batch runner over the
// work queue, and the in-doubt holds of updates whose outcome nobody saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarvo {

// Why a start was refused: a bad request, or a conflict with the state (a
// run already active, a trail that could not be read).
enum class RunStartRefusal { kNone, kBadRequest, kConflict };
struct RunStartOutcome {
  size_t queued = 0;
  RunStartRefusal refused = RunStartRefusal::kNone;
  std::string error;
};

// Starts a run of mode ("live", "dry_run" or "fill_pause") on the selected
// rows, or on the one row rowId names: connects the session first unless
// dry, takes the settings and the operator in force. A start that keys
// values is refused while the audit trail's load notice waits for the
// operator's acknowledgement, which acknowledgeTrail gives. REQUIRES: mu not
// held.
RunStartOutcome StartRun(AppState& s, const std::string& mode, const std::string& rowId,
                         bool acknowledgeTrail = false) EXCLUDES(s.settingsChangeMu, s.mu);

// "/api/run/start": {"mode": "live"|"dry_run"|"fill_pause", "rowId": …,
// "acknowledgeTrail": true once the operator confirmed the skipped records}.
void handleRunStart(AppState& s, const httplib::Request& req, httplib::Response& res);
// "/api/run/pause": toggles the pause of an active run.
void handleRunPause(AppState& s, const httplib::Request& req, httplib::Response& res);
// "/api/run/stop": asks the active run to stop at its next abort point.
void handleRunStop(AppState& s, const httplib::Request& req, httplib::Response& res);

// The settings a row uses, from the settings in force.
RowSettings RowSettingsFrom(const RunConfig& c);

// Marks queue rows whose meter is held "ERROR" (in doubt) or
// "READY_CONFIRM" (awaiting the operator's Enter) and unselects them.
void markInDoubtRows(AppState& s);
// True when the row's meter is held.
bool rowInDoubt(const AppState& s, const WorkRow& row);

}  // namespace tarvo
