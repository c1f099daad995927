// Writes an audit trail of generated entries, in the store's record form,
// for the benchmarks that start the program beside one.
//
//   build/bench/audit/make_trail ENTRIES PATH
#include <cstdio>
#include <cstdlib>

#include "bench/audit/make_log.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: make_trail ENTRIES PATH\n");
    return 2;
  }
  tarvo::Status st =
      tarvo::platform::ReplaceFileAtomic(argv[2], tarvo::bench::makeLog(std::atoi(argv[1])));
  if (!st.ok()) {
    std::fprintf(stderr, "make_trail: %s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
