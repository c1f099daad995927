// PCOMM workstation profiles: the host, port, device name and TLS setting
// that the emulator's "*.ws" files hold, offered for the direct connection.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tarvo {

struct AS400Profile {
  std::string Name;        // file name without its extension
  std::string SourceFile;  // full path of the file
  std::string Host;
  int Port = 23;
  std::string DeviceName;  // the workstation id
  bool UseTLS = false;
};

Json AS400ProfileToJson(const AS400Profile& p);
// The list as the state snapshot carries it: null when there is none.
Json AS400ProfilesToJson(const std::vector<AS400Profile>& profiles);

// The folders searched, in order, built from APPDATA, the user's home
// (USERPROFILE, else HOME) and PUBLIC, then the fixed install folders.
std::vector<std::string> pcommProfileDirs();

// Every profile that parses, in discovery order: folders in order, "*.ws"
// names in lexical order within a folder, a path reached twice (letter case
// aside) listed once. Never fails: unreadable folders and files are skipped.
// Reads the environment, so it must not race with changes to it.
std::vector<AS400Profile> DiscoverPCOMMProfiles();

// Reads one profile file; false when it cannot be read or names no host.
bool parseWSProfile(const std::string& path, AS400Profile* out);

}  // namespace tarvo
