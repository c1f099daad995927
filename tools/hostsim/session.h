// One TN5250 session as the host runs it: telnet negotiation in the order
// IBM i hosts use, the optional 5250 query, then the sign-on, program
// messages, main menu and QR417K programs. Bytes in, bytes out; the socket
// and the timers belong to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "tools/hostsim/data_set.h"
#include "tools/hostsim/datastream.h"
#include "tools/hostsim/host_state.h"
#include "tools/hostsim/screens.h"
#include "tools/hostsim/telnet.h"

namespace tarvo::hostsim {

// Fault switches for tests (--fault NAME, repeatable).
struct Faults {
  std::string dropAt;          // drop the connection at this step (kDropSteps)
  bool wrongMeter = false;     // load a different meter than asked
  int meterTypeChangeMs = -1;  // change the meter type this long after edit mode shows
  bool refuseSave = false;     // refuse every save with a message
  bool malformed = false;      // send malformed records before every screen
};
// Steps at which "drop:STEP" closes the connection.
inline constexpr const char* kDropSteps[] = {"negotiation", "signon", "menu",    "lookup",
                                             "edit",        "save",   "updated", "continue"};
// Applies one --fault value: "drop:STEP", "wrong-meter", "mtype-change[:MS]",
// "refuse-save", "malformed".
Status ApplyFault(std::string_view name, Faults& faults);

struct SessionOptions {
  int layout = 1;      // 1 or 2
  bool query = false;  // send a 5250 query before the sign-on screen
  int delayMs = 0;     // host delay before each screen's keyboard unlock
  int interimMs = 0;   // an interim screen, keyboard locked, this long before each screen
  Faults faults;
  std::string system = "TARVOSIM";
};

class Session {
 public:
  using Logger = std::function<void(const std::string&)>;
  Session(HostState& state, const SessionOptions& options, Clock& clock, Logger log);
  // Gives the session's device name back.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes to send when the connection opens.
  std::string Start();
  // Consumes received bytes; returns the bytes to send now.
  std::string OnBytes(std::string_view bytes);
  // When the next timed output falls due; nullopt when none is pending.
  std::optional<std::chrono::steady_clock::time_point> NextDue() const;
  // Runs the timed outputs due at `now`; returns their bytes.
  std::string OnTimer(std::chrono::steady_clock::time_point now);
  // The session is over: send what was returned, then close the connection.
  bool Closing() const { return closing_; }

  int id() const { return id_; }
  const std::string& device() const { return device_; }
  // The screen the host last sent (tests use it to check layouts).
  const HostScreen& screen() const { return screen_; }

 private:
  enum class Program {
    kNegotiating,
    kQuery,
    kSignOn,
    kMessages,
    kMenu,
    kLookup,
    kEdit,
    kUpdated,
    kSysRequest
  };
  struct Timed {
    std::chrono::steady_clock::time_point due;
    std::function<std::string()> run;  // returns the bytes to send
  };

  void onCommand(uint8_t command, uint8_t option, std::string& out);
  void onSubneg(std::string_view body, std::string& out);
  void maybeFinishNegotiation(std::string& out);
  // Takes the device name for the session; when it is in use, refuses the
  // session the way IBM i does and returns false.
  bool claimDevice(std::string& out);
  // The Attention and System Request keys (record header flags).
  void onAttention(std::string& out);
  void onSysRequest(std::string& out);
  void sysRequestInput(const InputReply& in, std::string& out);
  void onRecord(std::string_view record, std::string& out);
  void onQueryReply(const InputRecord& rec, std::string& out);
  void onInput(const InputReply& in, std::string& out);

  void signOnInput(const InputReply& in, std::string& out);
  void menuInput(const InputReply& in, std::string& out);
  void lookupInput(const InputReply& in, std::string& out);
  void editInput(const InputReply& in, std::string& out);

  // Sends a whole screen (with the interim, delay and malformed-record
  // options).
  void show(Program p, HostScreen screen, std::string& out);
  // The screen itself, with its read command now or delayMs later.
  void sendScreen(int delayMs, std::string& out);
  void showSignOn(const std::string& user, const std::string& message, std::string& out);
  void showMenu(const std::string& message, std::string& out);
  void showLookup(const std::string& message, std::string& out);
  void showEdit(const std::string& message, std::string& out);
  void showUpdated(const std::string& newReading, const std::string& reason, std::string& out);
  void reject(const std::string& asciiMessage, std::string& out);
  // Write Error Code on the current screen; the read stays outstanding.
  void errorCode(const std::string& message, std::string& out);
  // True (and the session closing) when the drop fault names this step.
  bool dropAt(std::string_view step);
  // The same for the record's one-shot drop fault.
  bool meterFaultDrop(std::string_view step);
  std::string value(const InputReply& in, const char* field) const;
  Qr417kHeader header() const;

  HostState& state_;
  const SessionOptions options_;
  Clock& clock_;
  Logger log_;
  const int id_;
  TelnetParser parser_;
  bool closing_ = false;
  Program program_ = Program::kNegotiating;

  // Negotiation.
  bool environAnswered_ = false, environOk_ = false;
  bool ttypeAnswered_ = false, ttypeOk_ = false;
  bool sentSends_ = false, environIs_ = false, ttypeIs_ = false;
  bool sentBinary_ = false;
  bool willEor_ = false, doEor_ = false, willBinary_ = false, doBinary_ = false;
  std::string terminalType_;
  std::string requestedDevice_;       // DEVNAME from the client's USERVAR list
  bool sendStartupResponse_ = false;  // IBMSENDCONFREC=YES in the USERVAR list
  std::string device_;
  bool deviceClaimed_ = false;

  // Programs.
  HostScreen screen_;
  bool readOutstanding_ = false;
  std::string user_;
  std::string month_;     // last month used on the lookup prompt
  Meter meter_;           // the record in edit mode
  MeterFault fault_;      // the one-shot fault of the record in edit mode
  int nextDelayMs_ = -1;  // a late unlock for the next screen only (stall fault)
  std::vector<Timed> timed_;
  // The screen the System Request menu interrupted, shown again when it ends.
  Program interrupted_ = Program::kMenu;
  HostScreen interruptedScreen_;
};

// The device name a session gets: the requested one when it is a valid
// object name (1 to 10 of A-Z, 0-9, $, #, @, _; not starting with a digit),
// otherwise QPADEV followed by the four-digit session number.
std::string DeviceNameFor(std::string_view requested, int session);

}  // namespace tarvo::hostsim
