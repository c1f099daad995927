#!/usr/bin/env bash
# Compiles the Windows side of the platform layer (and what it includes) and
# the PCOMM-side drivers with the 32-bit mingw-w64 cross compiler, so that
# they keep compiling, and runs Clang's thread-safety analysis over them.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# Library headers from the system (declarations only: nothing is linked),
# without the rest of /usr/include.
mkdir -p "$out/include"
ln -s /usr/include/nlohmann "$out/include/nlohmann"
ln -s /usr/include/utf8proc.h "$out/include/utf8proc.h"
compile() {
  i686-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -I. -isystem "$out/include" \
    -c "$1" -o "$out/$(echo "$1" | tr / _).o"
}
files=()
for f in platform/*.cc base/*.cc; do
  case "$f" in *_test.cc|*_posix.cc) continue ;; esac
  # The TLS trust code has no Windows side of its own and needs the OpenSSL
  # and curl headers, which the Windows build has.
  case "$f" in platform/tls_trust.cc|platform/curl_trust.cc) continue ;; esac
  files+=("$f")
done
files+=(terminal/ehllapi/ehllapi_driver.cc terminal/ehllapi/fake_noexport.cc
  terminal/haclcom/haclcom_driver.cc terminal/sendinput/sendinput_driver.cc records/key_tags.cc
  terminal/screen.cc)
# The same files through Clang's thread-safety analysis for the same target,
# on the cross compiler's headers: the Windows side's locks are checked as
# the rest are.
gcc_dir="$(dirname "$(i686-w64-mingw32-g++-posix -print-libgcc-file-name)")"
analyse() {
  clang++ --target=i686-w64-mingw32 -std=c++20 -fsyntax-only -nostdinc++ \
    -isystem "$gcc_dir/include/c++" -isystem "$gcc_dir/include/c++/i686-w64-mingw32" \
    -isystem "$gcc_dir/include/c++/backward" -Wthread-safety -Wthread-safety-beta \
    -Werror=thread-safety -Werror=thread-safety-beta -I. -isystem "$out/include" "$1"
}
# One compiler per core; any file that fails fails the check.
export out gcc_dir
export -f compile analyse
if ! printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile "$1"' _ {}; then
  echo "win32 compile check: failed"; exit 1
fi
if ! printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'analyse "$1"' _ {}; then
  echo "win32 thread-safety analysis: failed"; exit 1
fi
echo "win32 compile check and thread-safety analysis: ok"
