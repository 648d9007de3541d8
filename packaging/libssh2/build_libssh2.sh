#!/usr/bin/env bash
# Builds libssh2 as a static library (OpenSSL backend, zlib compression) from Debian 13's source
# package: the upstream tarball with Debian's patches (its security fixes among them), as
# `apt-get source` unpacks it. Debian 12's own libssh2 is 1.10, which cannot sign with rsa-sha2
# (OpenSSH 8.8 and later refuse its RSA logins), knows no OpenSSH certificates and has no strict
# key exchange; 1.11.1 has all three.
#
# The sources come from Debian's archive only, through a deb-src entry for trixie: no binary entry
# for trixie is ever written, so no trixie package can be installed through it, and nothing is
# pinned. apt-get source checks the downloaded files against the checksums of the signed Sources
# index, the same trust as every package apt installs.
#
# The result lives in a cache outside the work tree, keyed by the Debian version, the target and
# RECIPE below, so that a second build, a second work tree or a clean clone on the same machine
# rebuild nothing. The last line printed is the prefix (include/, lib/libssh2.a) for CMake's
# QUON_LIBSSH2_PREFIX.
#
#   build_libssh2.sh                 build for this machine if missing, print the prefix
#   build_libssh2.sh --prefix        print the prefix the current source maps to (reads only)
#   build_libssh2.sh --source        fetch the source; print its version, then its folder
#   build_libssh2.sh --recipe        print the recipe number (for other cache keys)
#   build_libssh2.sh --windows DEPS  cross-build with mingw-w64 against the static OpenSSL and
#                                    zlib in DEPS, installed into DEPS (packaging/windows/
#                                    build_deps.sh calls it)
#
# Environment: QUON_LIBSSH2_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/quon-ssh), JOBS
# (default: the number of processors).
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$SCRIPT_DIR/../.." && pwd)
CACHE=${QUON_LIBSSH2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quon-ssh}
JOBS=${JOBS:-$(nproc)}
# The oldest release that has what the client needs; the newest trixie version is taken.
MIN_VERSION=1.11.1
SUITE=trixie
SOURCES_FILE=/etc/apt/sources.list.d/quon-ssh-$SUITE-src.sources
# Raise when the build below changes what it produces: the cache key then changes.
RECIPE=1

log() { printf '\033[1;34m[libssh2]\033[0m %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

has_suite_sources() {
  apt-get indextargets --format '$(CODENAME)' 'Identifier: Sources' 2>/dev/null | grep -qx "$SUITE"
}

# Refreshes only our own entry, so that a run does not wait for every other archive's lists.
update_suite_sources() {
  as_root apt-get update -qq -o Dir::Etc::sourcelist="$SOURCES_FILE" -o Dir::Etc::sourceparts=- \
    -o APT::Get::List-Cleanup=0
}

ensure_suite_sources() {
  has_suite_sources && return
  if [ ! -f "$SOURCES_FILE" ]; then
    log "adding a deb-src entry for Debian $SUITE (source packages only)"
    local tmp
    tmp=$(mktemp)
    cat >"$tmp" <<EOF
# Source packages only, for apt-get source (packaging/libssh2/build_libssh2.sh). There is no
# binary entry for $SUITE: nothing from it can be installed.
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    as_root install -m 0644 "$tmp" "$SOURCES_FILE"
    rm -f "$tmp"
  fi
  update_suite_sources
  if ! has_suite_sources; then
    echo "the $SUITE source index could not be fetched (see $SOURCES_FILE)" >&2
    exit 1
  fi
}

# The Debian version of libssh2 in the suite's source index, read from the .dsc name that
# apt-get source would fetch (no download).
suite_version() {
  apt-get source -qq --print-uris "libssh2/$SUITE" 2>/dev/null |
    sed -n "s/^'[^']*' libssh2_\(.*\)\.dsc .*/\1/p" | head -n 1
}

VERSION=""
SOURCE=""
resolve_source() {
  # --prefix only reads: it adds no entry and fetches no index (CMake asks it at configure time).
  if [ "${1:-}" = --read-only ]; then
    if ! has_suite_sources; then
      echo "no Debian $SUITE source index: run packaging/libssh2/build_libssh2.sh" >&2
      exit 1
    fi
  else
    ensure_suite_sources
  fi
  VERSION=$(suite_version)
  if [ -z "$VERSION" ]; then
    echo "Debian $SUITE names no libssh2 source package" >&2
    exit 1
  fi
  if dpkg --compare-versions "$VERSION" lt "$MIN_VERSION"; then
    echo "Debian $SUITE has libssh2 $VERSION, older than $MIN_VERSION" >&2
    exit 1
  fi
}

fetch_source() {
  local dir="$CACHE/libssh2-src/libssh2_$VERSION"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    log "fetching libssh2 $VERSION source from Debian $SUITE"
    # apt-get source unpacks and applies Debian's patches. apt warns that it downloads as root
    # when its _apt user cannot write into the folder; that is expected here. A stale index
    # names files the archive no longer serves: then the index is refreshed once.
    if ! (cd "$dir" && apt-get source -qq "libssh2=$VERSION" >/dev/null 2>"$dir/fetch.log"); then
      update_suite_sources
      local fresh
      fresh=$(suite_version)
      if [ "$fresh" != "$VERSION" ]; then
        rm -rf "$dir"
        VERSION=$fresh
        fetch_source
        return
      fi
      grep '^E:' "$dir/fetch.log" >&2 || true
      rm -rf "$dir"
      echo "libssh2 $VERSION could not be fetched from Debian $SUITE" >&2
      exit 1
    fi
    touch "$dir/.unpacked"
  fi
  SOURCE=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name 'libssh2-*' | head -n 1)
}

