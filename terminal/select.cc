// Driver selection: the settings decide, the automatic chain tries EHLLAPI
// and then HACL COM.
#include "terminal/select.h"

#include "base/format.h"
#include "base/text.h"
#include "platform/platform.h"
#include "records/modes.h"
#include "terminal/ehllapi/ehllapi_driver.h"
#include "terminal/haclcom/haclcom_driver.h"
#include "terminal/sendinput/sendinput_driver.h"
#include "terminal/tn5250/tn5250_driver.h"

namespace tarvo {
namespace {

// Builds one driver and hands it over only once it is connected. An empty factory and a factory
// that returns null give the same error, which carries the name passed in what.
Result<std::shared_ptr<TerminalDriver>> connectWith(const DriverFactory& factory,
                                                    std::string_view what,
                                                    const std::string& session) {
  if (!factory) return Errorf("%s driver is not available in this build", what);
  std::shared_ptr<TerminalDriver> d = factory();
  if (!d) return Errorf("%s driver is not available in this build", what);
  Status st = d->Connect(session);
  // A driver that failed to connect is closed before it is dropped. The result of Close is
  // ignored, so the caller gets the reason the connection failed.
  if (!st.ok()) {
    (void)d->Close();
    return st;
  }
  return d;
}

}  // namespace

DriverFactories DefaultDriverFactories() {
  DriverFactories f;
  // Each call makes a new object, so no two attempts share a driver.
  f.EHLLAPI = [] { return std::make_shared<EHLLAPIDriver>(); };
  f.HACLCOM = [] { return std::make_shared<HACLCOMDriver>(); };
  f.SendInput = [] { return std::make_shared<SendInputDriver>(); };
  return f;
}

// " b " gives "B". The error quotes the text as it was passed in, before trimming and
// upper-casing.
Result<std::string> validateSessionLetter(std::string_view session) {
  std::string s = AsciiUpper(TrimSpace(session));
  if (s.empty()) return std::string("A");
  if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z') return s;
  return Errorf("invalid PCOMM session letter %q (must be A-Z)", std::string(session));
}

bool escKeyDown() { return platform::EscKeyDown(); }

Result<std::shared_ptr<TerminalDriver>> ConnectDriverWithConfig(const DriverSelection& sel,
                                                                const DriverFactories& factories) {
  if (ParseDriverMode(sel.DriverMode) == DriverMode::kTN5250) {
    TN5250Config cfg;
    cfg.Host = sel.TN5250Host;
    cfg.Port = sel.TN5250Port < 1 ? 23 : sel.TN5250Port;
    cfg.UseTLS = sel.TN5250TLS;
    cfg.InsecureTLS = sel.TN5250InsecureTLS;
    cfg.DeviceName = sel.TN5250DeviceName;
    cfg.CAFile = sel.CAFile;
    auto d = std::make_shared<TN5250Driver>(cfg);
    Status st = d->Connect(sel.Session);
    if (!st.ok()) return st;
    return std::shared_ptr<TerminalDriver>(d);
  }
  return ConnectDriver(sel.DriverMode, sel.Session, factories);
}

Result<std::shared_ptr<TerminalDriver>> ConnectDriver(std::string_view mode,
                                                      std::string_view session,
                                                      const DriverFactories& factories) {
  Result<std::string> letter = validateSessionLetter(session);
  if (!letter.ok()) return letter.status();
  const std::string& s = *letter;
  DriverMode m = ParseDriverMode(mode);
  if (m == DriverMode::kEHLLAPI) return connectWith(factories.EHLLAPI, "EHLLAPI", s);
  if (m == DriverMode::kHACLCOM) return connectWith(factories.HACLCOM, "HACL COM", s);
  if (m == DriverMode::kSendInput) return connectWith(factories.SendInput, "SendInput", s);
  auto e = connectWith(factories.EHLLAPI, "EHLLAPI", s);
  if (e.ok()) return e;
  auto c = connectWith(factories.HACLCOM, "HACL COM", s);
  if (c.ok()) return c;
  return Errorf(
      "could not connect to PCOMM Session %s.\n  - EHLLAPI (PCSHLL32.dll): %v\n  - HACL COM "
      "(PCOMM.autECLSession): %v\nMake sure IBM Personal Communications Session %s is open and "
      "running.",
      s, e.status(), c.status(), s);
}

}  // namespace tarvo
