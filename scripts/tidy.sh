#!/usr/bin/env bash
# Runs clang-tidy with the repository's profile over the project's sources,
# using the compile commands of a build folder (default: build).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
build="${1:-build}"
files=$(git ls-files '*.cc' | grep -v -E '_test\.cc$|_win32\.cc$|^fuzz/|^bench/|test_host\.cc$')
printf '%s\n' $files | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>&1 \
  | grep -v -E '^[0-9]+ warnings? generated|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' \
  | tee /tmp/tarvo-tidy.$$ || true
if grep -q -E 'error:|warning:' /tmp/tarvo-tidy.$$; then
  rm -f /tmp/tarvo-tidy.$$
  echo "clang-tidy: findings above"; exit 1
fi
rm -f /tmp/tarvo-tidy.$$
echo "clang-tidy: clean"
