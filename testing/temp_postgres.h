// A throw-away PostgreSQL server: initdb into a temporary folder, pg_ctl
// start on a free loopback port, stopped and removed at the end. Run as
// root, the server runs as the "postgres" account (initdb refuses root).
#pragma once

#include <string>

namespace tarvo::testing {

class TempPostgres {
 public:
  // Starts the server; ok() says whether it runs, error() why not.
  TempPostgres();
  ~TempPostgres();
  TempPostgres(const TempPostgres&) = delete;
  TempPostgres& operator=(const TempPostgres&) = delete;

  bool ok() const { return started_; }
  const std::string& error() const { return error_; }
  // A connection URL for the superuser "tarvo" and the named database.
  std::string url(const std::string& db = "postgres") const;
  // Runs SQL through psql as the server's superuser; false when it fails.
  bool psql(const std::string& sql) const;

 private:
  bool run(const std::string& cmd) const;

  std::string bin_, dir_, as_, error_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace tarvo::testing
