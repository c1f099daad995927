// The simulator's data set: users with passwords and the meter table, read
// from a JSON file or from the default set built into the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvo::hostsim {

struct User {
  std::string name;                   // upper case, at most 10 characters
  std::string password;               // compared exactly
  std::vector<std::string> messages;  // shown on "Display Program Messages" after sign-on
};

struct Meter {
  std::string service;     // four digits, 0100..0999
  std::string meter;       // upper case, at most 12 characters
  std::string month;       // YYYYMM
  std::string meterType;   // at most 4 letters or digits
  std::string reading;     // digits, the current reading
  bool processed = false;  // already processed: the readings program refuses it
  std::string fault;       // a one-shot fault of the first lookup (see MeterFault)
};

struct DataSet {
  std::vector<User> users;
  std::vector<Meter> meters;
};

// A fault tied to one meter, played once, on its first lookup:
//   drop:edit | drop:save | drop:updated | drop:continue  close the connection
//       instead of edit mode, before the commit, after the commit before
//       "Data updated", or at the first key on "Data updated";
//   wrong-meter        open the next meter of the table instead;
//   mtype-change[:MS]  another job changes the meter type MS ms (default 0)
//       after edit mode shows;
//   refuse-save        refuse the save with a message;
//   stall:edit:MS | stall:updated:MS  unlock the keyboard MS ms late on edit
//       mode, or on the confirmation after the commit;
//   sticky-updated     the first Enter on the confirmation shows it again;
//   slow:MS            edit mode and the confirmation each come after an
//       interim screen shown MS ms, and unlock MS ms after they show.
struct MeterFault {
  enum Kind {
    kNone,
    kDrop,
    kWrongMeter,
    kMeterTypeChange,
    kRefuseSave,
    kStall,
    kStickyUpdated,
    kSlow
  };
  Kind kind = kNone;
  std::string step;  // kDrop, kStall
  int ms = 0;        // kMeterTypeChange, kStall, kSlow
};
Result<MeterFault> ParseMeterFault(std::string_view text);

// Parses a data set. A month may be written as "current" or "previous",
// which stand for `currentMonth` and the month before it (both YYYYMM).
Result<DataSet> ParseDataSet(std::string_view json, std::string_view currentMonth);
// The data set that ships with the simulator (training data).
std::string_view DefaultDataSetText();
// The month before a YYYYMM month.
std::string PreviousMonth(std::string_view month);

}  // namespace tarvo::hostsim
