// A stand-in for PCOMM's EHLLAPI library: the "hllapi" entry point over
// emulator sessions that are TN5250 connections to the billing-host
// simulator. Built as a shared library named like the real one.
//
// Environment:
//   TARVO_FAKE_PCOMM_HOST      "host:port" of the simulator the sessions dial
//   TARVO_FAKE_PCOMM_SESSIONS  letters of the started sessions (default "A")
//   TARVO_FAKE_HLLAPI_RC       "fn=rc,..." forced return codes; a code of 0, 4
//                              or 5 still performs the function
//   TARVO_FAKE_HLLAPI_LOG      file that receives one line per call
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/dynlib.h"
#include "terminal/tn5250/tn5250_driver.h"

namespace tarvo::fakepcomm {
namespace {

// Also the last valid position, as positions count from 1.
constexpr int kSize = 1920;

// Documented return codes.
constexpr int32_t kOK = 0;
constexpr int32_t kNotConnected = 1;
constexpr int32_t kBadParameter = 2;
constexpr int32_t kBusy = 4;
constexpr int32_t kInhibited = 5;
constexpr int32_t kBadPosition = 7;
constexpr int32_t kSystemError = 9;
constexpr int32_t kNoField = 24;
constexpr int32_t kBadFunction = 301;

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The address is kept beside the connection so that a later connect can tell whether it still
// leads to the wanted simulator.
struct EmulatorSession {
  std::string host;  // what it dialled
  std::unique_ptr<TN5250Driver> term;
};

// One instance serves the whole process. Function 2 clears only the connected letter, so the
// dialled sessions and both parameter flags outlast a disconnect.
struct Library {
  std::mutex mu;
  // State below is protected by mu.
  std::map<char, EmulatorSession> sessions;
  char connected = 0;  // the connected presentation space, 0 when none
  // When set, function 4 answers at once; otherwise it first waits up to 10 seconds for the host.
  bool nwait = false;
  // Function 3 refuses to type unless this is set, because it takes the key string's length from
  // the caller.
  bool strlen = false;
};

Library& lib() {
  // The language makes the first initialisation of a local static thread-safe, which matters
  // because callers get here before they can lock mu.
  static Library* l = new Library();  // outlives every caller; never unloaded
  return *l;
}

// The emulator's sessions end with the process: each joins its reader.
struct SessionsAtExit {
  ~SessionsAtExit() {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mu);
    l.sessions.clear();
  }
} sessionsAtExit;

// The forced code for this function, or -1.
int32_t forcedCode(int32_t fn) {
  // The first matching item wins and an item without "=" is skipped. With "8=4,3=2", function 3
  // passes over the first item and gets 2, while function 7 matches nothing and gets -1.
  std::string forced = env("TARVO_FAKE_HLLAPI_RC");
  size_t i = 0;
  while (i < forced.size()) {
    size_t comma = forced.find(',', i);
    std::string item = forced.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
    size_t eq = item.find('=');
    if (eq != std::string::npos && std::atoi(item.substr(0, eq).c_str()) == fn) {
      return std::atoi(item.substr(eq + 1).c_str());
    }
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  return -1;
}

Result<ScreenSnapshot> screenOf(TN5250Driver& t) {
  ScreenSnapshot s;
  Status st = t.ReadScreen(&s);
  if (!st.ok()) return st;
  return s;
}

// The letter must be in the started list. A connection to the same address is reused, so
// reconnecting finds the screen as it was left.
int32_t connectSession(Library& l, char letter) {
  std::string started = env("TARVO_FAKE_PCOMM_SESSIONS");
  if (started.empty()) started = "A";
  if (started.find(letter) == std::string::npos) return kNotConnected;
  std::string host = env("TARVO_FAKE_PCOMM_HOST");
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return kSystemError;
  EmulatorSession& es = l.sessions[letter];
  if (!es.term || es.host != host) {
    es.term.reset();
    TN5250Config cfg;
    cfg.Host = host.substr(0, colon);
    cfg.Port = std::atoi(host.c_str() + colon + 1);
    auto term = std::make_unique<TN5250Driver>(cfg);
    // The entry is filled in only once the session is ready, so after a failed dial it holds no
    // connection and the next attempt dials again.
    if (!term->Connect("").ok() || !term->WaitReady(3000).ok()) return kSystemError;
    es.host = host;
    es.term = std::move(term);
  }
  l.connected = letter;
  return kOK;
}

// Mnemonic key string to the key tags the TN5250 session types; false for a
// mnemonic this emulator does not have.
bool sendMnemonics(TN5250Driver& t, std::string_view m, bool* failed) {
  // The two outcomes are separate: a return of false means an unknown or cut-off mnemonic, while
  // *failed means the session refused the keys.
  static const std::map<std::string, std::string> kKeys = {
      {"@E", "[enter]"},    {"@C", "[clear]"},    {"@T", "[tab]"},      {"@B", "[backtab]"},
      {"@0", "[home]"},     {"@U", "[up]"},       {"@V", "[down]"},     {"@L", "[left]"},
      {"@Z", "[right]"},    {"@R", "[reset]"},    {"@D", "[delete]"},   {"@<", "[backspace]"},
      {"@F", "[eraseeof]"}, {"@A@F", "[erinp]"},  {"@A@E", "[fldext]"}, {"@A@+", "[field+]"},
      {"@u", "[rollup]"},   {"@v", "[rolldown]"},
  };
  // Text and tags gather here and go out in one SendKeys, so "DEMO@@1@T" is typed as
  // "DEMO@1[tab]". Returning false drops whatever has not been flushed yet.
  std::string pending;
  auto flush = [&] {
    if (!pending.empty() && !t.SendKeys(pending).ok()) *failed = true;
    pending.clear();
  };
  for (size_t i = 0; i < m.size();) {
    char c = m[i];
    if (c != '@') {
      if (c == '[') {  // typed on its own so that it stays a character
        flush();
        if (!t.SendKeys("[").ok()) *failed = true;
      } else {
        pending += c;
      }
      ++i;
      continue;
    }
    if (i + 1 >= m.size()) return false;
    char k = m[i + 1];
    if (k == '@') {
      pending += '@';
      i += 2;
      continue;
    }
    // This prefix takes a second "@x" pair, so four characters are consumed instead of two, as in
    // "@A@E" for field exit.
    if (k == 'A') {
      if (i + 3 >= m.size() || m[i + 2] != '@') return false;
      auto it = kKeys.find(std::string(m.substr(i, 4)));
      if (it == kKeys.end()) return false;
      pending += it->second;
      i += 4;
      continue;
    }
    // The digits 1 to 9 and the letters a to o are the PF keys: "d" gives 3 + 10 = 13. "0", "u"
    // and "v" fall outside both ranges and are found in the table.
    if (k >= '1' && k <= '9') {
      pending += Format("[pf%d]", k - '0');
    } else if (k >= 'a' && k <= 'o') {
      pending += Format("[pf%d]", k - 'a' + 10);
    } else {
      auto it = kKeys.find(std::string(m.substr(i, 2)));
      if (it == kKeys.end()) return false;
      pending += it->second;
    }
    i += 2;
  }
  flush();
  return true;
}

// The unprotected field that starts nearest after pos, wrapping around.
int32_t nextUnprotected(const ScreenSnapshot& s, int32_t pos) {
  // Positions start at 1, so 0 can stand for "none yet" and is also the result for a screen
  // without fields. A lone field that starts at pos is returned again by the wrap.
  int32_t first = 0, next = 0;
  for (const auto& f : s.Fields) {
    int32_t p = (f.Row - 1) * 80 + f.Col;
    if (first == 0 || p < first) first = p;
    if (p > pos && (next == 0 || p < next)) next = p;
  }
  return next ? next : first;
}

// Functions 1, 9 and 2 work without a connected session and are handled first. An unknown number
// is refused before the connection check, so it gives 301 either way. The remaining functions
// judge the screen by a snapshot taken before they act.
int32_t perform(Library& l, int32_t fn, char* data, int32_t* len, int32_t* pos) {
  if (fn == 1) {
    if (*len < 1) return kBadParameter;
    // toupper is undefined for negative values, hence the cast through unsigned char.
    return connectSession(l, static_cast<char>(std::toupper(static_cast<unsigned char>(data[0]))));
  }
  if (fn == 9) {
    std::string params(data, static_cast<size_t>(std::max<int32_t>(*len, 0)));
    size_t i = 0;
    // Running up to and including the end means a trailing comma yields an empty name, which is
    // refused. Names before a refused one have already taken effect.
    while (i <= params.size()) {
      size_t comma = params.find(',', i);
      std::string p = params.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      if (p == "NWAIT")
        l.nwait = true;
      else if (p == "TWAIT")
        l.nwait = false;
      else if (p == "STRLEN")
        l.strlen = true;
      else if (p == "STREOT")
        l.strlen = false;
      else
        return kBadParameter;
      if (comma == std::string::npos) break;
      i = comma + 1;
    }
    return kOK;
  }
  if (fn == 2) {
    if (!l.connected) return kNotConnected;
    l.connected = 0;
    return kOK;
  }
  if (fn != 3 && fn != 4 && fn != 7 && fn != 8 && fn != 31 && fn != 32 && fn != 40) {
    return kBadFunction;
  }
  if (!l.connected) return kNotConnected;
  TN5250Driver& t = *l.sessions[l.connected].term;
  Result<ScreenSnapshot> snap = screenOf(t);
  if (!snap.ok()) return kSystemError;
  const ScreenSnapshot s = *snap;
  switch (fn) {
    case 3: {
      if (!l.strlen || *len < 1) return kBadParameter;
      // A locked keyboard takes nothing but a key string that starts with Reset.
      if (s.KeyboardLocked &&
          std::string_view(data, static_cast<size_t>(*len)).substr(0, 2) != "@R") {
        return kInhibited;
      }
      bool failed = false;
      if (!sendMnemonics(t, std::string_view(data, static_cast<size_t>(*len)), &failed)) {
        return kBadParameter;
      }
      return failed ? kInhibited : kOK;
    }
    case 4:
      // Input inhibited by an error the host posted is "keyboard locked" (5);
      // the host still working is "busy" (4).
      if (!l.nwait) (void)t.WaitReady(10000);
      // The first snapshot was taken before the wait and would still show the old state.
      if (!l.nwait) snap = screenOf(t);
      if (!snap.ok()) return kSystemError;
      // Checked before the lock, so a screen that is both in error and locked answers 5, which
      // ends the driver's polling, and not 4, which would prolong it.
      if (snap->InError) return kInhibited;
      return snap->KeyboardLocked ? kBusy : kOK;
    case 7:
      *len = (s.CursorRow - 1) * 80 + s.CursorCol;
      return kOK;
    case 8: {
      // Position 1 with length 1920 just fits; position 2 with the same length would end at 1921
      // and is refused.
      if (*pos < 1 || *pos > kSize || *len < 0 || *pos - 1 + *len > kSize) return kBadPosition;
      std::string raw = s.Raw;
      // Padding guarantees that the copy never reads past the end of a short screen text.
      raw.resize(kSize, ' ');
      std::memcpy(data, raw.data() + (*pos - 1), static_cast<size_t>(*len));
      // The text has been copied in both cases; 4 only tells the caller that the host is still
      // working.
      return s.KeyboardLocked ? kBusy : kOK;
    }
    case 31: {
      if (*len != 2 || std::string_view(data, 2) != "NU") return kBadParameter;
      if (*pos < 1 || *pos > kSize) return kBadPosition;
      int32_t p = nextUnprotected(s, *pos);
      if (p == 0) return kNoField;
      *len = p;
      return kOK;
    }
    case 32: {
      if (*len != 2 || std::string_view(data, 2) != "T ") return kBadParameter;
      if (*pos < 1 || *pos > kSize) return kBadPosition;
      for (const auto& f : s.Fields) {
        int32_t p = (f.Row - 1) * 80 + f.Col;
        // The end is exclusive: a field at 453 with length 10 covers 453 to 462.
        if (*pos >= p && *pos < p + f.Len) {
          *len = f.Len;
          return kOK;
        }
      }
      return kNoField;
    }
    case 40: {
      if (*pos < 1 || *pos > kSize) return kBadPosition;
      // Turns a position back into row and column: 453 gives 452 / 80 + 1 = 6 and 452 % 80 + 1 =
      // 53.
      if (!t.SetCursor((*pos - 1) / 80 + 1, (*pos - 1) % 80 + 1).ok()) return kSystemError;
      return kOK;
    }
  }
  return kBadFunction;
}

void logCall(int32_t fn, std::string_view data, int32_t lenIn, int32_t posIn, int32_t lenOut,
             int32_t rc) {
  std::string path = env("TARVO_FAKE_HLLAPI_LOG");
  if (path.empty()) return;
  // The file is opened and closed for each call, so the line can be read as soon as the call
  // returns.
  std::ofstream(path, std::ios::app)
      << Format("%d %q %d %d -> %d %d\n", fn, std::string(data), lenIn, posIn, lenOut, rc);
}

}  // namespace
}  // namespace tarvo::fakepcomm

// The last argument carries the position in and the return code out. The lock is held for the
// whole call, including the log line, so calls from several threads run one after another.
TARVO_EXPORT int32_t TARVO_STDCALL hllapi(int32_t* fn, char* data, int32_t* len, int32_t* rc) {
  using namespace tarvo::fakepcomm;
  Library& l = lib();
  std::lock_guard<std::mutex> lock(l.mu);
  // Saved first, because the call overwrites both in place and the log shows the values before and
  // after.
  const int32_t lenIn = *len, posIn = *rc;
  std::string shown;
  // For function 8 data is the output buffer, which holds nothing meaningful on entry.
  if (*fn != 8 && lenIn > 0) shown.assign(data, static_cast<size_t>(lenIn));
  int32_t forced = forcedCode(*fn);
  int32_t code;
  if (forced >= 0 && forced != 0 && forced != 4 && forced != 5) {
    code = forced;
  } else {
    code = perform(l, *fn, data, len, rc);
    // A forced 4 or 5 replaces only a success; a real failure keeps its own code.
    if (forced >= 0 && code == 0) code = forced;
  }
  *rc = code;
  logCall(*fn, shown, lenIn, posIn, *len, code);
  return code;
}
