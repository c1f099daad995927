// The records on a PostgreSQL server, through a small pool of connections.
#include <libpq-fe.h>

#include <chrono>

#include "base/format.h"
#include "base/mutex.h"
#include "tools/syncd/record_store.h"

namespace tarvo::syncd {

namespace {

// Serves the RecordStore interface from a PostgreSQL server. OpenPostgresStore connects the whole
// pool up front, runs the schema on its first connection and hands the connections to a
// PostgresStore, which then owns them. A store operation borrows one through Conn, sends its SQL
// with any values as parameters, turns a failed PgResult into a Status with pgError, and gives the
// connection back when Conn leaves scope. Threads share the idle list under mu_; order between
// competing requests comes from the database's own constraints and locks.
constexpr int kPoolSize = 8;
// The longest a request waits for a free connection of the pool.
constexpr std::chrono::seconds kPoolWait{10};
// The first key of the advisory lock a push holds on its workspace.
const std::string kPushLockClass = "7370001";

// Runs at every open, so each statement must do no harm when repeated. The ON CONFLICT clauses
// further down name the key columns declared here and fail without a matching unique constraint.
// The index on (workspace, seq) serves Pull's range and order.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS workspaces (
  name TEXT PRIMARY KEY, salt TEXT NOT NULL, key_hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS records (
  seq BIGSERIAL PRIMARY KEY,
  workspace TEXT NOT NULL, kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,
  UNIQUE (workspace, kind, id));
CREATE INDEX IF NOT EXISTS records_by_workspace ON records (workspace, seq);
ALTER TABLE workspaces ADD COLUMN IF NOT EXISTS old_salt TEXT,
  ADD COLUMN IF NOT EXISTS old_hash TEXT,
  ADD COLUMN IF NOT EXISTS old_until BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS claims (
  workspace TEXT NOT NULL, key TEXT NOT NULL, machine TEXT NOT NULL, operator TEXT NOT NULL,
  run TEXT NOT NULL, since BIGINT NOT NULL, expires BIGINT NOT NULL,
  PRIMARY KEY (workspace, key));
)";

// A query result, cleared on every way out.
class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* get() const { return r_; }
  // Commands without rows end in PGRES_COMMAND_OK, a SELECT in PGRES_TUPLES_OK. libpq reports a
  // null result as a fatal error, so that counts as failed too.
  bool ok() const {
    auto st = PQresultStatus(r_);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }
  // The row must exist. SQL NULL comes back as an empty string, so a caller that has to tell them
  // apart asks PQgetisnull first.
  std::string value(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }

 private:
  PGresult* r_;
};

// Copies the connection's latest error, so it must run before another command on c, a ROLLBACK
// included, replaces the message. libpq ends its messages with a newline, which is cut off here.
Status pgError(const char* what, PGconn* c) {
  std::string msg = PQerrorMessage(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return Errorf("postgres %s: %s", what, msg);
}

// Sends one statement with $1, $2 and so on taken from params in order. Values travel as text and
// the server infers their types, which is why numbers are turned into strings first. The strings
// are passed by pointer and must live until the call returns.
PgResult exec(PGconn* c, const char* sql, std::initializer_list<const std::string*> params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string* p : params) {
    values.push_back(p->c_str());
    lengths.push_back(static_cast<int>(p->size()));
  }
  return PgResult(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               lengths.data(), nullptr, 0));
}

class PostgresStore : public RecordStore {
 public:
  explicit PostgresStore(std::vector<PGconn*> pool) {
    MutexLock lock(mu_);
    idle_ = std::move(pool);
  }
  // Closes the idle connections; one still lent out would be missed, so no operation may be
  // running by now.
  ~PostgresStore() override {
    MutexLock lock(mu_);
    for (PGconn* c : idle_) PQfinish(c);
  }

  const char* Kind() const override { return "postgres"; }

