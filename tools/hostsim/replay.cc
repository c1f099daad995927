// Trace parsing.
#include "tools/hostsim/replay.h"

#include "base/format.h"
#include "base/json.h"

namespace tarvo::hostsim {
namespace {

// Turns a recorded session, one JSON object per line, into the steps a replay walks through.
// ParseTrace decodes each line's hex digits with fromHex, gives every rx line a step of its own
// and adds a tx line to the client step before it, if the last step is one. The first bad line
// ends parsing with an error that gives its number, so a caller gets the whole list or none of it.
Result<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("odd number of hex digits");
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("%q is not a hex digit pair", hex.substr(i, 2));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

Result<std::vector<ReplayStep>> ParseTrace(std::string_view jsonl) {
  std::vector<ReplayStep> steps;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < jsonl.size()) {
    size_t end = jsonl.find('\n', pos);
    if (end == std::string_view::npos) end = jsonl.size();
    std::string_view line = jsonl.substr(pos, end - pos);
    pos = end + 1;
    // Blank lines are counted before they are skipped, so the number in an error matches the file.
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::optional<Json> j = ParseJson(line);
    if (!j || !j->is_object()) return Errorf("trace line %d: not a JSON object", lineNo);
    std::string dir = j->value("dir", "");
    std::string data;
    if (auto h = j->find("hex"); h != j->end()) {
      if (!h->is_string()) return Errorf("trace line %d: \"hex\" must be a string", lineNo);
      Result<std::string> b = fromHex(h->get<std::string>());
      if (!b.ok()) return Errorf("trace line %d: %s", lineNo, b.message());
      data = *b;
    }
    if (dir == "rx") {
      if (data.empty()) return Errorf("trace line %d: host line without \"hex\"", lineNo);
      steps.push_back(ReplayStep{true, data, 0});
    } else if (dir == "tx") {
      size_t n = data.size();
      // An unsigned "len" replaces the decoded size. Other kinds of value are passed over.
      if (auto l = j->find("len"); l != j->end() && l->is_number_unsigned()) {
        n = l->get<size_t>();
      }
      // Two tx lines of 3 and 5 bytes in a row become one step with clientLen 8.
      if (!steps.empty() && !steps.back().fromHost) {
        steps.back().clientLen += n;
      } else {
        steps.push_back(ReplayStep{false, "", n});
      }
    } else {
      return Errorf("trace line %d: \"dir\" must be \"rx\" or \"tx\"", lineNo);
    }
  }
  return steps;
}

}  // namespace tarvo::hostsim
