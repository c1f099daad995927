// Tarvo's process entry.
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "platform/platform.h"

// The platform layer gathers the arguments; RunTarvo's return value becomes the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args = tarvo::platform::CommandLineArguments(argc, argv);
  return tarvo::RunTarvo(args);
}
