// Shared simulator state and the journal.
#include "tools/hostsim/host_state.h"

#include <fstream>

#include "base/format.h"

namespace tarvo::hostsim {

// Keeps the state the sessions share and writes the journal of accepted updates. Lookups take the
// mutex and return copies, so a caller never holds a reference into the table. A commit changes
// the table under the mutex, releases it for the journal write, and takes it again only to put the
// old reading back if that write fails. The journal has a mutex of its own, so a slow disk holds
// up other commits but not lookups.
Status Journal::Append(const Json& line) {
  if (path_.empty()) return Status::OK();
  std::lock_guard<std::mutex> lock(mu_);
  std::ofstream out(path_, std::ios::app | std::ios::binary);
  if (!out) return Errorf("journal %s: cannot open for appending", path_);
  out << DumpJson(line) << '\n';
  // Flushing first brings a buffered write error into the stream state, where the next check can
  // see it.
  out.flush();
  if (!out) return Errorf("journal %s: write failed", path_);
  return Status::OK();
}

// Both time members come from the same t, so they name the same instant. The old reading is the
// one the caller put in the commit, not one read from the table.
Json CommitJson(const Commit& c, std::chrono::system_clock::time_point t) {
  Json j;
  j["time"] = LocalDateTime(t);
  j["unixMs"] = UnixMillis(t);
  j["session"] = c.session;
  j["user"] = c.user;
  j["device"] = c.device;
  j["service"] = c.service;
  j["meter"] = c.meter;
  j["month"] = c.month;
  j["meterType"] = c.meterType;
  j["oldReading"] = c.oldReading;
  j["newReading"] = c.newReading;
  j["reason"] = c.reason;
  return j;
}

// The clock is kept by reference and must outlive this object.
HostState::HostState(DataSet data, std::string journalPath, Clock& clock)
    : clock_(clock), journal_(std::move(journalPath)), data_(std::move(data)) {}

bool HostState::CheckSignOn(std::string_view user, std::string_view password) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const User& u : data_.users) {
    // The first user with this name decides; a later entry of the same name is not tried.
    if (u.name == user) return u.password == password;
  }
  return false;
}

std::vector<std::string> HostState::MessagesFor(std::string_view user) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const User& u : data_.users) {
    if (u.name == user) return u.messages;
  }
  return {};
}

// The caller must hold mu_ and may use the pointer only while it does. mu_ is not recursive, so
// calling FindMeter from under the lock instead would deadlock.
Meter* HostState::findLocked(std::string_view service, std::string_view meter,
                             std::string_view month) {
  for (Meter& m : data_.meters) {
    if (m.service == service && m.meter == meter && m.month == month) return &m;
  }
  return nullptr;
}

std::optional<Meter> HostState::FindMeter(std::string_view service, std::string_view meter,
                                          std::string_view month) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Meter& m : data_.meters) {
    if (m.service == service && m.meter == meter && m.month == month) return m;
  }
  return std::nullopt;
}

std::optional<Meter> HostState::OtherMeter(const Meter& not_this) const {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = data_.meters.size();
  for (size_t i = 0; i < n; ++i) {
    const Meter& m = data_.meters[i];
    if (m.service == not_this.service && m.meter == not_this.meter && m.month == not_this.month) {
      // Walks on from the row after the match and wraps at the end: with 3 meters and a match at
      // index 2 it tries 0, then 1. Rows with the same meter number are passed over, since another
      // month of that meter would not be a different meter.
      for (size_t k = 1; k < n; ++k) {
        const Meter& other = data_.meters[(i + k) % n];
        if (other.meter != not_this.meter) return other;
      }
    }
  }
  return std::nullopt;
}

void HostState::SetMeterType(const Meter& m, std::string_view meterType) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Meter* p = findLocked(m.service, m.meter, m.month)) p->meterType = std::string(meterType);
}

MeterFault HostState::TakeFault(const Meter& m) {
  std::lock_guard<std::mutex> lock(mu_);
  Meter* p = findLocked(m.service, m.meter, m.month);
  if (p == nullptr || p->fault.empty()) return MeterFault{};
  Result<MeterFault> f = ParseMeterFault(p->fault);
  // Cleared before the parse result is looked at, so even a fault text that does not parse is used
  // up by the first call.
  p->fault.clear();
  return f.ok() ? *f : MeterFault{};
}

Status HostState::CommitReading(const Commit& c) {
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Meter* p = findLocked(c.service, c.meter, c.month);
    if (p == nullptr)
      return Errorf("meter %s / %s / %s is not on file", c.service, c.meter, c.month);
    previous = p->reading;
    p->reading = c.newReading;
  }
  // The lock ended with the block above, and p with it, which is why the undo below searches for
  // the meter again.
  Status st = journal_.Append(CommitJson(c, clock_.Now()));
  if (!st.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Meter* p = findLocked(c.service, c.meter, c.month)) p->reading = previous;
  }
  return st;
}

int HostState::NextSession() {
  std::lock_guard<std::mutex> lock(mu_);
  return ++sessions_;
}

bool HostState::ClaimDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  // Test and claim are one insert under the lock, so two sessions cannot both get the name.
  return devices_.insert(name).second;
}

void HostState::ReleaseDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_.erase(name);
}

}  // namespace tarvo::hostsim
