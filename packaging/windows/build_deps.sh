#!/usr/bin/env bash
# Cross-builds the Windows client's C libraries (zlib, OpenSSL, libssh2, libarchive) as static
# libraries with Debian's mingw-w64 POSIX-threads toolchain, from Debian's source packages of the
# versions the Linux build links against: Debian 12's zlib, OpenSSL and libarchive, and the
# libssh2 that packaging/libssh2/build_libssh2.sh fetches from Debian 13 (and builds here too).
#
# The result lives in a cache outside the work tree, keyed by the source versions,
# the compiler (and RECIPE below), so that a second build, a second work tree or a clean clone on
# the same machine rebuild nothing. The last line printed is the prefix (include/, lib/) for CMake's
# QUON_WINDOWS_DEPS.
#
#   packaging/windows/build_deps.sh            build what is missing, print the prefix
#   packaging/windows/build_deps.sh --prefix   print the prefix the current versions map to
#
# Environment: QUON_WINDOWS_DEPS_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/quon-ssh/windows-deps),
# JOBS (default: the number of processors).
set -euo pipefail

HOST=x86_64-w64-mingw32
ARCH=x86_64
CC_BIN=$HOST-gcc-posix
CXX_BIN=$HOST-g++-posix
SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
CACHE=${QUON_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quon-ssh/windows-deps}
JOBS=${JOBS:-$(nproc)}

log() { printf '\033[1;34m[windows-deps]\033[0m %s\n' "$*" >&2; }

# Source package and the Linux -dev package whose version it must match; libssh2 has none (the
# Linux build links its own static build of Debian 13's).
LIBS=(zlib openssl libssh2 libarchive)
declare -A DEV_PACKAGE=([zlib]=zlib1g-dev [openssl]=libssl-dev [libarchive]=libarchive-dev)
LIBSSH2_SCRIPT=$SCRIPT_DIR/../libssh2/build_libssh2.sh

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# apt-get source needs deb-src entries. Debian 12 describes its archives in deb822 files; the
# source entries are written to a file of our own beside them, mirroring each "Types: deb" stanza.
# Only a source index of this release counts: the trixie one of the libssh2 script does not.
ensure_deb_src() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if apt-get indextargets --format '$(CODENAME)' 'Identifier: Sources' 2>/dev/null |
    grep -qx "$codename"; then
    return
  fi
  log "adding deb-src entries for apt-get source"
  local out=/etc/apt/sources.list.d/quon-ssh-deb-src.sources
  local tmp
  tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$out" ] || continue
    # Stanzas are separated by blank lines; keep the ones that carry binary packages only.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[ \t]*deb([ \t]*\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           gsub(/(^|\n)#[^\n]*/, ""); sub(/^\n/, "");
           sub(/Types:[ \t]*deb/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
    if [ -s "$tmp.list" ]; then
      as_root install -m 0644 "$tmp.list" /etc/apt/sources.list.d/quon-ssh-deb-src.list
    fi
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ]; then
    as_root install -m 0644 "$tmp" "$out"
  fi
  rm -f "$tmp"
  as_root apt-get update -qq
}

