// The records in one SQLite file.
#include <sqlite3.h>

#include <filesystem>

#include "base/format.h"
#include "base/mutex.h"
#include "tools/syncd/record_store.h"

namespace tarvo::syncd {

namespace {

// Serves the RecordStore interface from one SQLite file over a single connection. OpenSqliteStore
// opens the file, creates or upgrades its tables and hands the connection to a SqliteStore, which
// closes it at the end. Store operations take mu_ first and then build their Stmt objects, so
// statements are finalised before the next thread gets in, and error texts and change counts
// belong to the caller's own statement. BackupSqliteStore works apart from the store, with two
// connections of its own.
constexpr const char* kSchema = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
CREATE TABLE IF NOT EXISTS workspaces (
  name TEXT PRIMARY KEY, salt TEXT NOT NULL, key_hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace TEXT NOT NULL, kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,
  UNIQUE (workspace, kind, id));
CREATE INDEX IF NOT EXISTS records_by_workspace ON records (workspace, seq);
CREATE TABLE IF NOT EXISTS claims (
  workspace TEXT NOT NULL, key TEXT NOT NULL, machine TEXT NOT NULL, operator TEXT NOT NULL,
  run TEXT NOT NULL, since INTEGER NOT NULL, expires INTEGER NOT NULL,
  PRIMARY KEY (workspace, key));
)";

// Columns added since the first release, for stores made by it.
constexpr const char* kKeyChangeColumns[] = {
    "ALTER TABLE workspaces ADD COLUMN old_salt TEXT",
    "ALTER TABLE workspaces ADD COLUMN old_hash TEXT",
    "ALTER TABLE workspaces ADD COLUMN old_until INTEGER NOT NULL DEFAULT 0",
};

// One statement, finalised on every way out.
class Stmt {
 public:
  // A failed prepare leaves s_ null. SQLite then answers a step with an error code, so the
  // caller's check of the step catches it, and finalising null does nothing.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }
  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away before
  // the step.
  void text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Columns count from 0, unlike parameters, and a row must be current. The text is fetched before
  // its length because fetching may convert the value and change the byte count. NULL becomes an
  // empty string.
  std::string column(int i) const {
    const unsigned char* p = sqlite3_column_text(s_, i);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(s_, i)));
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

class SqliteStore : public RecordStore {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  // SQLite refuses to close a connection that has unfinalised statements; here they are locals of
  // the operations, so none outlives its call.
  ~SqliteStore() override { sqlite3_close(db_); }

  const char* Kind() const override { return "sqlite"; }

  // ?4 appears several times but is bound once. The right-hand sides see the row before the
  // update: with oldUntil 9000 the former salt and hash move to the old_ columns, with 0 those
  // become NULL. On a first insert the update part does not run and old_until is 0.
  Status SetWorkspace(const std::string& name, const KeyHash& key, int64_t oldUntil) override {
    MutexLock lock(mu_);
    Stmt s(db_,
           "INSERT INTO workspaces (name, salt, key_hash, old_until) VALUES (?1, ?2, ?3, 0) "
           "ON CONFLICT (name) DO UPDATE SET "
           "old_salt = CASE WHEN ?4 > 0 THEN workspaces.salt END, "
           "old_hash = CASE WHEN ?4 > 0 THEN workspaces.key_hash END, "
           "old_until = CASE WHEN ?4 > 0 THEN ?4 ELSE 0 END, "
           "salt = excluded.salt, key_hash = excluded.key_hash");
    s.text(1, name);
    s.text(2, key.salt);
    s.text(3, key.hash);
    sqlite3_bind_int64(s.get(), 4, oldUntil);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return fail("set workspace");
    return Status::OK();
  }

  Result<std::optional<WorkspaceKeys>> Workspace(const std::string& name) override {
    MutexLock lock(mu_);
    Stmt s(db_,
           "SELECT salt, key_hash, old_salt, old_hash, old_until FROM workspaces WHERE name = ?");
    s.text(1, name);
    int rc = sqlite3_step(s.get());
    // The name is the primary key, so the first step gives either the one row or SQLITE_DONE for
    // an unknown workspace; other codes are errors.
    if (rc == SQLITE_DONE) return std::optional<WorkspaceKeys>();
    if (rc != SQLITE_ROW) return fail("read workspace");
    WorkspaceKeys keys{KeyHash{s.column(0), s.column(1)}, std::nullopt, 0};
    // A NULL old_salt means no former key is kept, and oldUntil then stays 0.
    if (sqlite3_column_type(s.get(), 2) != SQLITE_NULL) {
      keys.oldKey = KeyHash{s.column(2), s.column(3)};
      keys.oldUntil = sqlite3_column_int64(s.get(), 4);
    }
    return std::optional<WorkspaceKeys>(keys);
  }

