#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the format check, the
# Win32 compile check, the Windows build (beside the next two), the normal build
# with warnings as errors, clang-tidy with Clang's thread-safety analysis in the
# same parse, the Windows smoke test, then the tests of the ASan+UBSan build and
# of the normal build, and the tests that run threads under ThreadSanitizer.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
# Each stage's heading shows the clock, the seconds since the start and the
# CPU seconds (user+sys) of the finished child processes so far, so that a log
# gives each stage's cost. The Windows build's CPU joins the count when it ends.
stage() {
  local cpu
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($16 + $17) / hz }' /proc/$$/stat)
  echo "== $* [$(date -u +%H:%M:%S), ${SECONDS} s, cpu ${cpu} s]"
}
trap 'stage end' EXIT
stage "install dependencies"
bash scripts/install-deps.sh --tests
jobs="$(nproc)"
# Many process tests spend their time waiting on a host that answers late:
# two more of them at once keep the cores busy meanwhile.
test_jobs=$((jobs + 2))
# A fresh build folder has no record of how long each test takes: the
# longest ones, from a 2-core run, start first instead of last.
seed_test_costs() {
  local data="$1/Testing/Temporary/CTestCostData.txt"
  [ -f "$data" ] && return 0
  mkdir -p "$(dirname "$data")"
  { grep -v '^#' "$top/scripts/test-costs.txt"; echo "---"; } >"$data"
}

stage "format check"
files=$(git ls-files '*.cc' '*.h')
if ! clang-format --dry-run --Werror $files; then
  echo "clang-format: files above need formatting (clang-format -i)"; exit 1
fi

stage "Win32 compile check (i686-w64-mingw32)"
bash scripts/win32-check.sh

# Much of the Windows build is waiting: source downloads and one configure
# check after another. It runs beside the Linux build and clang-tidy, which
# keep the cores busy meanwhile, with its output in a log of its own, shown
# when it is waited for. Its own process group ends with this script.
stage "Windows build (tarvo.exe and tools, i686-w64-mingw32): started, log build-win32/windows-build.log"
mkdir -p build-win32
setsid bash scripts/build-windows.sh build-win32 >build-win32/windows-build.log 2>&1 &
winpid=$!
trap 'kill -- -$winpid 2>/dev/null || true; stage end' EXIT

stage "build (warnings as errors)"
# Line tables are enough for the tests' stacks; fuller debug information
# costs the optimised build a quarter of its CPU time. The code is the same.
cmake -S . -B build -G Ninja -DTARVO_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

stage "clang-tidy and thread-safety analysis (clang)"
bash scripts/tidy.sh build

stage "Windows build (tarvo.exe and tools, i686-w64-mingw32)"
winrc=0
wait "$winpid" || winrc=$?
trap 'stage end' EXIT
grep -v -E '^\[[0-9]+/[0-9]+\] ' build-win32/windows-build.log || true
if [ "$winrc" -ne 0 ]; then
  echo "Windows build failed (exit $winrc): build-win32/windows-build.log"; exit 1
fi

stage "Windows smoke test under Wine"
if command -v wine >/dev/null 2>&1; then
  /usr/bin/python3 scripts/wine_smoke.py build-win32/tarvo/tarvo.exe build build-win32/smoke
else
  echo "wine is not installed: Windows smoke test skipped"
fi

stage "build (ASan+UBSan)"
cmake -S . -B build-asan -G Ninja -DTARVO_WERROR=ON -DTARVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DTARVO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

stage "tests (ASan+UBSan)"
seed_test_costs build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j "$test_jobs" --output-on-failure)

stage "tests"
seed_test_costs build
cd build
ctest -j "$test_jobs" --output-on-failure

stage "tests that run threads (ThreadSanitizer)"
# Only the executables whose tests run threads, and the programs they start.
# Every report fails the step, those of child processes included: all go to
# files under build-tsan/tsan-reports.
cd "$top"
tsan_tests="tarvo_app_test tarvo_automation_test tarvo_sync_test tarvo_tn5250_test tarvo_audit_test"
# Line tables are enough for the reports' stacks and cut the compile time.
cmake -S . -B build-tsan -G Ninja -DTARVO_WERROR=ON -DTARVO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DTARVO_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target $tsan_tests tarvo tarvo-hostsim tarvo-mailsim tarvo-syncd
reports="$top/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
rc=0
# Long tests that start no thread run in the other two stages only: here they
# would cost minutes and could report nothing.
single_threaded="^AuditStoreTest\.(TruncatedAtEveryLength|LargeLogLoadsAcrossReadPieces|MillionRecordsWithForeignIDsAllLoad)\$"
seed_test_costs build-tsan
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$reports/report" \
  ctest -j "$test_jobs" --output-on-failure -L "^($(echo $tsan_tests | tr ' ' '|'))\$" \
  -E "$single_threaded") || rc=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer: reports above"
  exit 1
fi
exit "$rc"
