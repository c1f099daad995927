// tarvo-term: connects to an AS/400 with the TN5250 driver, types the given
// key strings and prints each screen as one JSON line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/status.h"

namespace tarvo {

struct TermArgs {
  std::string Host;
  int Port = 0;  // 0: 23, or 992 with TLS
  bool TLS = false;
  bool InsecureTLS = false;
  std::string Device;
  std::vector<std::string> Sends;
  bool KeysFromStdin = false;
  bool Parse = false;  // also print the recognised screen
  bool Help = false;
};

// Parses HOST[:PORT] [--tls] [--insecure-tls] [--device NAME] [--send KEYS]...
// [--keys-from-stdin] [--parse]; an IPv6 address takes brackets when a port follows.
Result<TermArgs> ParseTermArgs(const std::vector<std::string>& args);

std::string TermUsage();

// Runs the session: prints {"screen": ...} (with "parsedScreen" under
// --parse) after connecting and after each key
// string (waiting for the host after an attention key), then closes. Returns
// the exit status: 0, or 1 with the error on err.
int RunTerm(const TermArgs& args, std::istream& keys, std::ostream& out, std::ostream& err,
            int waitMs = 10000);

}  // namespace tarvo