  Status Ping() override {
    MutexLock lock(mu_);
    // Counting a real table makes SQLite read the file, which a constant SELECT would not do.
    Stmt s(db_, "SELECT count(*) FROM workspaces");
    if (sqlite3_step(s.get()) != SQLITE_ROW) return fail("read");
    return Status::OK();
  }

  Result<int> Put(const std::string& workspace, const std::vector<StoredRecord>& records) override {
    MutexLock lock(mu_);
    // IMMEDIATE takes the write lock at the start, so waiting for another process happens here and
    // not halfway through the batch.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail("begin");
    }
    int added = 0;
    {
      // One prepared insert serves the whole batch; the inner block finalises it before COMMIT.
      Stmt s(db_,
             "INSERT INTO records (workspace, kind, id, body) VALUES (?, ?, ?, ?) "
             "ON CONFLICT (workspace, kind, id) DO NOTHING");
      for (const StoredRecord& r : records) {
        // A statement that has been stepped must be reset before it accepts new values. On the
        // first pass this changes nothing.
        sqlite3_reset(s.get());
        s.text(1, workspace);
        s.text(2, r.kind);
        s.text(3, r.id);
        s.text(4, r.json);
        if (sqlite3_step(s.get()) != SQLITE_DONE) {
          // The message is read before ROLLBACK, which would replace it on the shared connection.
          // The rollback drops the records already inserted, so a batch is stored whole or not at
          // all.
          Status st = fail("store record");
          sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
          return st;
        }
        // Adds 1 for a new record and 0 where the conflict clause skipped it, so a record given
        // twice in one batch counts once.
        added += sqlite3_changes(db_);
      }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Status st = fail("commit");
      // A commit that fails, for example on a busy file, can leave the transaction open, and the
      // next BEGIN would then fail.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return st;
    }
    return added;
  }

  // The upsert changes the row if the key is free or held by the same machine; otherwise the WHERE
  // clause leaves it alone and the step still ends in SQLITE_DONE. Whether the claim was granted
  // therefore comes from reading the row back. At now 1000 with ttlMs 500 it expires at 1500;
  // renewed at 1200 in the same run it keeps since 1000 and expires at 1700.
  Result<ClaimOutcome> Claim(const std::string& workspace, const MeterClaim& want, int64_t now,
                             int64_t ttlMs) override {
    MutexLock lock(mu_);
    // One connection under mu_: the upsert and the read that follows see no
    // other request in between.
    Stmt s(db_,
           "INSERT INTO claims (workspace, key, machine, operator, run, since, expires) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (workspace, key) DO UPDATE SET "
           "operator = excluded.operator, run = excluded.run, "
           "since = CASE WHEN claims.run = excluded.run THEN claims.since ELSE excluded.since END, "
           "expires = excluded.expires WHERE claims.machine = excluded.machine");
    s.text(1, workspace);
    s.text(2, want.key);
    s.text(3, want.machine);
    s.text(4, want.operatorName);
    s.text(5, want.run);
    sqlite3_bind_int64(s.get(), 6, now);
    sqlite3_bind_int64(s.get(), 7, now + ttlMs);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return fail("store claim");
    Stmt q(db_,
           "SELECT machine, operator, run, since, expires FROM claims "
           "WHERE workspace = ? AND key = ?");
    q.text(1, workspace);
    q.text(2, want.key);
    if (sqlite3_step(q.get()) != SQLITE_ROW) return fail("read claim");
    ClaimOutcome out;
    out.holder = MeterClaim{want.key,
                            q.column(0),
                            q.column(1),
                            q.column(2),
                            sqlite3_column_int64(q.get(), 3),
                            sqlite3_column_int64(q.get(), 4)};
    out.granted = out.holder.machine == want.machine;
    return out;
  }

  Result<bool> ReleaseClaim(const std::string& workspace, const std::string& key,
                            const std::string& machine) override {
    MutexLock lock(mu_);
    Stmt s(db_,
           "DELETE FROM claims WHERE workspace = ?1 AND key = ?2 AND (?3 = '' OR machine = ?3)");
    s.text(1, workspace);
    s.text(2, key);
    s.text(3, machine);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return fail("release claim");
    // The count is that of the DELETE just run, because mu_ keeps other statements off the
    // connection. It is 0 when the key is unclaimed or another machine's.
    return sqlite3_changes(db_) > 0;
  }

