// The host's session: negotiation, query, and the programs behind the screens.
#include "tools/hostsim/session.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "base/format.h"
#include "base/text.h"
#include "tools/hostsim/ebcdic.h"
#include "tools/hostsim/screens.h"

namespace tarvo::hostsim {
namespace {

// Plays the host side of one 5250 telnet connection: received bytes or a due timer go in, and the
// bytes to send back come out as a string. Start opens the negotiation, and OnBytes then passes
// each telnet event to the negotiation steps or, once a device is claimed, to the handler for the
// program whose screen is up. Handlers answer with a new screen, with an error code over the
// current one, or by setting closing_, after which later events and timers yield nothing. show()
// replaces program, screen and pending timers together, so a reply is parsed against the screen it
// belongs to. Delayed output waits in timed_ until the caller, guided by NextDue, calls OnTimer.
constexpr std::chrono::seconds kNegotiationTimeout(30);
constexpr uint8_t kSubIs = 0;
constexpr uint8_t kSubSend = 1;
constexpr uint8_t kSubInfo = 2;
// Type bytes inside a NEW-ENVIRON subnegotiation. A name or value that contains one of these four
// bytes as data carries kEnvEsc in front of it.
constexpr uint8_t kEnvVar = 0;
constexpr uint8_t kEnvValue = 1;
constexpr uint8_t kEnvEsc = 2;
constexpr uint8_t kEnvUserVar = 3;

// 5250 display terminal types a host accepts: the ten of the 5250 telnet
// interface and the later displays IBM i also serves.
constexpr const char* kTerminalTypes[] = {
    "IBM-3179-2",  "IBM-3180-2",  "IBM-3196-A1", "IBM-3477-FC",  "IBM-3477-FG",
    "IBM-5251-11", "IBM-5291-1",  "IBM-5292-2",  "IBM-5555-B01", "IBM-5555-C01",
    "IBM-3486-BA", "IBM-3487-HA", "IBM-3487-HC", "IBM-5555-G01", "IBM-5555-G02"};

// Strips blanks and NULs from both ends and keeps those inside. A field of padding alone becomes
// empty, which the input handlers treat as not keyed.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(b, e - b));
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, so a char above 0x7F has to pass through unsigned
  // char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The length bounds are inclusive. all_of is true for an empty string, so it is a minLen of at
// least 1 that turns empty input away.
bool digits(std::string_view s, size_t minLen, size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Covers the common case, a put/get record. Code that needs another operation code, or that
// damages a record before framing, calls BuildRecord and FrameRecord itself.
std::string frame(std::string_view data) { return FrameRecord(BuildRecord(kOpPutGet, data)); }

// Takes ints so that values above 0x7F need no casts, and keeps zero bytes, at which a string
// built from a plain literal would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Records a client must survive: a record shorter than its header, a foreign
// record type, a length field that disagrees, an order cut short, an IAC data
// byte. None of them unlocks the keyboard.
std::string malformedRecords() {
  std::string out;
  // The length field says 0x0005 and there are five bytes, so the missing rest of the header is
  // the only thing wrong.
  out += FrameRecord(bytes({0x00, 0x05, 0x12, 0xA0, 0x00}));
  std::string foreign = BuildRecord(kOpPutGet, bytes({0x04, 0x11, 0x00, 0x00, 0x11, 0x05}));
  // Bytes 2 and 3 hold the record type, 0x12A0 in the record above; this makes it 0x12A1.
  foreign[3] = static_cast<char>(0xA1);
  out += FrameRecord(foreign);
  std::string shortLen = BuildRecord(kOpPutGet, bytes({0x04, 0x99}));
  // The first two bytes are the record length, high byte first. They now say 4, although header
  // and data are longer.
  shortLen[0] = 0;
  shortLen[1] = 4;
  out += FrameRecord(shortLen);
  // The order 0x11 sets the buffer address and takes a row and a column; the record ends after the
  // row.
  out += frame(bytes({0x04, 0x11, 0x00, 0x00, 0x11, 0x05}));
  // Here the address is complete, row 0x18 and column 0x02, and the data byte 0xFF after it has
  // the same value as telnet's IAC.
  out += frame(bytes({0x04, 0x11, 0x00, 0x00, 0x11, 0x18, 0x02, 0xFF, 0x1D, 0x40}));
  return out;
}

}  // namespace

// Adds one named fault to those already set in faults, so repeated calls combine. On an error
// faults is left as it was.
Status ApplyFault(std::string_view name, Faults& faults) {
  if (name.substr(0, 5) == "drop:") {
    std::string_view step = name.substr(5);
    // dropAt compares step names as text, so a misspelt step would never fire; checking the list
    // here turns it into an error.
    for (const char* s : kDropSteps) {
      if (step == s) {
        faults.dropAt = std::string(step);
        return Status::OK();
      }
    }
    return Errorf(
        "fault %q: unknown step (negotiation, signon, menu, lookup, edit, save, updated, continue)",
        name);
  }
  if (name == "wrong-meter") {
    faults.wrongMeter = true;
  } else if (name == "refuse-save") {
    faults.refuseSave = true;
  } else if (name == "malformed") {
    faults.malformed = true;
  } else if (name == "mtype-change") {
    faults.meterTypeChangeMs = 1000;
  } else if (name.substr(0, 13) == "mtype-change:" && digits(name.substr(13), 1, 6)) {
    // At most six digits get this far, so stoi can neither throw nor overflow: the longest delay
    // is 999999 ms, and "mtype-change:250" gives 250.
    faults.meterTypeChangeMs = std::stoi(std::string(name.substr(13)));
  } else {
    return Errorf("fault %q: unknown fault", name);
  }
  return Status::OK();
}

// A usable name has 1 to 10 letters, digits, $, #, @ or _ and does not start with a digit. " dsp01
// " becomes DSP01, while "1ABC" in session 7 falls back to QPADEV0007. The number is taken modulo
// 10000 to keep four digits, so session 12345 gets QPADEV2345.
std::string DeviceNameFor(std::string_view requested, int session) {
  std::string name = upper(trim(requested));
  bool valid = !name.empty() && name.size() <= 10 && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '#' || c == '@' ||
          c == '_')) {
      valid = false;
    }
  }
  if (valid) return name;
  return Format("QPADEV%04d", session % 10000);
}

