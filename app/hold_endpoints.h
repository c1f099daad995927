// Holds: meters not keyed again until the operator closes them (an update
// in doubt, a row left filled for the operator's Enter), the watch that
// records that Enter when the host confirms it, and whether the audit trail
// can be written at all.
#pragma once

#include <string>

#include "app/app_state.h"
#include "automation/confirm_watch.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarvo {

// "/api/holds": {"holds": [the open records, oldest first]}.
void handleHolds(AppState& s, const httplib::Request& req, httplib::Response& res);
// "/api/holds/close": {"meterKey": … or "rowId": …, "outcome": "found" or
// "not_found", "reading": the host's reading (found only)}. Found on the
// host: the hold is audited UPDATED by the operator with the reading the
// host shows; not on the host: released for keying. 409 during a run; the
// snapshot on success.
void handleHoldClose(AppState& s, const httplib::Request& req, httplib::Response& res);

// The end of a watch over a row left filled: a confirmed Enter is audited
// UPDATED, handed on for sharing and its hold cleared; otherwise the hold
// stays and the log says why. Takes mu itself.
void closeWatchedHold(AppState& s, const ConfirmEvent& ev) EXCLUDES(s.mu);

// Start-up: closes the records whose update the audit trail knows and says
// in one line how many holds are open. Takes mu itself.
void reportHoldsAtStart(AppState& s) EXCLUDES(s.mu);
// At start: holds in doubt for the meters that damaged audit records name
// without a readable status, unless the meter is done or already held.
void holdMetersOfUnreadStatuses(AppState& s) EXCLUDES(s.mu);

// Tries a write in the audit trail's folder and an open of its file; the
// result is kept for the snapshot. OK when both work. Takes mu itself.
Status checkTrailWritable(AppState& s) EXCLUDES(s.mu);

}  // namespace tarvo
