// Claims on meters: a station claims a meter key before it keys the meter,
// so that two stations never key one meter at once. The claim lives with
// the sync service (cloud) or as a file in the shared folder's "claims"
// subfolder; its expiry is judged by the service's clock or by the share's
// file times, never by this station's clock.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "sync/sync_manager.h"

namespace tarvo {

class SyncHttpClient;

// The shared folder's subfolder of claim files.
inline constexpr char kClaimsFolderName[] = "claims";

struct ClaimRequest {
  std::string key;  // the meter key
  std::string machine;
  std::string operatorName;
  std::string run;
  int64_t ttlMs = 0;
};

// A claim as held: since is milliseconds since the epoch by the holder's
// service or station, for showing only.
struct ClaimHolder {
  std::string machine;
  std::string operatorName;
  std::string run;
  int64_t sinceMs = 0;
};

// granted: the claim is this station's now. Otherwise holder names who has
// it, and expired says that its claim is past its expiry (it is never taken
// over).
struct ClaimAnswer {
  bool granted = false;
  bool expired = false;
  // Made with other stations (cloud or folder), not granted locally.
  bool withPeers = false;
  ClaimHolder holder;
};

// The claim file's name within the claims folder for a meter key: letters,
// digits, "-" and "_" kept, every other byte as "%XX".
std::string ClaimFileName(const std::string& key);

// Takes or renews the claim in folder/claims (created when missing): the
// file is created exclusively; an existing one of the same machine is
// rewritten, which moves its file time. Another's claim is past its expiry
// when its file time plus its ttl lies before the time of a file this call
// writes on the share.
Result<ClaimAnswer> ClaimInFolder(const std::string& folder, const ClaimRequest& request);
// Removes the claim file when machine holds it (any holder's with machine
// empty); a missing one is no error.
Status ReleaseInFolder(const std::string& folder, const std::string& key,
                       const std::string& machine);

// The same through the sync service's claim and release requests. A service
// that does not know them (404) says it must be upgraded first.
Result<ClaimAnswer> ClaimInCloud(SyncHttpClient& http, const SyncSettings& settings,
                                 const ClaimRequest& request);
Status ReleaseInCloud(SyncHttpClient& http, const SyncSettings& settings, const std::string& key,
                      const std::string& machine);

}  // namespace tarvo
