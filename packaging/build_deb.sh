#!/usr/bin/env bash
# Builds the Debian package of Quon SSH from a built binary, with Debian's own tools:
# dpkg-shlibdeps for the library dependencies, dpkg-gencontrol for the control file, dpkg-deb for
# the archive (owned by root whoever builds it). Prints the package's path on the last line.
#
#   packaging/build_deb.sh BINARY OUTDIR
#
# The version is the one the binary reports (quon-ssh --version), so the package can never
# disagree with what it installs. Needs: dpkg-dev, librsvg2-bin, python3, ui/node_modules (the
# copyright file lists the npm packages the page is built from) and the libssh2 prefix the binary
# was linked against (its copyright file too): the one in the binary's CMakeCache.txt, else
# QUON_LIBSSH2_PREFIX.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BIN=${1:?usage: build_deb.sh BINARY OUTDIR}
OUT=${2:?usage: build_deb.sh BINARY OUTDIR}
APP_ID=com.local.quon-ssh
PKG=quon-ssh
# The CJK font the page's Chinese texts need; the second is the larger family Debian also ships.
FONT_DEPENDS="fonts-wqy-microhei | fonts-noto-cjk"
ICON_SIZES="16 22 24 32 48 64 128 256 512"

version_line=$("$BIN" --version)
VERSION=${version_line#quon-ssh }
if ! [[ "$VERSION" =~ ^[0-9]+(\.[0-9]+)*$ ]]; then
  echo "build_deb: unexpected --version output: $version_line" >&2
  exit 1
fi
ARCH=$(dpkg --print-architecture)
LIBSSH2_PREFIX=$(sed -n 's/^QUON_LIBSSH2_PREFIX:PATH=//p' "$(dirname "$BIN")/CMakeCache.txt" \
  2>/dev/null || true)
LIBSSH2_PREFIX=${LIBSSH2_PREFIX:-${QUON_LIBSSH2_PREFIX:-}}
if [ -z "$LIBSSH2_PREFIX" ]; then
  echo "build_deb: no libssh2 prefix beside $BIN nor in QUON_LIBSSH2_PREFIX" >&2
  exit 1
fi
# Dates come from the last commit, so the same tree builds the same package.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
umask 022
STAGE=$WORK/$PKG
mkdir -p "$STAGE/DEBIAN" "$WORK/debian"

# The binary, stripped the way dh_strip does it.
install -D -m 0755 "$BIN" "$STAGE/usr/bin/$PKG"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$STAGE/usr/bin/$PKG"

# Launcher entry, named by the application identifier (the window's application id too, so the
# task bar puts the window under this entry).
install -D -m 0644 "$HERE/$APP_ID.desktop" "$STAGE/usr/share/applications/$APP_ID.desktop"

# Icons: the SVG, and PNGs rendered from it for the sizes menus and task bars ask for.
install -D -m 0644 "$HERE/$APP_ID.svg" "$STAGE/usr/share/icons/hicolor/scalable/apps/$APP_ID.svg"
for s in $ICON_SIZES; do
  mkdir -p "$STAGE/usr/share/icons/hicolor/${s}x${s}/apps"
  rsvg-convert -w "$s" -h "$s" "$HERE/$APP_ID.svg" -o "$STAGE/usr/share/icons/hicolor/${s}x${s}/apps/$APP_ID.png"
done

# AppStream metadata, with this version and the date of its commit.
mkdir -p "$STAGE/usr/share/metainfo"
sed -e "s/@VERSION@/$VERSION/g" -e "s/@DATE@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)/g" \
  "$HERE/$APP_ID.metainfo.xml.in" >"$STAGE/usr/share/metainfo/$APP_ID.metainfo.xml"

mkdir -p "$STAGE/usr/share/man/man1"
gzip -9n <"$HERE/$PKG.1" >"$STAGE/usr/share/man/man1/$PKG.1.gz"

# Lintian flags every library linked in statically; libssh2 is, on purpose
# (packaging/libssh2/build_libssh2.sh), and the override says why.
mkdir -p "$STAGE/usr/share/lintian/overrides"
cat >"$STAGE/usr/share/lintian/overrides/$PKG" <<EOF
# libssh2 1.11.1 from Debian 13's source package, static: Debian 12's libssh2-1 (1.10) lacks
# rsa-sha2 logins, certificates and strict key exchange.
$PKG: embedded-library libssh2 [usr/bin/$PKG]
EOF
chmod 0644 "$STAGE/usr/share/lintian/overrides/$PKG"

# Documentation: the copyright file and the changelog.
DOC=$STAGE/usr/share/doc/$PKG
mkdir -p "$DOC"
python3 "$HERE/gen_copyright.py" "$ROOT/ui" "$LIBSSH2_PREFIX" >"$DOC/copyright"
cat >"$WORK/debian/changelog" <<EOF
$PKG ($VERSION) unstable; urgency=medium

  * Quon SSH $VERSION.

 -- Quon SSH developers <dev@quon.invalid>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
# A package without a Debian revision is a native one; its changelog is changelog.gz.
gzip -9n <"$WORK/debian/changelog" >"$DOC/changelog.gz"

cat >"$WORK/debian/control" <<EOF
Source: $PKG
Section: net
Priority: optional
Maintainer: Quon SSH developers <dev@quon.invalid>
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: $PKG
Architecture: $ARCH
Depends: \${shlibs:Depends}, openssh-client, $FONT_DEPENDS
Description: fast, minimal, local-only SSH client
 Quon SSH keeps a list of servers with their passwords encrypted on this
 machine and opens remote terminals to them in tabs, through the system's
 OpenSSH client. It uploads files into the remote shell's current folder,
 browses the remote file system to download files and folders, opens a local
 shell tab, and exports or imports an encrypted backup of the server list.
 .
 The interface is in Chinese. Nothing leaves the machine except the SSH
 connections the user opens.
EOF

(
  cd "$WORK"
  dpkg-shlibdeps -Tdebian/substvars "$PKG/usr/bin/$PKG"
  dpkg-gencontrol -p"$PKG" -cdebian/control -ldebian/changelog -Tdebian/substvars -P"$PKG"
  cd "$STAGE"
  find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums
)
chmod 0644 "$STAGE/DEBIAN/control" "$STAGE/DEBIAN/md5sums"

mkdir -p "$OUT"
DEB=$OUT/${PKG}_${VERSION}_${ARCH}.deb
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "$DEB"