Session::Session(HostState& state, const SessionOptions& options, Clock& clock, Logger log)
    : state_(state),
      options_(options),
      clock_(clock),
      log_(std::move(log)),
      id_(state.NextSession()) {}

Session::~Session() {
  // After a refused claim device_ still holds the name, but the device belongs to another session
  // and must not be released here.
  if (deviceClaimed_) state_.ReleaseDevice(device_);
}

std::string Session::Start() {
  std::string out = TelnetCommand(kDO, kOptNewEnviron) + TelnetCommand(kDO, kOptTerminalType);
  // The result is not needed: the drop only sets closing_, and the two requests are still returned
  // to the caller.
  dropAt("negotiation");
  // A client that never finishes negotiating (or never answers the query)
  // is dropped; the first screen cancels this.
  timed_.push_back(Timed{clock_.Steady() + kNegotiationTimeout, [this] {
                           log_(Format("session %d: negotiation timed out", id_));
                           closing_ = true;
                           return std::string();
                         }});
  return out;
}

// Marks the session as closing when the configured step is reached. Apart from Start, callers
// return at once on true, so the output of that step is not produced.
bool Session::dropAt(std::string_view step) {
  if (options_.faults.dropAt != step) return false;
  log_(Format("session %d: fault: dropping the connection at %s", id_, step));
  closing_ = true;
  return true;
}

// The same for a fault that came with the meter being worked on. It logs meter_, so meter_ must be
// set first, and it clears fault_ so that the drop happens once.
bool Session::meterFaultDrop(std::string_view step) {
  if (fault_.kind != MeterFault::kDrop || fault_.step != step) return false;
  log_(Format("session %d: fault: dropping the connection at %s of %s", id_, step, meter_.meter));
  fault_ = MeterFault{};
  closing_ = true;
  return true;
}

std::string Session::OnBytes(std::string_view data) {
  std::string out;
  if (closing_) return out;
  std::vector<TelnetEvent> events;
  parser_.Feed(data, events);
  for (const TelnetEvent& ev : events) {
    // One read can hold several events, and any of them may close the session. The rest are then
    // skipped, but output already gathered is still returned.
    if (closing_) break;
    switch (ev.kind) {
      case TelnetEvent::kCommand:
        onCommand(ev.command, ev.option, out);
        break;
      case TelnetEvent::kSubneg:
        onSubneg(ev.data, out);
        break;
      case TelnetEvent::kRecord:
        onRecord(ev.data, out);
        break;
    }
  }
  return out;
}

// Gives the earliest due time, or nothing when no timer waits. timed_ is in the order of adding,
// not of time, hence the full scan.
std::optional<std::chrono::steady_clock::time_point> Session::NextDue() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const Timed& t : timed_) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

std::string Session::OnTimer(std::chrono::steady_clock::time_point now) {
  std::string out;
  std::vector<Timed> due;
  // Due timers are moved out before they run, because a callback may add to timed_, as the interim
  // screen's does through sendScreen. An entry added that way waits for the next call. The stable
  // partition makes timers run in the order they were added.
  auto it = std::stable_partition(timed_.begin(), timed_.end(),
                                  [&](const Timed& t) { return t.due > now; });
  due.assign(std::make_move_iterator(it), std::make_move_iterator(timed_.end()));
  timed_.erase(it, timed_.end());
  for (Timed& t : due) {
    // Checked for each timer, since one of them, such as the negotiation timeout, can close the
    // session for those after it.
    if (!closing_) out += t.run();
  }
  return out;
}