  // The SET expressions read the row as it was before the update, so workspaces.salt is still the
  // replaced salt. With oldUntil 5000 the former key moves to the old_ columns and old_until
  // becomes 5000; with 0 the CASEs yield NULL, which drops any former key at once. A new workspace
  // has nothing to keep and gets old_until 0.
  Status SetWorkspace(const std::string& name, const KeyHash& key, int64_t oldUntil) override {
    Conn c(this);
    if (!c.ok()) return busy();
    std::string until = std::to_string(oldUntil);
    PgResult r = exec(c.get(),
                      "INSERT INTO workspaces (name, salt, key_hash, old_until) "
                      "VALUES ($1, $2, $3, 0) ON CONFLICT (name) DO UPDATE SET "
                      "old_salt = CASE WHEN $4::bigint > 0 THEN workspaces.salt END, "
                      "old_hash = CASE WHEN $4::bigint > 0 THEN workspaces.key_hash END, "
                      "old_until = GREATEST($4::bigint, 0), "
                      "salt = EXCLUDED.salt, key_hash = EXCLUDED.key_hash",
                      {&name, &key.salt, &key.hash, &until});
    if (!r.ok()) return pgError("set workspace", c.get());
    return Status::OK();
  }

  Result<std::optional<WorkspaceKeys>> Workspace(const std::string& name) override {
    Conn c(this);
    if (!c.ok()) return busy();
    PgResult r = exec(c.get(),
                      "SELECT salt, key_hash, old_salt, old_hash, old_until FROM workspaces "
                      "WHERE name = $1",
                      {&name});
    if (!r.ok()) return pgError("read workspace", c.get());
    if (PQntuples(r.get()) == 0) return std::optional<WorkspaceKeys>();
    WorkspaceKeys keys{KeyHash{r.value(0, 0), r.value(0, 1)}, std::nullopt, 0};
    // old_salt is NULL unless a change-over was recorded. The deadline is passed on without being
    // compared with the clock, so the caller has to do that.
    if (!PQgetisnull(r.get(), 0, 2)) {
      keys.oldKey = KeyHash{r.value(0, 2), r.value(0, 3)};
      keys.oldUntil = std::stoll(r.value(0, 4));
    }
    return std::optional<WorkspaceKeys>(keys);
  }

  Status Ping() override {
    Conn c(this);
    if (!c.ok()) return busy();
    PgResult r(PQexec(c.get(), "SELECT 1"));
    if (!r.ok()) return pgError("read", c.get());
    return Status::OK();
  }

  // Stores the batch in one transaction: a failing record rolls back those before it. The lock key
  // is a hash of the workspace name, so two names with the same hash merely wait for each other.
  Result<int> Put(const std::string& workspace, const std::vector<StoredRecord>& records) override {
    Conn c(this);
    if (!c.ok()) return busy();
    if (PgResult b(PQexec(c.get(), "BEGIN")); !b.ok()) return pgError("begin", c.get());
    // Pushes to one workspace take their positions one transaction at a
    // time, the lock held until commit: a position handed out by Pull is
    // then never below one that commits later, so following "next" misses
    // nothing.
    if (PgResult l = exec(c.get(), "SELECT pg_advisory_xact_lock($1, hashtext($2))",
                          {&kPushLockClass, &workspace});
        !l.ok()) {
      // The error text is taken before ROLLBACK, which would replace it. Without the rollback the
      // connection would go back to the pool inside a failed transaction.
      Status st = pgError("lock workspace", c.get());
      PgResult rb(PQexec(c.get(), "ROLLBACK"));
      return st;
    }
    int added = 0;
    for (const StoredRecord& rec : records) {
      PgResult r = exec(c.get(),
                        "INSERT INTO records (workspace, kind, id, body) VALUES ($1, $2, $3, $4) "
                        "ON CONFLICT (workspace, kind, id) DO NOTHING",
                        {&workspace, &rec.kind, &rec.id, &rec.json});
      if (!r.ok()) {
        Status st = pgError("store record", c.get());
        PgResult rb(PQexec(c.get(), "ROLLBACK"));
        return st;
      }
      // The affected-row count arrives as text, "1" for a new record and "0" for one already held.
      // Three records of which one is known add up to 2.
      added += std::atoi(PQcmdTuples(r.get()));
    }
    if (PgResult e(PQexec(c.get(), "COMMIT")); !e.ok()) return pgError("commit", c.get());
    return added;
  }

