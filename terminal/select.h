// Choosing and connecting a terminal driver from the settings, the session
// letter rule and the shared Escape-key abort check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "terminal/driver.h"

namespace tarvo {

// The settings that decide which driver is built; the application fills it
// from its settings record (driverMode, session, tn5250Host, ...).
struct DriverSelection {
  std::string DriverMode;
  std::string Session;
  std::string TN5250Host;
  int TN5250Port = 0;
  bool TN5250TLS = false;
  bool TN5250InsecureTLS = false;
  std::string TN5250DeviceName;
  std::string CAFile;  // PEM certificates trusted besides the system's
};

// Builds an unconnected driver.
using DriverFactory = std::function<std::shared_ptr<TerminalDriver>()>;

// Constructors of the PCOMM-side drivers. An empty factory stands for a driver
// this build does not have: selecting it fails with a plain error.
struct DriverFactories {
  DriverFactory EHLLAPI;
  DriverFactory HACLCOM;
  DriverFactory SendInput;
};

// The factories the selection uses by default: the real PCOMM-side drivers.
DriverFactories DefaultDriverFactories();

// Trims and upper-cases; "" gives "A"; one letter A..Z is returned; anything
// else fails with "invalid PCOMM session letter %q (must be A-Z)".
Result<std::string> validateSessionLetter(std::string_view session);

// True while Escape is held down (never on POSIX). Holds no state.
bool escKeyDown();

// "tn5250" builds and connects a TN5250Driver (port below 1 means 23; the
// session letter is not validated); every other mode goes to ConnectDriver.
Result<std::shared_ptr<TerminalDriver>> ConnectDriverWithConfig(
    const DriverSelection& sel, const DriverFactories& factories = DefaultDriverFactories());

// "ehllapi", "com" and "sendinput" build exactly that driver; every other mode
// tries EHLLAPI, then HACL COM, and reports both failures in one message.
Result<std::shared_ptr<TerminalDriver>> ConnectDriver(
    std::string_view mode, std::string_view session,
    const DriverFactories& factories = DefaultDriverFactories());

}  // namespace tarvo