// Writes the reason as bare text, not as a 5250 record, because it goes to clients that have not
// agreed to 5250 framing.
void Session::reject(const std::string& asciiMessage, std::string& out) {
  log_(Format("session %d: %s", id_, asciiMessage));
  out += "\r\n" + asciiMessage + "\r\n";
  closing_ = true;
}

void Session::onCommand(uint8_t command, uint8_t option, std::string& out) {
  bool yes = command == kWILL || command == kDO;
  // WILL and WONT say what the client does itself, DO and DONT what it wants of the host, so EOR
  // and BINARY are recorded once for each direction.
  if (command == kWILL || command == kWONT) {
    switch (option) {
      case kOptNewEnviron:
        environAnswered_ = true;
        environOk_ = yes;
        break;
      case kOptTerminalType:
        ttypeAnswered_ = true;
        ttypeOk_ = yes;
        break;
      case kOptEOR:
        willEor_ = yes;
        break;
      case kOptBinary:
        willBinary_ = yes;
        break;
      default:
        // Only an offer needs a refusal. Answering a WONT or DONT as well could keep two telnet
        // ends replying to each other forever.
        if (yes) out += TelnetCommand(kDONT, option);
        break;
    }
  } else {
    switch (option) {
      case kOptEOR:
        doEor_ = yes;
        break;
      case kOptBinary:
        doBinary_ = yes;
        break;
      default:
        if (yes) out += TelnetCommand(kWONT, option);
        break;
    }
  }
  // A refusal counts only once the host has asked for both options. Before that a WONT or DONT is
  // just recorded, and a later WILL or DO can still replace it.
  if (!yes && sentBinary_ && (option == kOptEOR || option == kOptBinary)) {
    reject("This host serves 5250 sessions only; BINARY and END-OF-RECORD are required.", out);
    return;
  }
  maybeFinishNegotiation(out);
}

void Session::onSubneg(std::string_view body, std::string& out) {
  // The option byte and the IS, SEND or INFO byte must both be there before b(0) and b(1) are
  // read.
  if (body.size() < 2) return;
  auto b = [&](size_t i) { return static_cast<uint8_t>(body[i]); };
  if (b(0) == kOptTerminalType && b(1) == kSubIs) {
    terminalType_ = upper(std::string(body.substr(2)));
    ttypeIs_ = true;
  } else if (b(0) == kOptNewEnviron && (b(1) == kSubIs || b(1) == kSubInfo)) {
    size_t i = 2;
    // Copies text up to the next unescaped VAR, VALUE or USERVAR byte and leaves i on that byte.
    // After an ESC the next byte is taken as data: ESC 0x03 adds 0x03 and reading goes on. An ESC
    // at the very end adds nothing.
    auto readText = [&](std::string& dest) {
      while (i < body.size() && b(i) != kEnvVar && b(i) != kEnvValue && b(i) != kEnvUserVar) {
        if (b(i) == kEnvEsc) {
          ++i;
          if (i == body.size()) break;
        }
        dest.push_back(body[i++]);
      }
    };
    while (i < body.size()) {
      uint8_t type = b(i++);
      if (type != kEnvVar && type != kEnvUserVar) continue;  // stray VALUE or ESC
      std::string name, val;
      readText(name);
      // A variable may come without a VALUE, in which case val stays empty.
      if (i < body.size() && b(i) == kEnvValue) {
        ++i;
        readText(val);
      }
      if (name == "DEVNAME") {
        if (type == kEnvUserVar) {
          // If the name is sent twice the last value stands. It is checked only later, in
          // DeviceNameFor.
          requestedDevice_ = val;
        } else {
          log_(Format("session %d: DEVNAME sent as VAR, not USERVAR: ignored", id_));
        }
      } else if (name == "IBMSENDCONFREC" && type == kEnvUserVar) {
        sendStartupResponse_ = upper(trim(val)) == "YES";
      }
    }
    // Set even when no variable was sent, so that a client with an empty list does not hold up the
    // negotiation.
    environIs_ = true;
  }
  maybeFinishNegotiation(out);
}

