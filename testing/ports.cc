// Free ports from the kernel; the build folder from the configuration.
#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::testing {

// Finds a port by letting the kernel pick one for a short-lived socket, and returns 0 if any step
// fails; the build paths come from a compile-time macro.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still 0 from a{}; getsockname then overwrites a with the port chosen.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

std::string BuildDir() { return TARVO_BINARY_DIR; }

std::string BuildProgram(std::string_view name) {
  return std::string(TARVO_BINARY_DIR) + "/" + std::string(name);
}

}  // namespace tarvo::testing
