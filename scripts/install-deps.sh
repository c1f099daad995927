#!/usr/bin/env bash
# Installs the Debian packages that building and running need; with --tests
# also those of the tests (toolchains, Wine, PostgreSQL, the browser tests'
# npm packages). Does nothing for packages already present, so it is safe to
# run again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
tests=0
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: install-deps.sh [--tests]" >&2; exit 2 ;;
esac
lists=("$here/debian-packages.txt")
[ "$tests" -eq 0 ] || lists+=("$here/debian-packages-test.txt")

missing=()
while read -r pkg; do
  pkg="${pkg%%#*}"; pkg="${pkg// /}"
  [ -n "$pkg" ] || continue
  # Node.js and npm may come from another package source that bundles npm;
  # a working command counts as installed.
  case "$pkg" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < <(cat "${lists[@]}")

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
update=0

# The 32-bit Windows build runs under Wine's i386 side.
if [ "$tests" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  update=1
fi

# The Windows build cross-compiles the libraries from the archive's source
# packages: the same archives as the binary ones, as deb-src.
src_list=/etc/apt/sources.list.d/tarvo-src.sources
if [ "$tests" -eq 1 ] && [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ] &&
   ! grep -qs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  sed -n 's/^Types: deb$/Types: deb-src/; /^#/d; p' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ "$update" -eq 1 ]; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$tests" -eq 1 ] && [ -f "$top/package.json" ]; then
  if [ ! -d "$top/node_modules" ] || [ "$top/package-lock.json" -nt "$top/node_modules" ]; then
    (cd "$top" && npm ci --no-audit --no-fund)
    touch "$top/node_modules"
  fi
fi
