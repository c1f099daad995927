// The runner's view of meter claims: before a live or fill-and-pause row
// sends its first key, the station claims the row's meter so that no other
// station keys it at the same time. The application wires this to its sync
// exchange; without a gate nothing is claimed.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace tarvo {

struct MeterClaimCheck {
  enum class Kind {
    kGranted,        // the claim is this station's
    kHeldElsewhere,  // another station holds a live claim
    kStale,          // another station's claim is past its expiry
    kUnreachable,    // the claim could not be asked for; reason says why
  };
  Kind kind = Kind::kUnreachable;
  std::string machine;  // the holder, for kHeldElsewhere and kStale
  std::string operatorName;
  int64_t sinceMs = 0;  // when the holder claimed it, ms since the epoch
  std::string reason;
  // Made with other stations: a station that held the claim before may
  // have committed the meter, and its record is to be fetched first.
  bool withPeers = false;
};

class MeterClaimGate {
 public:
  virtual ~MeterClaimGate() = default;
  // Takes or renews this station's claim on meterKey for ttlMs.
  virtual MeterClaimCheck Claim(const std::string& meterKey, const std::string& operatorName,
                                const std::string& runId, int64_t ttlMs) = 0;
  // Gives the claim up once the row's audit record is out: with shared set,
  // only after the record has reached the other stations (the claim is kept
  // and left to expire when it cannot be sent).
  virtual Status Release(const std::string& meterKey, bool shared) = 0;
};

}  // namespace tarvo