// Runs after every command and subnegotiation and goes as far as the answers allow: first the SEND
// requests, then EOR and BINARY, then the device and the first screen. sentSends_ and sentBinary_
// keep a stage from being sent twice, and leaving kNegotiating ends it all.
void Session::maybeFinishNegotiation(std::string& out) {
  if (program_ != Program::kNegotiating || closing_) return;
  if (!sentSends_ && environAnswered_ && ttypeAnswered_) {
    if (!ttypeOk_) {
      reject("This host serves 5250 display sessions only; the terminal type is required.", out);
      return;
    }
    // A client that refused NEW-ENVIRON is still served; it just cannot name a device and gets a
    // generated one.
    if (environOk_) {
      std::string send = bytes({kOptNewEnviron, kSubSend, kEnvUserVar});
      send += "IBMRSEED";
      // Seeded from the session number alone, so the same session number gives the same eight
      // bytes in every run.
      std::mt19937 rng(static_cast<uint32_t>(id_) * 2654435761u);
      // rng() % 0xFB is 0 to 250, so each byte is 4 to 254. That leaves out the type bytes 0 to 3
      // and IAC, 255, and nothing here needs escaping.
      for (int k = 0; k < 8; ++k) send.push_back(static_cast<char>(4 + rng() % 0xFB));
      // A type byte with no name after it asks for all variables of that type.
      send += bytes({kEnvVar, kEnvUserVar});
      out += TelnetSubneg(send);
    }
    out += TelnetSubneg(bytes({kOptTerminalType, kSubSend}));
    sentSends_ = true;
  }
  // The environment reply is awaited only if the client agreed to the option; otherwise none would
  // come and the session would hang here until the timeout.
  if (sentSends_ && !sentBinary_ && ttypeIs_ && (environIs_ || !environOk_)) {
    bool known = std::find(std::begin(kTerminalTypes), std::end(kTerminalTypes), terminalType_) !=
                 std::end(kTerminalTypes);
    if (!known) {
      reject(Format("Terminal type %s is not a 5250 display; this host serves 5250 sessions only.",
                    terminalType_),
             out);
      return;
    }
    out += TelnetCommand(kDO, kOptEOR) + TelnetCommand(kWILL, kOptEOR) +
           TelnetCommand(kDO, kOptBinary) + TelnetCommand(kWILL, kOptBinary);
    sentBinary_ = true;
  }
  if (sentBinary_ && willEor_ && doEor_ && willBinary_ && doBinary_) {
    if (!claimDevice(out)) return;
    log_(Format("session %d: negotiated %s, device %s", id_, terminalType_, device_));
    // The startup response has to go out before the query or the first screen.
    if (sendStartupResponse_) {
      out += FrameRecord(BuildStartupResponse("I902", options_.system, device_));
    }
    if (options_.query) {
      program_ = Program::kQuery;
      // A write structured field command with the 5250 query. The length 0x0005 counts its own two
      // bytes, then 0xD9, 0x70 and the final 0x00.
      out += frame(bytes({0x04, 0xF3, 0x00, 0x05, 0xD9, 0x70, 0x00}));
    } else {
      showSignOn("", "", out);
    }
  }
}

bool Session::claimDevice(std::string& out) {
  device_ = DeviceNameFor(requestedDevice_, id_);
  // False when DeviceNameFor had to make up a name. Only then may another name be tried; a client
  // that asked for a device gets that one or none.
  const bool asked = device_ == upper(trim(requestedDevice_));
  // A generated name another session asked for by name: take the next one.
  for (int k = 1; !asked && k < 10000 && state_.ClaimDevice(device_) == false; ++k) {
    // Session 7 that finds QPADEV0007 taken tries QPADEV0008, then QPADEV0009; after 9999 the
    // number wraps to 0000.
    device_ = DeviceNameFor("", id_ + k);
  }
  if (!asked || state_.ClaimDevice(device_)) {
    deviceClaimed_ = true;
    return true;
  }
  // IBM i gives a device to one session at a time. A client that asked for
  // the startup response learns why; any other is hung up on.
  if (sendStartupResponse_) {
    log_(Format("session %d: device %s in use: startup response 8902, closing", id_, device_));
    out += FrameRecord(BuildStartupResponse("8902", options_.system, device_));
  } else {
    log_(Format("session %d: device %s in use: closing", id_, device_));
  }
  closing_ = true;
  return false;
}

// The order of the checks matters. A query reply is handled before the flags are looked at, and
// System Request and Attention come before the read check, so those two keys work even while a
// delayed screen has no read outstanding.
void Session::onRecord(std::string_view record, std::string& out) {
  if (program_ == Program::kNegotiating) {
    log_(Format("session %d: record before negotiation ended: ignored", id_));
    return;
  }
  Result<InputRecord> rec = ParseRecord(record);
  if (!rec.ok()) {
    log_(Format("session %d: %s", id_, rec.message()));
    // Without a readable query reply the session cannot go on. Later a bad record only brings up
    // an error code, and the user can try again.
    if (program_ == Program::kQuery) {
      closing_ = true;
    } else {
      errorCode("5250 data not accepted: " + rec.message(), out);
    }
    return;
  }
  if (program_ == Program::kQuery) {
    onQueryReply(*rec, out);
    return;
  }
  if (rec->flags & kFlagSysRequest) {
    onSysRequest(out);
    return;
  }
  if (rec->flags & kFlagAttention) {
    onAttention(out);
    return;
  }
  if (rec->opcode != kOpPutGet) {
    log_(Format("session %d: record with operation code %d ignored", id_, rec->opcode));
    return;
  }
  // Input sent while a screen's read is still being held back ends up here and is dropped, not
  // queued.
  if (!readOutstanding_) {
    log_(Format("session %d: input while no read was outstanding: ignored", id_));
    return;
  }
  Result<InputReply> in = ParseInputReply(screen_, screen_.readCommand, rec->data);
  if (!in.ok()) {
    log_(Format("session %d: %s", id_, in.message()));
    errorCode("5250 data not accepted: " + in.message(), out);
    return;
  }
  // Must come before onInput: the handler sets it again when it sends an error code or a screen
  // with its read, and clearing it afterwards would make the next input be ignored.
  readOutstanding_ = false;
  onInput(*in, out);
}

