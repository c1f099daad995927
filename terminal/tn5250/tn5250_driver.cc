// The TN5250 driver: connection life, reader task, and the TerminalDriver
// operations over the shared screen state.
#include "terminal/tn5250/tn5250_driver.h"

#include "base/format.h"
#include "base/text.h"
#include "records/key_tags.h"
#include "terminal/tn5250/codes.h"
#include "terminal/tn5250/keyboard.h"

namespace tarvo {
namespace {
// Runs one display session at a time, shared between the callers' threads and a reader thread.
// Connect dials and starts the reader, which turns incoming bytes into telnet events, answers the
// negotiation, applies host records to the screen and wakes waiters through cond. SendKeys edits
// that same screen and sends from it when a tag maps to an AID; WaitReady and WaitUnlocked then
// sleep until the reader brings a change. A session ends when closed is set, by Close or by the
// reader on its way out.
constexpr char kClosed[] = "TN5250 connection closed";
constexpr char kHungUpInNegotiation[] = "AS/400 closed the connection during negotiation";
}  // namespace

Json TN5250ConfigToJson(const TN5250Config& c) {
  Json j = Json::object();
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["useTLS"] = c.UseTLS;
  j["insecureTLS"] = c.InsecureTLS;
  j["deviceName"] = c.DeviceName;
  return j;
}

TN5250Driver::TN5250Driver(TN5250Config c, Clock* clock) : cfg(std::move(c)), clock_(clock) {}

// Close shuts the connection down so that the reader's Read ends; the join is needed because
// destroying a joinable std::thread terminates the program.
TN5250Driver::~TN5250Driver() {
  (void)Close();
  if (reader_.joinable()) reader_.join();
}

std::string TN5250Driver::Name() {
  return Format("%s (%s:%d)", cfg.UseTLS ? "TN5250/TLS" : "TN5250", cfg.Host, cfg.Port);
}

Status TN5250Driver::Connect(const std::string& session) {
  {
    MutexLock lock(mu);
    if (connecting_) return Error("TN5250 connect already in progress");
    // This flag, not mu, keeps a second Connect out: connect takes mu itself and must let the
    // reader have it while it waits.
    connecting_ = true;
  }
  Status st = connect(session);
  MutexLock lock(mu);
  connecting_ = false;
  return st;
}

// Only one caller at a time gets here, so reader_ and the reader's own state
// are this thread's until the new reader starts.
Status TN5250Driver::connect(const std::string& /*session*/) {
  // A session already open, or one the host ended, is closed and its
  // reader joined before the next one starts.
  (void)Close();
  // The old reader uses telnet_, options_ and gotRecord_ without a lock, so they may be reset only
  // after this join.
  if (reader_.joinable()) reader_.join();
  telnet_ = TelnetReader();
  options_ = TelnetOptions();
  gotRecord_ = false;
  {
    MutexLock lock(mu);
    screen = Tn5250Screen();
    closeErrWhole = false;
    closeErr = Status::OK();
  }

  const std::string host(TrimSpace(cfg.Host));
  if (host.empty()) return Error("AS/400 host / IP address is required for Direct 5250 connection");
  const int port = cfg.Port > 0 ? cfg.Port : 23;
  const std::string addr = host.find(':') != std::string::npos ? Format("[%s]:%d", host, port)
                                                               : Format("%s:%d", host, port);
  DialOptions opts;
  opts.UseTLS = cfg.UseTLS;
  opts.InsecureTLS = cfg.InsecureTLS;
  opts.CAFile = cfg.CAFile;
  auto dialed = Tn5250Connection::Dial(host, port, opts);
  if (!dialed.ok()) return Errorf("failed connecting to AS/400 %s: %w", addr, dialed.status());
  std::shared_ptr<Tn5250Connection> c = std::move(*dialed);
  {
    MutexLock lock(mu);
    conn = c;
    closed = false;
    closeErr = Status::OK();
    screen.keyboardLocked = true;
  }
  // The thread holds its own reference, so the connection outlives a Close that drops conn during
  // a Read.
  reader_ = std::thread([this, c] { readerLoop(c); });

  MutexLock lock(mu);
  const auto deadline = std::chrono::steady_clock::now() + handshakeWait_;
  // Ends early on the first screen or a lost connection. Running out of time alone is no failure:
  // Connect still returns OK and ReadScreen reports WaitingForHost.
  while (screen.screenSeq == 0 && !closed) {
    if (!cond.WaitUntil(mu, deadline)) break;
  }
  // Tested first, because a local Close before any record also makes the reader store a
  // negotiation refusal, which would wrongly blame the host.
  if (!conn) return Error(kClosed);  // closed by Close meanwhile
  if (closeErrWhole) return closeErr;
  if (closed && !closeErr.ok()) {
    return Errorf("AS/400 closed connection during handshake: %w", closeErr);
  }
  // A clean hang-up after a record leaves closeErr OK, so it fails here only if no screen came;
  // otherwise Connect succeeds though the session has ended.
  if (closed && screen.screenSeq == 0) {
    return Error("AS/400 closed connection during handshake: the host hung up");
  }
  return Status::OK();
}

Status TN5250Driver::Close() {
  std::shared_ptr<Tn5250Connection> c;
  {
    MutexLock lock(mu);
    closed = true;
    c = std::move(conn);
    conn.reset();
    cond.NotifyAll();
  }
  if (c) c->Shutdown();
  return Status::OK();
}

// Handles one telnet event; an error is the host's refusal of the session.
Status TN5250Driver::handleTelnetEvent(const TelnetEvent& e, Tn5250Connection* c) {
  if (e.kind == TelnetEvent::kOption) {
    std::string reply = options_.Reply(e.command, e.option);
    if (!reply.empty()) (void)c->Write(reply);
    return Status::OK();
  }
  if (e.kind == TelnetEvent::kSubneg) {
    std::string reply = SubnegReply(e.bytes, cfg.DeviceName);
    if (!reply.empty()) (void)c->Write(reply);
    return Status::OK();
  }
  gotRecord_ = true;
  for (std::string_view rec : SplitTelnetRecord(e.bytes)) {
    if (std::optional<StartupResponse> sr = ParseStartupResponse(rec)) {
      TARVO_RETURN_IF_ERROR(StartupRefusal(sr->code, RequestedDeviceName(cfg.DeviceName)));
      continue;
    }
    GdsOutcome out;
    {
      MutexLock lock(mu);
      out = processGDSRecord(&screen, rec);
      if (out.wake) cond.NotifyAll();
    }
    // The reply is made under mu but written after its release, so a slow line does not hold up
    // other users of the screen.
    if (out.reply) {
      Result<std::string> framed = Frame5250Record(*out.reply, out.replyOpcode);
      if (framed.ok()) (void)c->Write(*framed);
    }
  }
  return Status::OK();
}

void TN5250Driver::readerLoop(const std::shared_ptr<Tn5250Connection>& c) {
  std::vector<char> buf(8192);
  std::vector<TelnetEvent> events;
  Status err;      // the stream failed
  Status refusal;  // the host refused the session, or hung up in negotiation
  bool hungUp = false;
  bool readFailed = false;  // err came from the line, not from the telnet reader
  while (err.ok() && refusal.ok()) {
    Result<size_t> n = c->Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = n.status();
      readFailed = true;
      break;
    }
    if (*n == 0) {
      hungUp = true;
      break;
    }
    events.clear();
    Status fed = telnet_.Feed(std::string_view(buf.data(), *n), &events);
    // Events decoded before a feed error are still handled, and a refusal among them wins over
    // that error below.
    for (const TelnetEvent& e : events) {
      refusal = handleTelnetEvent(e, c.get());
      if (!refusal.ok()) break;
    }
    err = fed;
  }
  // The device is refused only by a startup response record; a host that
  // hangs up (or resets the line) before any record has ended the
  // negotiation, for whatever reason.
  if (!gotRecord_ && hungUp) refusal = Error(kHungUpInNegotiation);
  // A telnet_.Feed error sets neither hungUp nor readFailed, so it is reported as itself even
  // before the first record.
  if (!gotRecord_ && readFailed) refusal = Errorf("%s: %w", kHungUpInNegotiation, err);
  {
    MutexLock lock(mu);
    closeErrWhole = !refusal.ok();
    if (closeErrWhole) {
      closeErr = refusal;
    } else if (!err.ok()) {
      closeErr = err;
    }
    closed = true;
    cond.NotifyAll();
  }
  c->Shutdown();
}

