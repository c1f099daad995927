#!/usr/bin/env bash
# Compiles the Windows side of the platform layer (and what it includes) with
# the 32-bit mingw-w64 cross compiler, so that it keeps compiling.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for f in platform/*.cc base/*.cc; do
  case "$f" in *_test.cc|*_posix.cc) continue ;; esac
  i686-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -I. -c "$f" -o "$out/$(basename "$f").o"
done
echo "win32 compile check: ok"
