#!/usr/bin/env bash
# Builds the 32-bit Windows programs (tarvo.exe and the support tools that run
# on Windows) with Debian's mingw-w64 toolchain. The libraries they link are
# cross-built from Debian's source packages of the versions the Linux build
# uses, and kept in the build folder so that later builds reuse them.
#
#   bash scripts/build-windows.sh [build folder]   (default: build-win32)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$top/build-win32}" && cd "${1:-$top/build-win32}" && pwd)"
deps="$out/deps"
src="$deps/src"
prefix="$deps/prefix"
host=i686-w64-mingw32
jobs="$(nproc)"
mkdir -p "$src" "$prefix/lib" "$prefix/include"
export TARVO_WIN_PREFIX="$prefix"
toolchain="$top/cmake/mingw-i686.cmake"

log() { echo "== $*"; }

# Source versions of a library to try, best first: the one the installed
# Linux -dev package was built from, then the archive's others, newest first
# (a mirror may list a version whose files it no longer holds).
source_versions() {
  local bin="$1" srcpkg="$2" inst all
  inst="$(dpkg-query -W -f='${source:Version}' "$bin" 2>/dev/null || true)"
  all="$(apt-cache showsrc "$srcpkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq)"
  [ -n "$all" ] || { echo "no source package $srcpkg: is deb-src enabled? (scripts/install-deps.sh)" >&2; return 1; }
  if [ -n "$inst" ] && grep -qxF "$inst" <<<"$all"; then echo "$inst"; fi
  grep -vxF "${inst:-//}" <<<"$all" || true
}

