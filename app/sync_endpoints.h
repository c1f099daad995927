// The application's side of cross-machine sync: the settings the manager
// uses, the merge notice, and the "/api/sync/now" endpoint.
#pragma once

#include <httplib.h>

#include <memory>

#include "app/app_state.h"
#include "app/config.h"
#include "sync/sync_manager.h"

namespace tarvo {

// The sync part of cleaned settings.
SyncSettings syncSettingsFrom(const RunConfig& config);
// True when any of the five sync settings differ.
bool syncSettingsChanged(const RunConfig& a, const RunConfig& b);

// Creates the state's sync manager with the merge notice below and starts
// it. The state must outlive the manager (AppState's destructor stops it).
void startSyncManager(AppState& s, SyncOptions options = {});

// The merge notice: takes mu, rebuilds the queue when workbooks are loaded
// and no run is active (otherwise only refreshes the mail attachment
// marks), and logs the number of merged records.
void onSyncMerged(AppState& s, int merged);

void handleSyncNow(AppState& s, const httplib::Request& req, httplib::Response& res);

}  // namespace tarvo