  // Writes the claim if the key is free or already this machine's, then reads the row to learn who
  // holds it. The time now goes into the stored values but is not compared with expires, so an
  // expired claim of another machine still blocks.
  Result<ClaimOutcome> Claim(const std::string& workspace, const MeterClaim& want, int64_t now,
                             int64_t ttlMs) override {
    Conn c(this);
    if (!c.ok()) return busy();
    // With now 1000 and ttlMs 500 the claim expires at 1500. A renewal at 1200 in the same run
    // keeps since at 1000 and moves expires to 1700; another run on that machine sets since to
    // 1200.
    std::string nowText = std::to_string(now), untilText = std::to_string(now + ttlMs);
    // The unique key makes a second insert wait for the first and then
    // update only its own machine's row; a claim released between the
    // upsert and the read is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      PgResult u =
          exec(c.get(),
               "INSERT INTO claims (workspace, key, machine, operator, run, since, expires) "
               "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (workspace, key) DO UPDATE "
               "SET operator = EXCLUDED.operator, run = EXCLUDED.run, "
               "since = CASE WHEN claims.run = EXCLUDED.run THEN claims.since "
               "ELSE EXCLUDED.since END, expires = EXCLUDED.expires "
               "WHERE claims.machine = EXCLUDED.machine",
               {&workspace, &want.key, &want.machine, &want.operatorName, &want.run, &nowText,
                &untilText});
      // An upsert stopped by its WHERE clause still succeeds with no row changed, so success here
      // does not mean the claim was granted.
      if (!u.ok()) return pgError("store claim", c.get());
      PgResult q = exec(c.get(),
                        "SELECT machine, operator, run, since, expires FROM claims "
                        "WHERE workspace = $1 AND key = $2",
                        {&workspace, &want.key});
      if (!q.ok()) return pgError("read claim", c.get());
      if (PQntuples(q.get()) == 0) continue;
      ClaimOutcome out;
      out.holder = MeterClaim{want.key,
                              q.value(0, 0),
                              q.value(0, 1),
                              q.value(0, 2),
                              std::stoll(q.value(0, 3)),
                              std::stoll(q.value(0, 4))};
      // The stored row decides: if it names another machine, the caller gets that holder and
      // granted stays false.
      out.granted = out.holder.machine == want.machine;
      return out;
    }
    return Errorf("postgres store claim: the claim on %s changed hands three times", want.key);
  }

  Result<bool> ReleaseClaim(const std::string& workspace, const std::string& key,
                            const std::string& machine) override {
    Conn c(this);
    if (!c.ok()) return busy();
    // The holder is tested inside the DELETE, so a claim that has meanwhile passed to another
    // machine is not removed in the named one's place. The primary key limits the count to one
    // row.
    PgResult r = exec(c.get(),
                      "DELETE FROM claims WHERE workspace = $1 AND key = $2 "
                      "AND ($3 = '' OR machine = $3)",
                      {&workspace, &key, &machine});
    if (!r.ok()) return pgError("release claim", c.get());
    return std::atoi(PQcmdTuples(r.get())) > 0;
  }

  Result<RecordPage> Pull(const std::string& workspace, int64_t since, int limit) override {
    Conn c(this);
    if (!c.ok()) return busy();
    std::string sinceText = std::to_string(since), limitText = std::to_string(limit);
    PgResult r = exec(c.get(),
                      "SELECT seq, kind, id, body FROM records WHERE workspace = $1 AND seq > $2 "
                      "ORDER BY seq LIMIT $3",
                      {&workspace, &sinceText, &limitText});
    if (!r.ok()) return pgError("read records", c.get());
    RecordPage page;
    // Stays at since when nothing follows; otherwise it ends as the position of the last row. From
    // since 10, rows 12 and 15 give next 15, and gaps in the numbering do not matter.
    page.next = since;
    int rows = PQntuples(r.get());
    for (int i = 0; i < rows; ++i) {
      page.next = std::stoll(r.value(i, 0));
      page.records.push_back(StoredRecord{r.value(i, 1), r.value(i, 2), r.value(i, 3), page.next});
    }
    if (rows == 0) {
      // max over no rows is NULL, which coalesce turns into 0, and the aggregate returns one row
      // either way. A reader at 40 that gets last 25 knows it is ahead of this store.
      PgResult m = exec(c.get(), "SELECT coalesce(max(seq), 0) FROM records WHERE workspace = $1",
                        {&workspace});
      if (!m.ok()) return pgError("read records", c.get());
      page.last = std::stoll(m.value(0, 0));
    }
    return page;
  }

 private:
  // A connection taken from the pool for one operation, waiting at most
  // kPoolWait for one to come free (ok() is false then); a broken one is
  // reset before it goes back.
  class Conn {
   public:
    explicit Conn(PostgresStore* s) : s_(s) {
      MutexLock lock(s_->mu_);
      // The deadline is fixed once, so being woken and finding the connection already taken does
      // not lengthen the total wait.
      auto deadline = std::chrono::steady_clock::now() + kPoolWait;
      while (s_->idle_.empty()) {
        if (!s_->cv_.WaitUntil(s_->mu_, deadline)) break;
      }
      // The list is tested again rather than the wait's result, so a connection returned just as
      // the time ran out is still used.
      if (s_->idle_.empty()) return;
      c_ = s_->idle_.back();
      s_->idle_.pop_back();
    }
    ~Conn() {
      if (c_ == nullptr) return;
      // Reconnecting can block, so it happens before mu_ is taken and other threads can go on
      // borrowing. The connection goes back whether or not the reset worked, which keeps the
      // pool's size constant; its status is checked again after the next use.
      if (PQstatus(c_) != CONNECTION_OK) PQreset(c_);
      {
        MutexLock lock(s_->mu_);
        s_->idle_.push_back(c_);
      }
      // One connection came back, so waking one waiter is enough.
      s_->cv_.NotifyOne();
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool ok() const { return c_ != nullptr; }
    PGconn* get() const { return c_; }

   private:
    PostgresStore* s_;
    PGconn* c_ = nullptr;
  };
  static Status busy() {
    return Errorf("postgres: no free connection within %d s",
                  static_cast<int64_t>(std::chrono::seconds(kPoolWait).count()));
  }

  Mutex mu_;
  // Connections not lent out at the moment; the one returned last is lent first.
  std::vector<PGconn*> idle_ GUARDED_BY(mu_);
  CondVar cv_;
};

}  // namespace

Result<std::unique_ptr<RecordStore>> OpenPostgresStore(const std::string& url) {
  std::vector<PGconn*> pool;
  auto closeAll = [&] {
    for (PGconn* c : pool) PQfinish(c);
  };
  for (int i = 0; i < kPoolSize; ++i) {
    PGconn* c = PQconnectdb(url.c_str());
    // Added before the status check because a failed connection also needs PQfinish, which
    // closeAll then does.
    pool.push_back(c);
    if (PQstatus(c) != CONNECTION_OK) {
      // The message never carries the password of the connection string.
      Status st = pgError("connect", c);
      closeAll();
      return st;
    }
  }
  {
    // Keeps the server from sending a notice for each table or column that exists already.
    PgResult r(PQexec(pool[0], "SET client_min_messages = warning"));
    // PQexec runs the statements of one string as a single transaction and stops at the first
    // error, so checking this one result covers the whole schema.
    PgResult s(PQexec(pool[0], kSchema));
    if (!s.ok()) {
      Status st = pgError("prepare", pool[0]);
      closeAll();
      return st;
    }
  }
  return std::unique_ptr<RecordStore>(new PostgresStore(std::move(pool)));
}

}  // namespace tarvo::syncd
