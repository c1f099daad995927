// Tarvo's process entry.
#include <string>
#include <vector>

#include "app/lifecycle.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarvo::RunTarvo(args);
}
