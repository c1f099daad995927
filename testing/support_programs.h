// This build's support programs (the host simulator, the mail server
// stand-in, the sync service) run as child processes on loopback ports.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "testing/process_under_test.h"
#include "testing/temp_folder.h"

namespace tarvo::testing {

// A support program from the build folder on a loopback port: it prints
// "listening on 127.0.0.1:PORT" on standard output when ready. port() is 0
// when that line did not show within 4 s; Output() then says why.
class SimProcess {
 public:
  // program: a name in the build folder, or a path. port 0: a port the
  // program chooses. With cwd, the program starts in that folder.
  SimProcess(const std::string& program, std::vector<std::string> options, int port = 0,
             const std::string& cwd = "");
  ~SimProcess() { Stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Kills the program and removes its output files. Idempotent.
  void Stop();
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // What the program wrote so far, standard output then standard error.
  std::string Output() const;

 private:
  std::string out_;
  ProcessUnderTest child_;
  int port_ = 0;
};

// tarvo-hostsim with the given options.
class HostSim : public SimProcess {
 public:
  explicit HostSim(std::vector<std::string> options = {}, int port = 0)
      : SimProcess("tarvo-hostsim", std::move(options), port) {}
};

// tarvo-mailsim with the given options.
class MailSim : public SimProcess {
 public:
  explicit MailSim(std::vector<std::string> options = {}, int port = 0)
      : SimProcess("tarvo-mailsim", std::move(options), port) {}
};

// A host simulator data set: the user DEMO/DEMO5250 and these meters, each a
// JSON object of the data set's "meters" list.
std::string HostSimDataSet(const std::vector<std::string>& meters);

// The updates a simulator journalled to path, in commit order; a line that
// is not JSON is passed over, a missing file is no updates.
std::vector<Json> ReadJournal(const std::string& path);

// tarvo-hostsim on a data set of its own (data.json), journalling what it
// commits (journal.jsonl), both in one folder.
class JournalledHost {
 public:
  // In a temporary folder that ends with the object. options: more options
  // of the simulator (faults, delays).
  explicit JournalledHost(const std::vector<std::string>& meters,
                          std::vector<std::string> options = {});
  // In dir, which stays: a later host on the same folder journals on into
  // the same file.
  JournalledHost(const std::string& dir, const std::vector<std::string>& meters,
                 std::vector<std::string> options = {});
  int port() const { return sim_ ? sim_->port() : 0; }
  // The simulator's output, or why it was not started.
  std::string Output() const { return sim_ ? sim_->Output() : error_; }
  std::vector<Json> Journal() const { return ReadJournal(JoinPath(dir_, "journal.jsonl")); }
  const std::string& dir() const { return dir_; }

 private:
  void start(const std::vector<std::string>& meters, std::vector<std::string> options);

  std::unique_ptr<TempFolder> own_;
  std::string dir_;
  std::string error_;
  std::unique_ptr<HostSim> sim_;
};

}  // namespace tarvo::testing