  // Reads rows strictly after since and moves next along with them: from 10, rows 12 and 15 leave
  // next at 15, which the reader passes as the following since.
  Result<RecordPage> Pull(const std::string& workspace, int64_t since, int limit) override {
    MutexLock lock(mu_);
    Stmt s(db_,
           "SELECT seq, kind, id, body FROM records WHERE workspace = ? AND seq > ? "
           "ORDER BY seq LIMIT ?");
    s.text(1, workspace);
    sqlite3_bind_int64(s.get(), 2, since);
    sqlite3_bind_int(s.get(), 3, limit);
    RecordPage page;
    page.next = since;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      page.next = sqlite3_column_int64(s.get(), 0);
      page.records.push_back(StoredRecord{s.column(1), s.column(2), s.column(3), page.next});
    }
    // The loop also ends on an error; the rows read so far are then dropped rather than returned
    // as a short page.
    if (rc != SQLITE_DONE) return fail("read records");
    if (page.records.empty()) {
      // An empty workspace gives 0, not NULL. A last below the reader's since shows that its
      // position comes from another state of the store.
      Stmt m(db_, "SELECT coalesce(max(seq), 0) FROM records WHERE workspace = ?");
      m.text(1, workspace);
      if (sqlite3_step(m.get()) != SQLITE_ROW) return fail("read records");
      page.last = sqlite3_column_int64(m.get(), 0);
    }
    return page;
  }

 private:
  // Reads the connection's latest error, so call it with mu_ held and before any other call on
  // db_.
  Status fail(const char* what) { return Errorf("sqlite %s: %s", what, sqlite3_errmsg(db_)); }

  Mutex mu_;  // one statement at a time on the one connection
  sqlite3* const db_ PT_GUARDED_BY(mu_);
};

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  Stmt s(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  s.text(1, table);
  s.text(2, column);
  return sqlite3_step(s.get()) == SQLITE_ROW;
}

}  // namespace

Result<std::unique_ptr<RecordStore>> OpenSqliteStore(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally returns a handle even when opening fails; it holds the message and must
    // still be closed. Without one, the text comes from the code alone.
    Status st = Errorf("open %s: %s", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return st;
  }
  // Waits up to 5 seconds for a lock held by another connection. Set before the schema runs, so
  // that is covered too.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  // Needed at every open, not just for a new file: the synchronous setting belongs to the
  // connection, while WAL mode is remembered in the file.
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    Status st = Errorf("prepare %s: %s", path, err ? err : "unknown error");
    sqlite3_free(err);
    sqlite3_close(db);
    return st;
  }
  // kSchema creates workspaces without these columns, so a new file passes through here as well.
  // old_until is the last one added, so its presence stands for the three. SQLite has no IF NOT
  // EXISTS for ADD COLUMN, and repeating a statement would fail.
  if (!hasColumn(db, "workspaces", "old_until")) {
    for (const char* sql : kKeyChangeColumns) {
      if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        Status st = Errorf("upgrade %s: %s", path, err ? err : "unknown error");
        sqlite3_free(err);
        sqlite3_close(db);
        return st;
      }
    }
  }
  return std::unique_ptr<RecordStore>(new SqliteStore(db));
}

Status BackupSqliteStore(const std::string& path, const std::string& target) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  // Closing a null handle does nothing, so this also works before the target is opened.
  auto closeBoth = [&] {
    sqlite3_close(from);
    sqlite3_close(to);
  };
  // Read-only, so a wrong path gives an error instead of a new empty database.
  if (sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Status st = Errorf("backup: open %s: %s", path, sqlite3_errmsg(from));
    closeBoth();
    return st;
  }
  // A backup never overwrites: an older copy of the same name stays.
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    closeBoth();
    return Errorf("backup: %s exists already", target);
  }
  // SQLite puts off much of the file access until the first statement, so the small query brings
  // out an unusable target here, with a message that names it.
  if (sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(to, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    Status st = Errorf("backup: create %s: %s", target, sqlite3_errmsg(to));
    closeBoth();
    return st;
  }
  sqlite3_busy_timeout(from, 5000);
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (b == nullptr) {
    // SQLite records a failure to start the backup on the destination connection, hence to and not
    // from.
    Status st = Errorf("backup: %s", sqlite3_errmsg(to));
    closeBoth();
    return st;
  }
  // -1 copies all pages in one step under one read lock on the source, so the copy shows a single
  // state even if the service writes meanwhile.
  int rc = sqlite3_backup_step(b, -1);
  // The backup must be finished before its connections can close. The step's own code in rc
  // decides the outcome, and SQLITE_DONE is the one that means complete.
  sqlite3_backup_finish(b);
  Status st = rc == SQLITE_DONE ? Status::OK() : Errorf("backup: %s", sqlite3_errstr(rc));
  closeBoth();
  return st;
}

}  // namespace tarvo::syncd