# Unpacks a source package of the library into $src/NAME-VERSION once and
# sets $dir and $ver; a version already unpacked is used again.
fetch() {
  local bin="$1" srcpkg="$2" v
  for v in $(source_versions "$bin" "$srcpkg"); do
    if [ -f "$src/$srcpkg-$v/.unpacked" ]; then dir="$src/$srcpkg-$v"; ver="$v"; return 0; fi
  done
  for v in $(source_versions "$bin" "$srcpkg"); do
    rm -rf "$src/$srcpkg-$v" "$src/dl-$srcpkg"
    mkdir -p "$src/dl-$srcpkg"
    if (cd "$src/dl-$srcpkg" && apt-get source --download-only -qq "$srcpkg=$v" >/dev/null 2>&1 &&
        dpkg-source --no-check -x ./*.dsc "$src/$srcpkg-$v" >/dev/null 2>&1); then
      # dpkg-source leaves a copy of the upstream tarball beside the tree.
      rm -rf "$src/dl-$srcpkg" "$src/${srcpkg}_"*
      touch "$src/$srcpkg-$v/.unpacked"
      dir="$src/$srcpkg-$v"; ver="$v"
      echo "source: $srcpkg $v" >&2
      return 0
    fi
    echo "source: $srcpkg $v could not be fetched, trying the next" >&2
  done
  rm -rf "$src/dl-$srcpkg"
  echo "no source of $srcpkg could be fetched" >&2
  return 1
}

# Runs a CMake library build once per source version.
cmake_lib() {
  local name="$1" dir="$2" stamp="$prefix/.$1-$3"
  shift 3
  [ -f "$stamp" ] && return
  log "cross-building $name"
  cmake -S "$dir" -B "$deps/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$deps/$name.log" 2>&1 || { tail -30 "$deps/$name.log"; exit 1; }
  cmake --build "$deps/build-$name" -j "$jobs" >>"$deps/$name.log" 2>&1 || { grep -B3 -A10 -m3 'error' "$deps/$name.log"; exit 1; }
  cmake --install "$deps/build-$name" >>"$deps/$name.log" 2>&1
  rm -rf "$deps/build-$name"
  touch "$stamp"
}

start=$(date +%s)

# zlib: Debian ships it ready for mingw (libz-mingw-w64-dev).
[ -f /usr/$host/lib/libz.a ] || { echo "libz-mingw-w64-dev is missing (scripts/install-deps.sh)"; exit 1; }

fetch libssl-dev openssl
v="$ver" d="$dir"
# OpenSSL's own folder (its configuration file, default certificate files)
# is the usual Windows one, writable by administrators only, and not a
# folder of this machine, which on Windows would name a path anyone may
# create on the current drive.
if [ ! -f "$prefix/.openssl-$v-windirs" ]; then
  log "cross-building openssl $v"
  rm -rf "$deps/build-openssl"; mkdir -p "$deps/build-openssl"
  (
    set -e
    cd "$deps/build-openssl"
    perl "$d/Configure" mingw no-shared no-asm no-tests no-module no-engine \
      --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib >/dev/null
    # Configure takes a folder of this machine for these; the build takes
    # the Windows ones as they are.
    winssl="C:/Program Files (x86)/Common Files/SSL"
    make -j "$jobs" build_libs OPENSSLDIR="$winssl" ENGINESDIR="$winssl/engines-3" \
      MODULESDIR="$winssl/ossl-modules" >/dev/null
    make install_dev >/dev/null
  )
  rm -rf "$deps/build-openssl"
  touch "$prefix/.openssl-$v-windirs"
fi

fetch libexpat1-dev expat
# Debian's security patches test "XML_DTD == 1", which the CMake build's
# configuration header leaves empty (the autotools build it uses sets it).
sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$dir/expat/expat_config.h.cmake"
cmake_lib expat "$dir/expat" "$ver" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
  -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF

fetch libutf8proc-dev utf8proc
cmake_lib utf8proc "$dir" "$ver" -DUTF8PROC_ENABLE_TESTING=OFF

fetch libre2-dev re2
# Debian's source leaves out the generated Unicode tables; make them from
# Debian's unicode-data the way its own build does.
if [ ! -f "$dir/re2/unicode_groups.cc" ]; then
  (cd "$dir/re2" && perl make_perl_groups.pl >perl_groups.cc &&
    /usr/bin/python3 make_unicode_casefold.py >unicode_casefold.cc &&
    /usr/bin/python3 make_unicode_groups.py >unicode_groups.cc) || { rm -f "$dir/re2/unicode_groups.cc"; exit 1; }
fi
cmake_lib re2 "$dir" "$ver" -DRE2_BUILD_TESTING=OFF

fetch libzip-dev libzip
cmake_lib libzip "$dir" "$ver" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF

fetch libcurl4-openssl-dev curl
# No CA file or folder of this machine is built in: the program hands curl
# the Windows certificate store itself.
cmake_lib curl "$dir" "$ver-nocabundle" -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DCURL_CA_FALLBACK=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZSTD=OFF -DCURL_BROTLI=OFF -DUSE_NGHTTP2=OFF \
  -DENABLE_UNIX_SOCKETS=OFF -DCURL_STATICLIB=ON -DHTTP_ONLY=ON

# Header-only libraries: the Linux build's own headers, seen through a folder
# of their own so that no other Linux header is on the Windows include path.
hdr="$deps/headers"
mkdir -p "$hdr"
ln -sfn /usr/include/nlohmann "$hdr/nlohmann"
# Debian builds cpp-httplib as a shared library for Linux; its source package
# holds the single header, which the Windows programs compile in.
fetch libcpp-httplib-dev cpp-httplib
cp "$dir/httplib.h" "$hdr/httplib.h"
deps_done=$(date +%s)
log "libraries ready in $((deps_done - start)) s"

log "building the Windows programs"
cmake -S "$top" -B "$out/tarvo" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DTARVO_WIN_PREFIX="$prefix" -DTARVO_WIN_HEADERS="$hdr" \
  -DBUILD_TESTING=OFF -DTARVO_WERROR=ON >/dev/null
cmake --build "$out/tarvo" -j "$jobs"
# The per-user installer (msitools' wixl), beside the programs.
version="$(sed -n 's/^project(tarvo VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")"
(cd "$out/tarvo" && wixl -a x86 -D Version="$version" -D Bin=. -D Icon=app/tarvo.ico \
  -o tarvo.msi "$top/scripts/installer/tarvo.wxs")
end=$(date +%s)
ls -l "$out"/tarvo/*.exe "$out"/tarvo/tarvo.msi
log "Windows build done in $((end - start)) s (libraries $((deps_done - start)) s)"
