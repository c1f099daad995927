// What all sessions of one simulator share: the users, the meter table and
// the journal of committed updates. HostState::mu_ is never held while the
// journal is written.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "tools/hostsim/data_set.h"

namespace tarvo::hostsim {

// Appends one JSON object per line; the file is opened, written and closed
// per line. An empty path keeps no journal. Thread-safe.
class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  Status Append(const Json& line);
  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;  // serialises appends
  const std::string path_;
};

// One committed update, as the journal records it.
struct Commit {
  int session = 0;
  std::string user;
  std::string device;
  std::string service;
  std::string meter;
  std::string month;
  std::string meterType;
  std::string oldReading;
  std::string newReading;
  std::string reason;
};

class HostState {
 public:
  HostState(DataSet data, std::string journalPath, Clock& clock);

  // True when the user exists and the password matches exactly.
  bool CheckSignOn(std::string_view user, std::string_view password) const;
  // Messages to show after the user signs on; empty when the user is unknown.
  std::vector<std::string> MessagesFor(std::string_view user) const;
  std::optional<Meter> FindMeter(std::string_view service, std::string_view meter,
                                 std::string_view month) const;
  // A meter other than the given one (the next in table order), for the
  // wrong-meter fault.
  std::optional<Meter> OtherMeter(const Meter& not_this) const;
  // The meter's one-shot fault, cleared as it is taken (kNone when none).
  MeterFault TakeFault(const Meter& m);
  // Changes a meter's type (the meter-type fault: another job changes it).
  void SetMeterType(const Meter& m, std::string_view meterType);
  // Stores the new reading and appends the journal line. Fails when the
  // meter is gone or the journal cannot be written (then nothing is changed).
  Status CommitReading(const Commit& c);
  // A session number, 1, 2, ...
  int NextSession();
  // Takes a device name for a session; false when another session has it.
  bool ClaimDevice(const std::string& name);
  // Gives a claimed device name back.
  void ReleaseDevice(const std::string& name);

 private:
  Meter* findLocked(std::string_view service, std::string_view meter, std::string_view month);

  Clock& clock_;
  Journal journal_;
  mutable std::mutex mu_;  // guards the fields below
  DataSet data_;
  int sessions_ = 0;
  std::set<std::string> devices_;  // device names of the open sessions
};

// The journal line of a commit.
Json CommitJson(const Commit& c, std::chrono::system_clock::time_point t);

}  // namespace tarvo::hostsim