Status TN5250Driver::writeRaw(std::string_view bytes) {
  std::shared_ptr<Tn5250Connection> c;
  {
    MutexLock lock(mu);
    if (closed || !conn) return Error("TN5250 connection is closed");
    c = conn;
  }
  return c->Write(bytes);
}

Status TN5250Driver::send5250Record(std::string_view payload, uint8_t opcode) {
  Result<std::string> framed = Frame5250Record(payload, opcode);
  if (!framed.ok()) return framed.status();
  return writeRaw(*framed);
}

Status TN5250Driver::ReadScreen(ScreenSnapshot* out) {
  MutexLock lock(mu);
  *out = ScreenSnapshot{};
  if (closed || !conn) {
    out->Error = kClosed;
    return Error(kClosed);
  }
  fillSnapshotLocked(screen, out);
  out->Connected = true;
  out->WaitingForHost = screen.screenSeq == 0;
  out->DriverName = Name();
  out->Session = "TN5250";
  out->Timestamp = LocalClockTime(clock_->Now());
  return Status::OK();
}

Status TN5250Driver::SetCursor(int row, int col) {
  MutexLock lock(mu);
  if (closed || !conn) return Error(kClosed);
  row = std::clamp(row, 1, kScreenRows);
  col = std::clamp(col, 1, kScreenCols);
  // Positions count from 0 along the rows: row 1, column 1 is 0 and row 2, column 1 is
  // kScreenCols.
  screen.curPos = (row - 1) * kScreenCols + (col - 1);
  return Status::OK();
}

