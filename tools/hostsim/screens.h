// The billing host's screens: sign-on, program messages, main menu and the
// QR417K readings program (lookup prompt, edit mode, confirmation), in two
// layouts. Layout 1 keeps the usual positions; layout 2 moves every line.
#pragma once

#include <string>
#include <vector>

#include "tools/hostsim/data_set.h"
#include "tools/hostsim/datastream.h"

namespace tarvo::hostsim {

struct SignOnInfo {
  std::string system;     // system name shown at the top right
  std::string subsystem;  // "QINTER"
  std::string device;     // the session's device name
  std::string user;       // prefilled user (after a failed sign-on)
  std::string message;    // message line; empty when none
};

// Field names used by the programs.
inline constexpr char kFieldUser[] = "user";
inline constexpr char kFieldPassword[] = "password";
inline constexpr char kFieldProgram[] = "program";
inline constexpr char kFieldCommand[] = "command";
inline constexpr char kFieldService[] = "service";
inline constexpr char kFieldMeter[] = "meter";
inline constexpr char kFieldMonth[] = "month";
inline constexpr char kFieldNewReading[] = "newReading";
inline constexpr char kFieldReason[] = "reason";
inline constexpr char kFieldMeterType[] = "meterType";
inline constexpr char kFieldOption[] = "option";

HostScreen SignOnScreen(const SignOnInfo& info);
HostScreen ProgramMessagesScreen(const std::string& jobLine,
                                 const std::vector<std::string>& messages);
HostScreen MainMenuScreen(const std::string& system, const std::string& message);
// What the host shows while it works on a request: a note and no input
// field, sent with the keyboard locked ahead of the real screen.
HostScreen InterimScreen(const std::string& system);
// The System Request menu: the options of the key, a selection field at
// 19,4 (length 2).
HostScreen SystemRequestScreen(const std::string& message);

// QR417K. `date` and `time` are shown at the top right.
struct Qr417kHeader {
  int layout = 1;
  std::string date;  // MM/DD/YY
  std::string time;  // HH:MM:SS
};
HostScreen LookupScreen(const Qr417kHeader& h, const std::string& month,
                        const std::string& message);
HostScreen EditScreen(const Qr417kHeader& h, const Meter& m, const std::string& message);
HostScreen UpdatedScreen(const Qr417kHeader& h, const Meter& m, const std::string& newReading,
                         const std::string& reason);

// Row and column of the meter-type field in edit mode for a layout.
struct Position {
  int row = 0;
  int col = 0;
};
Position MeterTypePosition(int layout);
// The message row of a layout (SOH error row).
int MessageRow(int layout);

}  // namespace tarvo::hostsim
