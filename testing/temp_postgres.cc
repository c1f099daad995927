// PostgreSQL's own programs (initdb, pg_ctl, psql) run through the shell.
#include "testing/temp_postgres.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "testing/ports.h"

namespace tarvo::testing {

namespace {

// Keeps a private PostgreSQL server running for an object's lifetime by calling the server's own
// programs through the shell. The constructor finds them, prepares a folder and a port, then runs
// initdb and pg_ctl start in that order; a step that fails sets error_ and leaves started_ false.
// The destructor stops only a server that started, then removes the folder.
std::string findBin() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // If the folder is missing, ec is set and the loop runs zero times. With several versions
  // installed, the first one listed wins.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin/initdb")) return (e.path() / "bin").string();
  }
  return std::string();
}

}  // namespace

TempPostgres::TempPostgres() {
  namespace fs = std::filesystem;
  bin_ = findBin();
  if (bin_.empty()) {
    error_ = "no PostgreSQL server programs under /usr/lib/postgresql";
    return;
  }
  dir_ =
      (fs::temp_directory_path() / Format("tarvo-pg-%d", static_cast<int64_t>(getpid()))).string();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) {
      error_ = "running as root and no postgres account to run the server";
      return;
    }
    (void)chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
    // run() puts this before each later command; the folder was handed to the same account so that
    // initdb can write there.
    as_ = "runuser -u postgres -- ";
  }
  port_ = FreePort();
  if (!run(Format(
          "%s/initdb -D %s/data -U tarvo --auth=trust -E UTF8 --no-sync > %s/initdb.log 2>&1", bin_,
          dir_, dir_))) {
    error_ = "initdb failed; see " + dir_ + "/initdb.log";
    return;
  }
  // -k puts the Unix socket into dir_, so the server needs no system socket folder. Without fsync
  // a crash may lose data, which does not matter for a folder that is thrown away.
  std::string opts = Format("-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off",
                            static_cast<int64_t>(port_), dir_);
  // -w waits up to 60 s until the server is ready, so connections can follow at once.
  if (!run(Format("%s/pg_ctl -D %s/data -o '%s' -l %s/server.log -w -t 60 start > /dev/null", bin_,
                  dir_, opts, dir_))) {
    error_ = "pg_ctl start failed; see " + dir_ + "/server.log";
    return;
  }
  started_ = true;
}

TempPostgres::~TempPostgres() {
  if (started_) {
    // Fast mode disconnects clients instead of waiting for them, and -w holds the folder's removal
    // back until the server is down.
    run(Format("%s/pg_ctl -D %s/data -m fast -w stop > /dev/null 2>&1", bin_, dir_));
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string TempPostgres::url(const std::string& db) const {
  return Format("postgresql://tarvo@127.0.0.1:%d/%s", static_cast<int64_t>(port_), db);
}

bool TempPostgres::psql(const std::string& sql) const {
  return run(Format("%s/psql -q -d '%s' -c \"%s\" > /dev/null 2>&1", bin_, url(), sql));
}

bool TempPostgres::run(const std::string& cmd) const {
  // The shell handles redirections in cmd before runuser starts, so the log files are opened as
  // the calling user.
  return std::system((as_ + cmd).c_str()) == 0;
}

}  // namespace tarvo::testing
