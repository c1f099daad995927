// Process entry: flags, the single-instance probe, binding, the banner, the
// browser window, signals and the orderly shutdown.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// A failure to start (and any fatal error) is appended to this file beside
// the settings file, and shown to the operator.
inline constexpr char kStartupLogFileName[] = "tarvo_startup.log";

struct Flags {
  int port = 8787;
  bool noBrowser = false;
};

// Parses the arguments after the program name. On a command-line error (or
// a help request) returns nullopt with *exitCode set and the usage text
// written to standard error.
std::optional<Flags> parseFlags(const std::vector<std::string>& args, int* exitCode);

// True when GET /api/ping on the port answers 200. Each try has 400 ms; one
// that times out is tried again, up to five tries. A refused connection or
// any other answer decides at once.
bool isExistingInstanceAlive(int port);

// Starts a browser application window on url, or the system's URL opener.
void OpenBrowser(const std::string& url);

// The whole program; returns the exit status (0 orderly stop, 1 fatal, 2 flags).
int RunTarvo(const std::vector<std::string>& args);

}  // namespace tarvo