void Session::onQueryReply(const InputRecord& rec, std::string& out) {
  const std::string& d = rec.data;
  auto u = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  std::string problem;
  // Seven bytes are needed to look as far as u(6), the type of the structured field.
  if (d.size() < 7) {
    problem = Format("%d bytes", d.size());
  } else if (u(2) != kAidQueryReply) {
    problem = Format("AID %d instead of 0x88", u(2));
  } else {
    size_t len = (static_cast<size_t>(u(3)) << 8) | u(4);
    // The length at bytes 3 and 4 counts from byte 3 to the end, so a length of 58 needs 61 bytes
    // in all.
    if (len < 7 || 3 + len != d.size()) {
      problem = Format("structured field length %d for %d bytes", len, d.size() - 3);
    } else if (u(5) != 0xD9 || u(6) != 0x70) {
      // From length 37 on there are at least 40 bytes, which covers the display type at 30 to 33
      // and the model at 34 to 36. A shorter reply is accepted too, without this log line.
      problem = "not a query reply structured field";
    } else if (len >= 37) {
      log_(Format("session %d: query reply from a %s-%s display", id_, FromEbcdic(d.substr(30, 4)),
                  FromEbcdic(d.substr(34, 3))));
    }
  }
  if (!problem.empty()) {
    log_(Format("session %d: query reply not valid (%s): closing", id_, problem));
    closing_ = true;
    return;
  }
  out += FrameRecord(BuildRecord(kOpMessageLightOff, ""));
  showSignOn("", "", out);
}

// Returns what the client sent for a field or, if it did not send that field, the text the host
// had put there; an untouched month therefore reads as displayed. A name not on the screen gives
// an empty string. Padding is left on for the caller to trim.
std::string Session::value(const InputReply& in, const char* name) const {
  int k = screen_.FieldIndex(name);
  if (k < 0) return "";
  const auto& v = in.values[static_cast<size_t>(k)];
  return v ? *v : screen_.fields[static_cast<size_t>(k)].text;
}

Qr417kHeader Session::header() const {
  std::string t = LocalDateTime(clock_.Now());  // YYYY-MM-DD HH:MM:SS
  Qr417kHeader h;
  h.layout = options_.layout;
  // Turns YYYY-MM-DD into MM/DD/YY: month from offset 5, day from 8, the last two digits of the
  // year from 2.
  h.date = t.substr(5, 2) + "/" + t.substr(8, 2) + "/" + t.substr(2, 2);
  h.time = t.substr(11, 8);
  return h;
}

void Session::show(Program p, HostScreen screen, std::string& out) {
  if (options_.faults.malformed) out += malformedRecords();
  program_ = p;
  screen_ = std::move(screen);
  // Drops whatever was waiting for the previous screen: its delayed read, a meter type change, or
  // the negotiation timeout. Timers for the new screen must therefore be added after this call.
  timed_.clear();
  // nextDelayMs_ overrides the configured delay for one screen. Negative means not set, so 0 is a
  // real override that sends the read at once.
  int delayMs = nextDelayMs_ >= 0 ? nextDelayMs_ : options_.delayMs;
  nextDelayMs_ = -1;
  int interimMs = options_.interimMs;
  // The slow fault stays on for the edit and the updated screen and ends with any other. It only
  // lengthens waits: with no interim screen, a delay of 200 and a fault of 1500, the interim
  // screen stands for 1500 ms and the read follows the real screen 1500 ms later.
  if (fault_.kind == MeterFault::kSlow) {
    if (p == Program::kEdit || p == Program::kUpdated) {
      interimMs = std::max(interimMs, fault_.ms);
      delayMs = std::max(delayMs, fault_.ms);
    } else {
      fault_ = MeterFault{};  // the meter's record was left
    }
  }
  readOutstanding_ = false;
  if (interimMs > 0) {
    out += frame(EncodeScreen(InterimScreen(options_.system), false, false));
    // The callback sends screen_ as it is when the timer runs. show() clears timed_ whenever it
    // replaces the screen, so an outdated one cannot go out.
    timed_.push_back(Timed{clock_.Steady() + std::chrono::milliseconds(interimMs), [this, delayMs] {
                             std::string o;
                             sendScreen(delayMs, o);
                             return o;
                           }});
    return;
  }
  sendScreen(delayMs, out);
}