// Characters and local tags only work on the shared screen; a tag with an AID sends a record. A
// failure stops there, with the earlier tokens already applied or sent.
Status TN5250Driver::SendKeys(const std::string& keys) {
  for (const KeyToken& t : TokenizeKeys(keys)) {
    if (!t.IsTag) {
      MutexLock lock(mu);
      handleCharLocked(&screen, t.Ch);
      continue;
    }
    std::optional<uint8_t> aid = aidForTag(t.Tag);
    if (!aid) {
      MutexLock lock(mu);
      handleLocalKeyTagLocked(&screen, t.Tag);
      continue;
    }
    std::string payload;
    {
      MutexLock lock(mu);
      if (closed || !conn) return Error(kClosed);
      // Marks the current screen as answered: with screenSeq 4, lastSentSeq becomes 4 and
      // WaitReady holds out for 5 or more. This must come before the write, or it could overwrite
      // the host's unlock and count its new screen as the old one.
      screen.lastSentSeq = screen.screenSeq;
      screen.keyboardLocked = true;
      screen.inError = false;
      payload = buildPutGetPayloadLocked(screen, *aid);
    }
    TARVO_RETURN_IF_ERROR(send5250Record(payload, kOpPutGet));
  }
  return Status::OK();
}

// Needs both an unlocked keyboard and a screen newer than the last one answered. An input error
// also ends the wait with OK, so OK alone does not mean that the host accepted the input.
Status TN5250Driver::WaitReady(int timeoutMs) {
  const int t = timeoutMs < 1 ? 6000 : timeoutMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t);
  MutexLock lock(mu);
  for (;;) {
    if (closed || !conn) return Error(kClosed);
    if (screen.inError) return Status::OK();
    if (!screen.keyboardLocked && screen.screenSeq > screen.lastSentSeq) return Status::OK();
    if (std::chrono::steady_clock::now() >= deadline)
      return Errorf("host input ready timeout (%dms)", t);
    cond.WaitUntil(mu, deadline);
  }
}

// Unlike WaitReady, asks for no newer screen, so it returns at once when the keyboard is already
// unlocked.
Status TN5250Driver::WaitUnlocked(int timeoutMs) {
  const int t = timeoutMs < 1 ? 6000 : timeoutMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t);
  MutexLock lock(mu);
  for (;;) {
    if (closed || !conn) return Error(kClosed);
    if (!screen.keyboardLocked || screen.inError) return Status::OK();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("keyboard locked: the host did not unlock it within %dms", t);
    }
    cond.WaitUntil(mu, deadline);
  }
}

}  // namespace tarvo
