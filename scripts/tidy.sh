#!/usr/bin/env bash
# Runs clang-tidy with the repository's profile over the project's sources,
# using the compile commands of a build folder (default: build); further
# arguments name the files to check instead of all. The same parse
# runs Clang's thread-safety analysis; its findings, in the sources and in the
# project's headers, fail the run like the profile's.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
build="${1:-build}"
shift || true
# The build's precompiled headers are GCC's; clang-tidy reads each source as
# written, through a copy of the compile commands without them.
db="$(mktemp -d)"
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, re, sys
cmds = json.load(open(sys.argv[1]))
for e in cmds:
    e["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx", "", e["command"])
json.dump(cmds, open(sys.argv[2], "w"))
PY
if [ $# -gt 0 ]; then
  files="$*"
else
  files=$(git ls-files '*.cc' | grep -v -E '_test\.cc$|_win32\.cc$|^fuzz/|^bench/|test_host\.cc$')
fi
printf '%s\n' $files | xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet \
  --extra-arg=-Wthread-safety --extra-arg=-Wthread-safety-beta \
  --extra-arg=-Werror=thread-safety --extra-arg=-Werror=thread-safety-beta \
  --extra-arg=-Wno-unknown-warning-option 2>&1 \
  | grep -v -E '^[0-9]+ warnings? generated|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' \
  | tee /tmp/tarvo-tidy.$$ || true
if grep -q -E 'error:|warning:' /tmp/tarvo-tidy.$$; then
  rm -f /tmp/tarvo-tidy.$$
  echo "clang-tidy: findings above"; exit 1
fi
rm -f /tmp/tarvo-tidy.$$
echo "clang-tidy: clean"