// With a delay the screen goes out first and its read command later, and readOutstanding_ turns
// true only with the read. Without one both leave in a single record.
void Session::sendScreen(int delayMs, std::string& out) {
  if (delayMs > 0) {
    out += frame(EncodeScreen(screen_, false, false));
    timed_.push_back(Timed{clock_.Steady() + std::chrono::milliseconds(delayMs), [this] {
                             readOutstanding_ = true;
                             return frame(EncodeReadCommand(screen_.readCommand));
                           }});
  } else {
    out += frame(EncodeScreen(screen_));
    readOutstanding_ = true;
  }
}

// Unlike show(), this leaves program, screen and timers alone, so the next reply is parsed against
// the same fields.
void Session::errorCode(const std::string& message, std::string& out) {
  out += frame(EncodeWriteErrorCode(message));
  readOutstanding_ = true;  // the screen's read still stands
}

void Session::showSignOn(const std::string& user, const std::string& message, std::string& out) {
  if (dropAt("signon")) return;
  // An empty user_ is what marks the session as not signed on; the Attention and System Request
  // handlers test it. The user argument only fills in the field again.
  user_.clear();
  show(Program::kSignOn,
       SignOnScreen(SignOnInfo{options_.system, "QINTER", device_, user, message}), out);
}

void Session::showMenu(const std::string& message, std::string& out) {
  show(Program::kMenu, MainMenuScreen(options_.system, message), out);
}

void Session::showLookup(const std::string& message, std::string& out) {
  // The current month is only the first default. lookupInput stores the month last keyed, and
  // later lookup screens offer that one.
  if (month_.empty()) month_ = LocalMonth(clock_.Now());
  show(Program::kLookup, LookupScreen(header(), month_, message), out);
}

void Session::showEdit(const std::string& message, std::string& out) {
  show(Program::kEdit, EditScreen(header(), meter_, message), out);
  int changeMs = options_.faults.meterTypeChangeMs;
  // A fault from the meter's record takes precedence over the option and is used up here, while
  // the option applies to every edit screen. Negative means no change, 0 a change at the next
  // timer call.
  if (fault_.kind == MeterFault::kMeterTypeChange) {
    changeMs = fault_.ms;
    fault_ = MeterFault{};
  }
  if (changeMs < 0) return;
  timed_.push_back(Timed{clock_.Steady() + std::chrono::milliseconds(changeMs), [this] {
                           // Switching between two values guarantees a visible change even if the
                           // type is already XX99.
                           std::string changed = meter_.meterType == "XX99" ? "XX98" : "XX99";
                           log_(Format("session %d: fault: meter type of %s changed from %s to %s",
                                       id_, meter_.meter, meter_.meterType, changed));
                           state_.SetMeterType(meter_, changed);
                           meter_.meterType = changed;
                           int k = screen_.FieldIndex(kFieldMeterType);
                           // Keeps the host's copy of the field in step with the display, since
                           // value() falls back on this text for a field the client did not send.
                           if (k >= 0) screen_.fields[static_cast<size_t>(k)].text = changed;
                           Position p = MeterTypePosition(options_.layout);
                           return frame(EncodeRewrite(p.row, p.col, changed, screen_.readCommand));
                         }});
}

void Session::showUpdated(const std::string& newReading, const std::string& reason,
                          std::string& out) {
  show(Program::kUpdated, UpdatedScreen(header(), meter_, newReading, reason), out);
}

void Session::onInput(const InputReply& in, std::string& out) {
  switch (program_) {
    case Program::kSignOn:
      signOnInput(in, out);
      break;
    case Program::kMessages:
      showMenu("", out);
      break;
    case Program::kMenu:
      menuInput(in, out);
      break;
    case Program::kLookup:
      lookupInput(in, out);
      break;
    case Program::kEdit:
      editInput(in, out);
      break;
    case Program::kUpdated:
      // The reading is already committed by now, so a drop here loses only the way back to the
      // next screen.
      if (dropAt("continue") || meterFaultDrop("continue")) return;
      if (fault_.kind == MeterFault::kStickyUpdated && in.aid == kAidEnter) {
        log_(Format("session %d: fault: confirmation of %s shown again", id_, meter_.meter));
        fault_ = MeterFault{};
        // show() takes the screen by value, so passing screen_ makes a copy before the member is
        // replaced.
        show(Program::kUpdated, screen_, out);
      } else if (in.aid == kAidF3) {
        showMenu("", out);
      } else {
        showLookup("", out);
      }
      break;
    case Program::kSysRequest:
      sysRequestInput(in, out);
      break;
    // onRecord returns before it reaches onInput in both of these states.
    case Program::kNegotiating:
    case Program::kQuery:
      break;
  }
}

void Session::onAttention(std::string& out) {
  log_(Format("session %d: Attention key", id_));
  if (user_.empty()) {
    errorCode("Attention key not allowed before sign-on.", out);
  } else {
    errorCode("No attention key program is set for this job.", out);
  }
}

