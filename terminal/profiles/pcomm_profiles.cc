// PCOMM workstation profile discovery and the "*.ws" key reader.
#include "terminal/profiles/pcomm_profiles.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

// Bounds the memory one line can take while it is pieced together from several chunks.
constexpr size_t kMaxLineBytes = 64 * 1024;

// dir joined with each part by the platform's separator.
std::string joinAll(std::string dir, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) dir = JoinPath(dir, part);
  return dir;
}

// A variable set to nothing counts as unset, so no search folder is built from an empty base.
std::optional<std::string> envValue(const char* name) {
  auto v = platform::GetEnv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A whole number 1..65535, or nullopt.
std::optional<int> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked at every digit, so v never exceeds 655359 before the return and a long run of digits
    // cannot overflow int.
    if (v > 65535) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return v;
}

// Takes the plain yes words as well as any value containing "tls" or "ssl", so "TLS1.2" counts and
// "n" does not.
bool asksForTLS(std::string_view value) {
  std::string v = AsciiLower(value);
  return v == "y" || v == "yes" || v == "true" || v == "1" || v.find("tls") != std::string::npos ||
         v.find("ssl") != std::string::npos;
}

// Section headers are skipped and not remembered, so a key counts whichever section it stands in.
// When a host or device key repeats, the last line wins, even with an empty value.
void applyLine(std::string_view raw, AS400Profile* p) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line[0] == '[' || line[0] == ';' || line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  std::string key = AsciiLower(TrimSpace(line.substr(0, eq)));
  std::string value = TrimSpaceCopy(line.substr(eq + 1));
  if (key == "hostname") {
    p->Host = value;
  } else if (key == "portnumber") {
    // A port that does not parse leaves the earlier one in place, at first the default 23.
    if (auto port = parsePort(value)) p->Port = *port;
  } else if (key == "workstationid") {
    p->DeviceName = value;
  } else if (key == "security") {
    if (asksForTLS(value)) p->UseTLS = true;  // a later line never turns it off
  }
}

// The "*.ws" entries of dir in lexical order; nothing when it cannot be read.
std::vector<std::string> listProfileFiles(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::ListFolder(dir);
  if (!entries.ok()) return names;
  for (platform::FileInfo& e : *entries) {
    if (!e.IsFolder && EndsWith(e.Name, ".ws")) names.push_back(std::move(e.Name));
  }
  // Sorting makes the order of the profiles independent of how the system lists the folder.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Json AS400ProfileToJson(const AS400Profile& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["sourceFile"] = p.SourceFile;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["deviceName"] = p.DeviceName;
  j["useTLS"] = p.UseTLS;
  return j;
}

Json AS400ProfilesToJson(const std::vector<AS400Profile>& profiles) {
  // No profiles gives JSON null, not an empty list, so readers of the output must accept both.
  if (profiles.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& p : profiles) list.push_back(AS400ProfileToJson(p));
  return list;
}

// The order matters: discovery returns profiles in this order, the user's folders before the
// shared ones. The folders are not checked for existence here; a missing one simply yields no
// files.
std::vector<std::string> pcommProfileDirs() {
  std::vector<std::string> dirs;
  if (auto appData = envValue("APPDATA")) {
    dirs.push_back(joinAll(*appData, {"IBM", "Client Access", "Emulator", "private"}));
    dirs.push_back(joinAll(*appData, {"IBM", "Personal Communications"}));
  }
  std::optional<std::string> home = envValue("USERPROFILE");
  if (!home) home = envValue("HOME");
  if (home) {
    dirs.push_back(joinAll(*home, {"Documents", "IBM", "Client Access", "Emulator", "private"}));
    // Usually the same folder as the one under APPDATA. DiscoverPCOMMProfiles drops the repeats.
    dirs.push_back(
        joinAll(*home, {"AppData", "Roaming", "IBM", "Client Access", "Emulator", "private"}));
  }
  if (auto pub = envValue("PUBLIC")) {
    dirs.push_back(joinAll(*pub, {"Documents", "IBM", "Client Access", "Emulator", "private"}));
  }
  dirs.push_back(
      joinAll("C:", {"Program Files (x86)", "IBM", "Client Access", "Emulator", "Private"}));
  dirs.push_back(joinAll("C:", {"Program Files", "IBM", "Client Access", "Emulator", "Private"}));
  dirs.push_back(joinAll("C:", {"ProgramData", "IBM", "Client Access", "Emulator", "private"}));
  return dirs;
}

std::vector<AS400Profile> DiscoverPCOMMProfiles() {
  std::vector<AS400Profile> out;
  std::set<std::string> seen;
  for (const std::string& dir : pcommProfileDirs()) {
    for (const std::string& name : listProfileFiles(dir)) {
      std::string path = JoinPath(dir, name);
      // Compared in lower case because Windows paths ignore case. A path is marked as seen before
      // it is parsed, so a file without a usable profile is not read a second time either.
      if (!seen.insert(AsciiLower(path)).second) continue;
      AS400Profile p;
      if (parseWSProfile(path, &p)) out.push_back(std::move(p));
    }
  }
  return out;
}

// Fills a local profile and moves it to *out only on success, so a failure leaves the caller's
// object as it was.
bool parseWSProfile(const std::string& path, AS400Profile* out) {
  AS400Profile p;
  std::string base = BaseName(path);
  size_t dot = base.rfind('.');
  // Only the last extension goes: "a.b.ws" is named "a.b".
  p.Name = dot == std::string::npos ? base : base.substr(0, dot);
  p.SourceFile = path;
  // Telnet's standard port, kept unless the file gives a valid one.
  p.Port = 23;

  // Line by line; a line longer than 64 KiB ends the reading.
  std::string line;
  bool tooLong = false;
  // A chunk may end in the middle of a line, so line carries the unfinished part over to the next
  // call and is applied only once its newline turns up.
  Status read = platform::ReadFilePieces(path, 8192, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Tested before appending, so line itself never grows past the limit.
      if (line.size() + piece.size() > kMaxLineBytes) {
        tooLong = true;
        return false;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      applyLine(line, &p);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    return true;
  });
  if (!read.ok()) return false;
  // A last line without a newline is still waiting in line. After an overlong line the leftover is
  // only a fragment and must not be applied.
  if (!tooLong) applyLine(line, &p);

  // A file that names no host gives nothing to connect to and is not counted as a profile.
  if (p.Host.empty()) return false;
  *out = std::move(p);
  return true;
}

}  // namespace tarvo
