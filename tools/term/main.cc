// tarvo-term: checks the link to the AS/400 from the command line.
#include <iostream>

#include "platform/platform.h"
#include "tools/term/term_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = tarvo::platform::CommandLineArguments(argc, argv);
  auto parsed = tarvo::ParseTermArgs(args);
  if (!parsed.ok()) {
    std::cerr << "tarvo-term: " << parsed.message() << "\n" << tarvo::TermUsage();
    return 2;
  }
  if (parsed->Help) {
    std::cout << tarvo::TermUsage();
    return 0;
  }
  return tarvo::RunTerm(*parsed, std::cin, std::cout, std::cerr);
}
