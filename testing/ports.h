// Free loopback ports and the build folder's programs.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::testing {

// A TCP port on 127.0.0.1 that was free a moment ago: the kernel's choice for
// a socket bound to port 0, closed again. Another process may take it before
// the caller does.
int FreePort();

// The build folder (where tarvo, tarvo-hostsim, ... are written).
std::string BuildDir();
// A program of the build folder by name.
std::string BuildProgram(std::string_view name);

}  // namespace tarvo::testing