void Session::onSysRequest(std::string& out) {
  log_(Format("session %d: System Request key", id_));
  if (user_.empty()) {
    errorCode("System request not allowed before sign-on.", out);
    return;
  }
  // Saving again would overwrite the interrupted screen with the menu itself, and there would be
  // no way back to the program.
  if (program_ == Program::kSysRequest) return;  // the menu is up already
  interrupted_ = program_;
  interruptedScreen_ = screen_;
  show(Program::kSysRequest, SystemRequestScreen(""), out);
}

void Session::sysRequestInput(const InputReply& in, std::string& out) {
  std::string option = trim(value(in, kFieldOption));
  if (in.aid == kAidF3 || in.aid == kAidF12 || (in.aid == kAidEnter && option.empty())) {
    // Goes back by sending the saved screen anew, with a new read. It holds the host's field
    // texts, so anything keyed but not sent before the interruption is gone.
    show(interrupted_, interruptedScreen_, out);
    return;
  }
  if (in.aid != kAidEnter) {
    show(Program::kSysRequest, SystemRequestScreen(""), out);
    return;
  }
  if (option == "90") {
    log_(Format("session %d: %s signed off from the System Request menu", id_, user_));
    showSignOn("", "", out);
    return;
  }
  show(Program::kSysRequest,
       SystemRequestScreen(
           Format("Option %s is not available on this training system.", option.substr(0, 4))),
       out);
}

void Session::signOnInput(const InputReply& in, std::string& out) {
  if (in.aid != kAidEnter) {
    showSignOn("", "", out);
    return;
  }
  std::string user = upper(trim(value(in, kFieldUser)));
  // The password loses only its trailing blanks and keeps its case, unlike the user name.
  std::string password = value(in, kFieldPassword);
  while (!password.empty() && password.back() == ' ') password.pop_back();
  std::string program = upper(trim(value(in, kFieldProgram)));
  if (user.empty()) {
    showSignOn("", "Type a user profile name and its password.", out);
    return;
  }
  if (!state_.CheckSignOn(user, password)) {
    log_(Format("session %d: sign-on refused for %s", id_, user));
    showSignOn(
        user,
        Format("CPF1120 - User %s does not exist or password not correct for user profile.", user),
        out);
    return;
  }
  log_(Format("session %d: %s signed on at %s", id_, user, device_));
  // Reached on every accepted sign-on, even when a program name would skip the menu.
  if (dropAt("menu")) return;
  user_ = user;
  // Naming the program at sign-on leads straight to the lookup screen, past both messages and
  // menu.
  if (program == "QR417K") {
    if (dropAt("lookup")) return;
    showLookup("", out);
    return;
  }
  std::vector<std::string> messages = state_.MessagesFor(user);
  if (!messages.empty()) {
    std::string t = LocalDateTime(clock_.Now());
    std::string job =
        Format("Job %06d/%s/%s started on %s at %s in subsystem QINTER.", id_, user, device_,
               t.substr(5, 2) + "/" + t.substr(8, 2) + "/" + t.substr(2, 2), t.substr(11, 8));
    show(Program::kMessages, ProgramMessagesScreen(job, messages), out);
    return;
  }
  showMenu("", out);
}

void Session::menuInput(const InputReply& in, std::string& out) {
  if (in.aid == kAidF3) {
    log_(Format("session %d: %s signed off", id_, user_));
    showSignOn("", "", out);
    return;
  }
  if (in.aid != kAidEnter) {
    showMenu("", out);
    return;
  }
  std::string command = upper(trim(value(in, kFieldCommand)));
  if (command.empty()) {
    showMenu("", out);
  } else if (command == "1" || command == "CALL QR417K" || command == "CALL PGM(QR417K)") {
    if (dropAt("lookup")) return;
    showLookup("", out);
  } else if (command == "2") {
    showMenu("Option 2 is not available on this training system.", out);
  } else if (command == "90" || command == "SIGNOFF") {
    log_(Format("session %d: %s signed off", id_, user_));
    showSignOn("", "", out);
  } else {
    // Without a blank, find returns npos and substr takes the whole command; "FOO BAR" is reported
    // as FOO.
    std::string word = command.substr(0, command.find(' '));
    showMenu(Format("Command %s in library *LIBL not found.", word.substr(0, 20)), out);
  }
}

