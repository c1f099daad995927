// Test helpers of the sync tests: a temporary folder, records, and a sync
// service stand-in on a loopback port that records what it was sent.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_csv.h"
#include "audit/audit_record.h"
#include "audit/audit_store.h"
#include "audit/audit_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "sync/sync_manager.h"
#include "testing/temp_folder.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

inline std::string tempDir(const std::string& label) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = Format("tarvo-sync-%d-%s-%s-%s", static_cast<int64_t>(getpid()),
                            info->test_suite_name(), info->name(), label);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return FreshFolder(name);
}

// Gives the store records of its own machine as if it had written them: they
// are added to its audit log and runs file, and the store is opened again.
// Returns how many records were added.
inline int seedOwn(std::unique_ptr<AuditStore>* store, const std::vector<AuditEntry>& entries,
                   const std::vector<BatchRun>& runs) {
  std::string dir = (*store)->Dir(), machine = (*store)->MachineName();
  store->reset();
  bool header = !fs::exists(JoinPath(dir, kAuditLogFileName)) ||
                fs::file_size(JoinPath(dir, kAuditLogFileName)) == 0;
  std::string log;
  if (header) AppendAuditCsvHeader(&log);
  for (const AuditEntry& e : entries) AppendAuditCsvRecord(&log, e);
  std::ofstream(JoinPath(dir, kAuditLogFileName), std::ios::app | std::ios::binary) << log;
  std::string lines;
  for (const BatchRun& r : runs) lines += DumpJson(BatchRunToJson(r)) + "\n";
  std::ofstream(JoinPath(dir, kRunsFileName), std::ios::app | std::ios::binary) << lines;
  *store = NewAuditStore(dir, machine);
  return static_cast<int>(entries.size() + runs.size());
}

// Gives up silently after about 2 seconds; a server that never started shows up as failed
// requests.
inline void waitRunning(httplib::Server& s) {
  for (int i = 0; i < 2000 && !s.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Settings with only the mode set.
inline SyncSettings modeOnly(SyncMode mode) {
  SyncSettings s;
  s.Mode = mode;
  return s;
}

// A stand-in sync service: answers with handlers the test sets, records every
// request's path, headers and body.
class ServiceStandIn {
 public:
  struct Seen {
    std::string method, path, workspace, key, contentType, body;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ServiceStandIn() {
    auto record = [this](const httplib::Request& req, httplib::Response& res, const Handler& h) {
      {
        // The lock ends before the handler runs, so a handler that blocks does not keep a test
        // from reading the requests.
        std::lock_guard<std::mutex> lock(mu);
        std::string path = req.path;
        if (!req.params.empty()) {
          path += "?";
          bool first = true;
          // The request's path comes without its query. The two parameters are put back in a fixed
          // order, as in "?since=5&limit=100", so a test can compare the whole string whatever
          // order the client used.
          for (const char* k : {"since", "limit"}) {
            if (!req.has_param(k)) continue;
            path += (first ? "" : "&") + std::string(k) + "=" + req.get_param_value(k);
            first = false;
          }
        }
        // Recorded before the handler answers, so refused requests are counted too.
        seen.push_back(Seen{req.method, path, req.get_header_value("X-Tarvo-Workspace"),
                            req.get_header_value("X-Tarvo-Key"),
                            req.get_header_value("Content-Type"), req.body});
      }
      if (h) h(req, res);
    };
    server.Post("/api/sync/entries",
                [this, record](const httplib::Request& q, httplib::Response& r) {
                  // The handler is looked up at each request, so a test may change or clear it
                  // between exchanges.
                  record(q, r, onEntries);
                });
    server.Post("/api/sync/runs", [this, record](const httplib::Request& q, httplib::Response& r) {
      record(q, r, onRuns);
    });
    server.Get("/api/sync/pull", [this, record](const httplib::Request& q, httplib::Response& r) {
      record(q, r, onPull ? onPull : Handler([](const httplib::Request&, httplib::Response& res) {
               res.set_content(R"({"ok":true,"entries":[],"runs":[]})", "application/json");
             }));
    });
    server.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    // Binding happens before the thread starts, so the port is known and url() is usable once the
    // constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    waitRunning(server);
  }
  ~ServiceStandIn() {
    // Stopping ends the listen call, and only then can the join return. A handler still blocked
    // delays both.
    server.stop();
    thread.join();
  }
  std::string url() const { return Format("http://127.0.0.1:%d", static_cast<int64_t>(port)); }
  // Returns a copy, because server threads may append while the test reads.
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }

  Handler onEntries, onRuns, onPull;  // set before requests arrive
  httplib::Server server;
  int port = 0;

 private:
  std::mutex mu;
  std::vector<Seen> seen;
  std::thread thread;
};

}  // namespace tarvo::testing
