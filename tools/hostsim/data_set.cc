// Data set parsing and validation.
#include "tools/hostsim/data_set.h"

#include <cctype>

#include "base/format.h"
#include "base/json.h"

namespace tarvo::hostsim {
namespace {

// An empty string gives false here, so a caller that requires digits needs no separate test for
// emptiness. The range test on c admits ASCII digits only and does not depend on the locale.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An empty string passes, unlike in allDigits, so each caller tests for emptiness itself. With
// extra, '-' and '/' are accepted too, which meter numbers need and user names and meter types do
// not.
bool allAlnum(std::string_view s, bool extra) {
  for (char c : s) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char above
    // 0x7F can have.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && !(extra && (c == '-' || c == '/'))) return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing member and one of another type give the same error, so a number such as 100 for
// "service" is refused rather than converted. The where text names the entry and leads the
// message.
Result<std::string> stringMember(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return Errorf("%s: %q must be a string", where, key);
  }
  return it->get<std::string>();
}

}  // namespace

std::string PreviousMonth(std::string_view month) {
  // Input that is not six digits comes back unchanged, which also keeps std::stoi below from
  // throwing.
  if (month.size() != 6 || !allDigits(month)) return std::string(month);
  int y = std::stoi(std::string(month.substr(0, 4)));
  int m = std::stoi(std::string(month.substr(4, 2)));
  // January wraps into the year before: "202701" gives m = 0 after the decrement, so m becomes 12
  // and y 2026, and the result is "202612". The padding in the format keeps the month at two
  // digits.
  if (--m == 0) {
    m = 12;
    --y;
  }
  return Format("%04d%02d", y, m);
}

// Checks users first and then meters, and stops at the first error, so a caller gets either a
// complete data set or one message, not a partial set. Entries are numbered from 1 in the
// messages.
Result<DataSet> ParseDataSet(std::string_view json, std::string_view currentMonth) {
  std::optional<Json> doc = ParseJson(json);
  if (!doc || !doc->is_object()) return Error("data set: not a JSON object");
  DataSet ds;
  auto users = doc->find("users");
  if (users == doc->end() || !users->is_array()) return Error("data set: \"users\" must be a list");
  for (size_t i = 0; i < users->size(); ++i) {
    const Json& u = (*users)[i];
    std::string where = Format("data set: user %d", i + 1);
    if (!u.is_object()) return Errorf("%s: not an object", where);
    Result<std::string> name = stringMember(u, "user", where);
    if (!name.ok()) return name.status();
    Result<std::string> password = stringMember(u, "password", where);
    if (!password.ok()) return password.status();
    User user;
    // The name is folded to upper case before it is checked and stored, while the password keeps
    // its case because sign-on compares it exactly.
    user.name = upper(*name);
    user.password = *password;
    if (user.name.empty() || user.name.size() > 10 || !allAlnum(user.name, false)) {
      return Errorf("%s: user name %q is not 1 to 10 letters or digits", where, *name);
    }
    if (user.password.empty() || user.password.size() > 10) {
      return Errorf("%s: password must be 1 to 10 characters", where);
    }
    if (auto m = u.find("messages"); m != u.end()) {
      if (!m->is_array()) return Errorf("%s: \"messages\" must be a list of strings", where);
      for (const Json& line : *m) {
        if (!line.is_string()) return Errorf("%s: \"messages\" must be a list of strings", where);
        // A longer message line is cut to its first 76 bytes rather than refused.
        user.messages.push_back(line.get<std::string>().substr(0, 76));
      }
    }
    ds.users.push_back(std::move(user));
  }
  auto meters = doc->find("meters");
  if (meters == doc->end() || !meters->is_array()) {
    return Error("data set: \"meters\" must be a list");
  }
  for (size_t i = 0; i < meters->size(); ++i) {
    const Json& m = (*meters)[i];
    std::string where = Format("data set: meter %d", i + 1);
    if (!m.is_object()) return Errorf("%s: not an object", where);
    Meter meter;
    // Each key is paired with a pointer to the field it fills, so one loop reads all five required
    // strings. A new required string member needs just another pair here, plus its own range check
    // below.
    for (auto [key, dest] :
         {std::pair{"service", &meter.service}, std::pair{"meter", &meter.meter},
          std::pair{"month", &meter.month}, std::pair{"meterType", &meter.meterType},
          std::pair{"reading", &meter.reading}}) {
      Result<std::string> v = stringMember(m, key, where);
      if (!v.ok()) return v.status();
      *dest = *v;
    }
    // Folding comes before the duplicate test, so "w-1" and "W-1" count as the same meter.
    meter.meter = upper(meter.meter);
    meter.meterType = upper(meter.meterType);
    // The words are replaced before the YYYYMM check and the duplicate test. A bad currentMonth is
    // therefore reported here too, and "current" clashes with an entry that spells out the same
    // month.
    if (meter.month == "current") meter.month = std::string(currentMonth);
    if (meter.month == "previous") meter.month = PreviousMonth(currentMonth);
    // Comparing as text is the same as comparing numbers because the length and digit tests come
    // first: "0099" sorts below "0100" and "1000" above "0999", so both are refused.
    if (meter.service.size() != 4 || !allDigits(meter.service) || meter.service < "0100" ||
        meter.service > "0999") {
      return Errorf("%s: service %q is not a four-digit code 0100 to 0999", where, meter.service);
    }
    if (meter.meter.empty() || meter.meter.size() > 12 || !allAlnum(meter.meter, true)) {
      return Errorf("%s: meter %q is not 1 to 12 letters, digits, '-' or '/'", where, meter.meter);
    }
    if (meter.month.size() != 6 || !allDigits(meter.month)) {
      return Errorf("%s: month %q is not YYYYMM", where, meter.month);
    }
    if (meter.meterType.empty() || meter.meterType.size() > 4 ||
        !allAlnum(meter.meterType, false)) {
      return Errorf("%s: meter type %q is not 1 to 4 letters or digits", where, meter.meterType);
    }
    // allDigits already refuses an empty reading. The reading stays text, so leading zeros
    // survive.
    if (meter.reading.size() > 9 || !allDigits(meter.reading)) {
      return Errorf("%s: reading %q is not 1 to 9 digits", where, meter.reading);
    }
    if (auto p = m.find("processed"); p != m.end()) {
      if (!p->is_boolean()) return Errorf("%s: \"processed\" must be true or false", where);
      meter.processed = p->get<bool>();
    }
    if (auto f = m.find("fault"); f != m.end()) {
      if (!f->is_string()) return Errorf("%s: \"fault\" must be a string", where);
      meter.fault = f->get<std::string>();
      // The parsed fault is dropped and only its text is kept. Parsing here makes a misspelt fault
      // stop the load instead of showing up at the meter's first lookup.
      if (Result<MeterFault> parsed = ParseMeterFault(meter.fault); !parsed.ok()) {
        return parsed.status().Wrap(where);
      }
    }
    // Service, meter and month together identify a row, so the same meter may appear again for
    // another month. Only the rows accepted so far need comparing, since each later row is
    // compared with this one in its turn.
    for (const Meter& other : ds.meters) {
      if (other.service == meter.service && other.meter == meter.meter &&
          other.month == meter.month) {
        return Errorf("%s: %s / %s / %s is listed twice", where, meter.service, meter.meter,
                      meter.month);
      }
    }
    ds.meters.push_back(std::move(meter));
  }
  return ds;
}

// Whole-word faults are matched exactly, and those that carry a time by their prefix, with the
// rest parsed as a number. Text that fits no form is an error, so kNone is never returned as a
// success.
Result<MeterFault> ParseMeterFault(std::string_view text) {
  MeterFault f;
  // Six digits at most keep std::stoi within int, and a sign or blank is refused. On failure *out
  // is left as it was.
  auto number = [](std::string_view s, int* out) {
    if (s.empty() || s.size() > 6 || !allDigits(s)) return false;
    *out = std::stoi(std::string(s));
    return true;
  };
  if (text == "drop:edit" || text == "drop:save" || text == "drop:updated" ||
      text == "drop:continue") {
    f.kind = MeterFault::kDrop;
    // Skips the five characters of "drop:", so "drop:save" leaves the step "save".
    f.step = std::string(text.substr(5));
  } else if (text == "wrong-meter") {
    f.kind = MeterFault::kWrongMeter;
  } else if (text == "refuse-save") {
    f.kind = MeterFault::kRefuseSave;
  } else if (text == "sticky-updated") {
    f.kind = MeterFault::kStickyUpdated;
  } else if (text.substr(0, 12) == "mtype-change") {
    f.kind = MeterFault::kMeterTypeChange;
    f.ms = 0;
    // "mtype-change" is 12 characters long, so text of that length keeps the 0 set above. Anything
    // longer needs a colon at index 12 and digits from 13: "mtype-change:250" gives 250, while
    // "mtype-changes" and "mtype-change:" are refused.
    if (text.size() > 12 && (text[12] != ':' || !number(text.substr(13), &f.ms))) {
      return Errorf("fault %q: mtype-change takes :MS", text);
    }
  } else if (text.substr(0, 5) == "slow:") {
    f.kind = MeterFault::kSlow;
    if (!number(text.substr(5), &f.ms)) return Errorf("fault %q: slow takes :MS", text);
  } else if (text.substr(0, 6) == "stall:") {
    std::string_view rest = text.substr(6);
    // For "stall:edit:500" the rest is "edit:500", the colon is at 4, the step is "edit" and the
    // number 500. For "stall:edit" find returns npos and the step is still "edit", so the npos
    // test is what refuses it.
    size_t colon = rest.find(':');
    std::string_view step = rest.substr(0, colon);
    if ((step != "edit" && step != "updated") || colon == std::string_view::npos ||
        !number(rest.substr(colon + 1), &f.ms)) {
      return Errorf("fault %q: stall takes edit:MS or updated:MS", text);
    }
    f.kind = MeterFault::kStall;
    f.step = std::string(step);
  } else {
    return Errorf("fault %q: unknown meter fault", text);
  }
  return f;
}

}  // namespace tarvo::hostsim