void Session::lookupInput(const InputReply& in, std::string& out) {
  if (in.aid == kAidF3 || in.aid == kAidF12) {
    showMenu("", out);
    return;
  }
  if (in.aid != kAidEnter) {
    showLookup("", out);
    return;
  }
  std::string service = trim(value(in, kFieldService));
  std::string meter = upper(trim(value(in, kFieldMeter)));
  std::string month = trim(value(in, kFieldMonth));
  // Three digits get a leading zero, so 417 is looked up as 0417. Other lengths are used as keyed.
  if (digits(service, 3, 3)) service = "0" + service;
  if (!month.empty()) month_ = month;
  if (service.empty() || meter.empty()) {
    errorCode("Key a service code and a meter.", out);
    return;
  }
  if (!digits(month, 6, 6)) {
    errorCode("Key the billing month as YYYYMM.", out);
    return;
  }
  std::optional<Meter> m = state_.FindMeter(service, meter, month);
  if (!m) {
    log_(Format("session %d: lookup %s / %s / %s: not found", id_, service, meter, month));
    errorCode(Format("Meter %s not found for service %s, month %s.", meter, service, month), out);
    return;
  }
  if (m->processed) {
    errorCode(Format("Meter %s, month %s: reading already processed.", meter, month), out);
    return;
  }
  // Asked only once an unprocessed meter is found, so a refused lookup leaves fault_ alone. The
  // result, even kNone, replaces what was left from the meter before.
  fault_ = state_.TakeFault(*m);
  if (fault_.kind != MeterFault::kNone) {
    log_(Format("session %d: fault %s armed for %s", id_, m->fault, m->meter));
  }
  if (options_.faults.wrongMeter || fault_.kind == MeterFault::kWrongMeter) {
    // If there is no other meter, the requested one is loaded after all. When there is one, meter_
    // and any later commit refer to it.
    if (std::optional<Meter> other = state_.OtherMeter(*m)) {
      log_(Format("session %d: fault: loading %s instead of %s", id_, other->meter, meter));
      m = other;
    }
  }
  meter_ = *m;
  if (dropAt("edit") || meterFaultDrop("edit")) return;
  // Has to be set before showEdit, because show() takes the delay and resets it.
  if (fault_.kind == MeterFault::kStall && fault_.step == "edit") nextDelayMs_ = fault_.ms;
  showEdit("", out);
}

void Session::editInput(const InputReply& in, std::string& out) {
  if (in.aid == kAidF3) {
    showMenu("", out);
    return;
  }
  if (in.aid == kAidF12) {
    showLookup("", out);
    return;
  }
  if (in.aid == kAidF7) {
    showEdit("No earlier readings on file for this meter.", out);
    return;
  }
  if (in.aid != kAidEnter) {
    showEdit("", out);
    return;
  }
  int mt = screen_.FieldIndex(kFieldMeterType);
  // A value is present only if the client sent the field back, so even an unchanged meter type is
  // refused here.
  if (mt >= 0 && in.values[static_cast<size_t>(mt)].has_value()) {
    log_(Format("session %d: save refused: the meter type field came back modified", id_));
    errorCode("Meter type cannot be changed with this program.", out);
    return;
  }
  std::string reading = trim(value(in, kFieldNewReading));
  std::string reason = trim(value(in, kFieldReason));
  if (reading.empty()) {
    errorCode("Key the corrected value before saving.", out);
    return;
  }
  if (!digits(reading, 1, 9)) {
    errorCode("The reading value must be numeric.", out);
    return;
  }
  if (!reason.empty() && !digits(reason, 1, 2)) {
    errorCode(Format("Code %s is not a valid correction code.", reason), out);
    return;
  }
  // A refusal from the meter's record happens once, and pressing Enter again can then save. With
  // the option set, every save is refused.
  if (options_.faults.refuseSave || fault_.kind == MeterFault::kRefuseSave) {
    fault_ = MeterFault{};
    log_(Format("session %d: fault: save of %s refused", id_, meter_.meter));
    errorCode("Record is in use by another job. Nothing was saved.", out);
    return;
  }
  // This drop comes before the commit, so nothing is stored. The one at "updated" comes after it:
  // the reading is stored, but the client never sees the confirmation.
  if (dropAt("save") || meterFaultDrop("save")) return;
  Commit c;
  c.session = id_;
  c.user = user_;
  c.device = device_;
  c.service = meter_.service;
  c.meter = meter_.meter;
  c.month = meter_.month;
  c.meterType = meter_.meterType;
  c.oldReading = meter_.reading;
  c.newReading = reading;
  c.reason = reason;
  Status st = state_.CommitReading(c);
  // meter_ still has the old reading at this point and the edit screen stays up, so the user can
  // press Enter again.
  if (!st.ok()) {
    log_(Format("session %d: commit failed: %s", id_, st.message()));
    errorCode("Update failed; nothing was saved.", out);
    return;
  }
  log_(Format("session %d: committed %s / %s / %s = %s (code %s)", id_, c.service, c.meter, c.month,
              reading, reason));
  // The confirmation screen is built from meter_, so the new reading must be in it before
  // showUpdated.
  meter_.reading = reading;
  if (dropAt("updated") || meterFaultDrop("updated")) return;
  if (fault_.kind == MeterFault::kStall && fault_.step == "updated") nextDelayMs_ = fault_.ms;
  showUpdated(reading, reason, out);
}

}  // namespace tarvo::hostsim