# The source version for a library: the one installed for the Linux build when Debian's archive
# still has its .dsc. A security update replaces a version in the archive, and the security
# archive's index may name a version whose files it no longer serves; then the archive's versions
# of the same upstream release series are tried, newest first (and the choice is said). Sources
# are fetched here, once: an unpacked tree or a version found missing is remembered in the cache.
declare -A VERSION=() SOURCE=()
resolve_sources() {
  local lib want available series candidates ver dir
  for lib in "${LIBS[@]}"; do
    if [ "$lib" = libssh2 ]; then
      local out
      out=$("$LIBSSH2_SCRIPT" --source)
      VERSION[$lib]=$(sed -n 1p <<<"$out")
      SOURCE[$lib]=$(sed -n 2p <<<"$out")
      continue
    fi
    want=$(dpkg-query -W -f='${Version}' "${DEV_PACKAGE[$lib]}" 2>/dev/null || true)
    if [ -z "$want" ]; then
      echo "${DEV_PACKAGE[$lib]} is not installed: run ./dev build first" >&2
      exit 1
    fi
    available=$(apt-cache showsrc "$lib" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
    series=$(printf '%s' "$want" | sed -E 's/^([0-9]+:)?([0-9]+\.[0-9]+).*/\1\2/')
    candidates=$({
      printf '%s\n' "$available" | grep -xF "$want" || true
      printf '%s\n' "$available" | grep "^${series//./\\.}\." | grep -vxF "$want" | sort -rV || true
    })
    VERSION[$lib]=""
    for ver in $candidates; do
      dir="$CACHE/src/${lib}_${ver#*:}"
      [ -f "$dir.missing" ] && continue
      if fetch_source "$lib" "$ver" "$dir"; then
        VERSION[$lib]=$ver
        SOURCE[$lib]=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
        break
      fi
      touch "$dir.missing"
    done
    if [ -z "${VERSION[$lib]}" ]; then
      echo "no source package of $lib $series.x could be fetched (installed: $want)" >&2
      exit 1
    fi
    if dpkg --compare-versions "${VERSION[$lib]}" lt "$want"; then
      log "WARNING: $lib $want cannot be fetched as source; using the older ${VERSION[$lib]}," \
        "which may lack that update's security fixes"
    elif [ "${VERSION[$lib]}" != "$want" ]; then
      log "$lib $want cannot be fetched as source; using ${VERSION[$lib]}"
    fi
  done
}

fetch_source() {
  local lib=$1 ver=$2 dir=$3
  [ -f "$dir/.unpacked" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  log "fetching $lib $ver source"
  # apt-get source unpacks and applies Debian's patches. apt warns that it downloads as root
  # when its _apt user cannot write into the folder; that is expected here.
  if ! (cd "$dir" && apt-get source -qq "$lib=$ver" >/dev/null 2>"$dir/fetch.log"); then
    grep '^E:' "$dir/fetch.log" >&2 || true
    rm -rf "$dir"
    return 1
  fi
  touch "$dir/.unpacked"
}

# Raise when a build_* recipe below changes what it produces: the cache key then changes. The
# libssh2 script's own recipe number is part of the key too.
RECIPE=2

key() {
  {
    local lib
    for lib in "${LIBS[@]}"; do echo "$lib ${VERSION[$lib]}"; done
    "$CC_BIN" --version | head -n 1
    echo "recipe $RECIPE"
    echo "libssh2 recipe $("$LIBSSH2_SCRIPT" --recipe)"
  } | sha256sum | cut -c1-16
}

build_zlib() {
  local src=$1 prefix=$2 b
  b=$(mktemp -d "$CACHE/build.XXXXXX")
  cp -a "$src/." "$b/"
  # Debian's tarball leaves out win32/, so zlib's own configure script, told the host by CHOST.
  (cd "$b" && CHOST=$HOST CC="$CC_BIN" AR="$HOST-ar" RANLIB="$HOST-ranlib" \
    ./configure --static --prefix="$prefix" >/dev/null && make -j"$JOBS" libz.a >/dev/null)
  install -D -m 0644 "$b/libz.a" "$prefix/lib/libz.a"
  install -D -m 0644 "$b/zlib.h" "$prefix/include/zlib.h"
  install -D -m 0644 "$b/zconf.h" "$prefix/include/zconf.h"
  rm -rf "$b"
}

build_openssl() {
  local src=$1 prefix=$2 b
  b=$(mktemp -d "$CACHE/build.XXXXXX")
  # Only the libraries (build_libs, install_dev): no programs, tests or manuals, which OpenSSL 3.0
  # has no switch for. The client uses libcrypto (AES-GCM, random, base64) and libssh2 needs
  # libcrypto too; libssl comes with it.
  (cd "$b" && CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib RC=windres \
    "$src/Configure" mingw64 no-shared no-tests no-module no-dso \
    --cross-compile-prefix="$HOST-" --prefix="$prefix" --libdir=lib >"$b/configure.log" 2>&1) || {
    tail -n 30 "$b/configure.log" >&2
    exit 1
  }
  make -C "$b" -j"$JOBS" build_libs >"$b/build.log" 2>&1 || {
    tail -n 40 "$b/build.log" >&2
    exit 1
  }
  make -C "$b" install_dev >/dev/null 2>&1
  rm -rf "$b"
}

cmake_cross() {
  # The project's toolchain file with the prefix as the only place to find libraries.
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$SCRIPT_DIR/../../cmake/mingw-w64-x86_64.cmake" \
    -DQUON_WINDOWS_DEPS="$1" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$1" "${@:2}"
}

# The same recipe as the Linux build's libssh2 (OpenSSL, zlib), against this prefix's libraries.
build_libssh2() {
  "$LIBSSH2_SCRIPT" --windows "$2"
}

build_libarchive() {
  local src=$1 prefix=$2 b
  b=$(mktemp -d "$CACHE/build.XXXXXX")
  # Downloads arrive as gzip-compressed tar: zlib and nothing else. No programs, no crypto, no
  # character set conversion (names are taken as UTF-8 by the caller).
  local off=(ENABLE_MBEDTLS ENABLE_NETTLE ENABLE_OPENSSL ENABLE_LIBB2 ENABLE_LZ4 ENABLE_LZO
    ENABLE_LZMA ENABLE_ZSTD ENABLE_BZip2 ENABLE_LIBXML2 ENABLE_EXPAT ENABLE_PCREPOSIX
    ENABLE_PCRE2POSIX ENABLE_LibGCC ENABLE_CNG ENABLE_TAR ENABLE_CPIO ENABLE_CAT ENABLE_XATTR
    ENABLE_ACL ENABLE_ICONV ENABLE_TEST ENABLE_COVERAGE ENABLE_WERROR ENABLE_INSTALL)
  local defs=() o
  for o in "${off[@]}"; do defs+=("-D$o=OFF"); done
  (cmake_cross "$prefix" -S "$src" -B "$b" -DENABLE_ZLIB=ON -DZLIB_ROOT="$prefix" "${defs[@]}" \
    >"$b.log" 2>&1 && cmake --build "$b" -j"$JOBS" --target archive_static >>"$b.log" 2>&1) || {
    tail -n 40 "$b.log" >&2
    exit 1
  }
  local lib
  lib=$(find "$b" -name 'libarchive_static.a' -o -name 'libarchive.a' | head -n 1)
  install -D -m 0644 "$lib" "$prefix/lib/libarchive.a"
  install -D -m 0644 "$src/libarchive/archive.h" "$prefix/include/archive.h"
  install -D -m 0644 "$src/libarchive/archive_entry.h" "$prefix/include/archive_entry.h"
  rm -rf "$b" "$b.log"
}

main() {
  if ! command -v "$CC_BIN" >/dev/null; then
    echo "$CC_BIN not found: install g++-mingw-w64-x86-64-posix (./dev build windows does)" >&2
    exit 1
  fi
  ensure_deb_src
  mkdir -p "$CACHE/src"
  resolve_sources
  local prefix
  prefix="$CACHE/$ARCH-$(key)"
  if [ "${1:-}" = --prefix ]; then
    echo "$prefix"
    return
  fi
  if [ -f "$prefix/.complete" ]; then
    log "cached: $prefix"
    echo "$prefix"
    return
  fi
  mkdir -p "$prefix"
  local lib src start
  for lib in "${LIBS[@]}"; do
    # Each finished library leaves a stamp, so an interrupted run goes on where it stopped.
    [ -f "$prefix/.done-$lib" ] && continue
    src=${SOURCE[$lib]}
    log "building $lib ${VERSION[$lib]}"
    start=$(date +%s)
    "build_$lib" "$src" "$prefix"
    log "$lib built in $(($(date +%s) - start)) s"
    touch "$prefix/.done-$lib"
  done
  {
    for lib in "${LIBS[@]}"; do echo "$lib ${VERSION[$lib]}"; done
  } >"$prefix/VERSIONS"
  touch "$prefix/.complete"
  echo "$prefix"
}

# Braced with the exit, so that a run reads nothing the script may have become since it started.
{
  main "$@"
  exit
}
