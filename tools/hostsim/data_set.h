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
};

struct DataSet {
  std::vector<User> users;
  std::vector<Meter> meters;
};

// Parses a data set. A month may be written as "current" or "previous",
// which stand for `currentMonth` and the month before it (both YYYYMM).
Result<DataSet> ParseDataSet(std::string_view json, std::string_view currentMonth);
// The data set that ships with the simulator (training data).
std::string_view DefaultDataSetText();
// The month before a YYYYMM month.
std::string PreviousMonth(std::string_view month);

}  // namespace tarvo::hostsim
