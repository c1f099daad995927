// tarvo-claimcheck FOLDER: checks on this system that a claim file is taken
// once: the same claim file created twice in FOLDER, where the second is
// refused, and one meter claimed by two stations, where the second is told
// who holds it. Prints one line per check; exit status 0 when all hold.
#include <cstdio>
#include <string>

#include "base/files.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "sync/meter_claims.h"

namespace tarvo {
namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

ClaimRequest request(const std::string& machine) {
  ClaimRequest r;
  r.key = "0100|W-166084|202701";
  r.machine = machine;
  r.operatorName = "anna";
  r.run = "check-" + machine;
  r.ttlMs = 60000;
  return r;
}

int run(const std::string& folder) {
  if (Status st = platform::CreateDirectories(folder); !st.ok()) {
    std::printf("FAILED: %s\n", st.message().c_str());
    return 1;
  }
  std::string path = JoinPath(folder, "same-name.claim");
  (void)platform::RemoveFile(path);
  auto first = platform::CreateFileExclusive(path, "PC-A\n");
  check(first.ok() && *first, "first exclusive create of " + path + " takes the name");
  auto second = platform::CreateFileExclusive(path, "PC-B\n");
  check(second.ok() && !*second, "second exclusive create of the same name is refused");
  auto kept = platform::ReadFileBytes(path);
  check(kept.ok() && *kept == "PC-A\n", "the first creator's content is kept");
  (void)platform::RemoveFile(path);

  (void)ReleaseInFolder(folder, request("").key, "");
  auto a = ClaimInFolder(folder, request("PC-A"));
  check(a.ok() && a->granted, "PC-A claims the meter");
  auto b = ClaimInFolder(folder, request("PC-B"));
  check(b.ok() && !b->granted && !b->expired && b->holder.machine == "PC-A" &&
            b->holder.operatorName == "anna",
        "PC-B is refused and told PC-A holds it");
  check(ReleaseInFolder(folder, request("").key, "PC-A").ok(), "PC-A releases the claim");
  auto again = ClaimInFolder(folder, request("PC-B"));
  check(again.ok() && again->granted, "PC-B claims the released meter");
  (void)ReleaseInFolder(folder, request("").key, "PC-B");
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  auto args = tarvo::platform::CommandLineArguments(argc, argv);
  if (args.size() != 1) {
    std::fputs("usage: tarvo-claimcheck FOLDER\n", stderr);
    return 2;
  }
  return tarvo::run(args[0]);
}