# libssh2's own CMake build, quiet unless it fails. The arguments after the first two are passed
# to the configure step.
cmake_build() {
  local build=$1 install=$2
  shift 2
  (cmake -G Ninja -S "$SOURCE" -B "$build" -DCMAKE_INSTALL_PREFIX="$install" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=ON -DENABLE_DEBUG_LOGGING=OFF \
    "$@" >"$build.log" 2>&1 &&
    cmake --build "$build" -j"$JOBS" >>"$build.log" 2>&1 &&
    cmake --install "$build" >>"$build.log" 2>&1) || {
    tail -n 40 "$build.log" >&2
    echo "libssh2 build failed (log: $build.log)" >&2
    exit 1
  }
  rm -rf "$build" "$build.log"
}

# Beside the library: what it was built from, and the licence that travels with it.
record() {
  local prefix=$1
  echo "libssh2 $VERSION (Debian $SUITE source package), recipe $RECIPE" >"$prefix/VERSION"
  install -D -m 0644 "$SOURCE/COPYING" "$prefix/share/doc/libssh2/COPYING"
  install -D -m 0644 "$SOURCE/debian/copyright" "$prefix/share/doc/libssh2/copyright"
}

build_native() {
  local prefix=$1 build
  build=$(mktemp -d "$CACHE/libssh2-build.XXXXXX")
  # Debian's own flags for the package (its rules ask for hardening=+all); position-independent
  # code, since the static library goes into a position-independent executable.
  local cflags
  cflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)"
  cflags+=" $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
  CFLAGS=$cflags cmake_build "$build" "$prefix" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_LIBDIR=lib
  record "$prefix"
}

build_windows() {
  local deps=$1 build
  build=$(mktemp -d "$CACHE/libssh2-build.XXXXXX")
  # The project's toolchain file with the prefix as the only place to find libraries.
  cmake_build "$build" "$deps" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DQUON_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_LIBDIR=lib \
    -DOPENSSL_ROOT_DIR="$deps" -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_ROOT="$deps"
}

# One fetch or build at a time per cache: a second work tree waits, then finds the work done.
lock_cache() {
  exec 9>"$CACHE/libssh2.lock"
  flock 9
}

main() {
  case "${1:-}" in
    --recipe)
      echo "$RECIPE"
      return
      ;;
    --windows)
      local deps=${2:?usage: build_libssh2.sh --windows DEPS}
      mkdir -p "$CACHE"
      resolve_source
      lock_cache
      fetch_source
      build_windows "$deps"
      return
      ;;
  esac
  if [ "${1:-}" = --prefix ]; then
    resolve_source --read-only
  else
    mkdir -p "$CACHE"
    resolve_source
  fi
  if [ "${1:-}" = --source ]; then
    lock_cache
    fetch_source
    echo "$VERSION"
    echo "$SOURCE"
    return
  fi
  local prefix
  prefix="$CACHE/libssh2-$VERSION-$(gcc -dumpmachine)-r$RECIPE"
  if [ "${1:-}" = --prefix ] || [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  lock_cache
  if [ ! -f "$prefix/.complete" ]; then
    fetch_source
    rm -rf "$prefix"
    mkdir -p "$prefix"
    log "building libssh2 $VERSION (static, OpenSSL, zlib)"
    local start
    start=$(date +%s)
    build_native "$prefix"
    touch "$prefix/.complete"
    log "libssh2 built in $(($(date +%s) - start)) s: $prefix"
  fi
  echo "$prefix"
}

# Braced with the exit, so that a run reads nothing the script may have become since it started.
{
  main "$@"
  exit
}
