#!/bin/bash
# The README's quick start on a fresh machine: its first command, run as
# root in a minimal Debian root (debootstrap's minbase, of this machine's
# release) that lacks every package the build needs, must install them,
# build every program and dump the sample tape.
#
# QUICKSTART_CACHE: what is downloaded, kept between runs (default
# build/quickstart-cache): the base system as a debootstrap tarball and the
# packages that apt-get fetches in the root.  The checkout goes into the
# root as a clean clone holds it: the files git knows, and new ones not
# ignored.
#
# Ends with the line "N passed, N failed"; exit status 0 only when it passed.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
C=${QUICKSTART_CACHE:-$ROOT/build/quickstart-cache}
mkdir -p "$C"; C=$(cd "$C" && pwd)

say() { echo "quickstart: $*"; }
fail_run() { echo "quickstart: $*"; echo "0 passed, 1 failed"; exit 1; }

[ "$(id -u)" = 0 ] || fail_run "needs root (debootstrap, chroot and mount)"
. "$ROOT/tests/packages.sh"
install_missing quickstart debootstrap

SUITE=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The first Debian archive of the machine's own package sources.
MIRROR=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -v security | head -n 1 || true)
[ -n "$MIRROR" ] || MIRROR=$(sed -nE 's/^deb[[:space:]]+([^[:space:]]+).*/\1/p' /etc/apt/sources.list 2>/dev/null |
  grep -v security | head -n 1 || true)
MIRROR=${MIRROR:-http://deb.debian.org/debian}

BASE=$C/base-$SUITE.tgz
if [ ! -s "$BASE" ]; then
  say "downloading a minimal Debian $SUITE from $MIRROR"
  rm -rf "$C/make-base"
  debootstrap --variant=minbase --make-tarball="$BASE.part" "$SUITE" "$C/make-base" "$MIRROR" \
    >"$C/debootstrap.log" 2>&1 || fail_run "debootstrap failed (see $C/debootstrap.log)"
  mv "$BASE.part" "$BASE"
  rm -rf "$C/make-base"
fi

R=$(mktemp -d "${TMPDIR:-/tmp}/reeltools-quickstart-XXXXXX")
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$R"
}
trap cleanup EXIT

say "unpacking the root"
debootstrap --variant=minbase --unpack-tarball="$BASE" "$SUITE" "$R" "$MIRROR" >"$C/unpack.log" 2>&1 ||
  fail_run "debootstrap could not unpack the base (see $C/unpack.log)"
for pkg in cmake g++ libssl-dev nlohmann-json3-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev; do
  if chroot "$R" dpkg -s "$pkg" >/dev/null 2>&1; then fail_run "the fresh root already holds $pkg"; fi
done
mkdir -p "$C/archives/partial"
mount --bind "$C/archives" "$R/var/cache/apt/archives" && mounted=("$R/var/cache/apt/archives" "${mounted[@]}")
mount -t proc proc "$R/proc" && mounted=("$R/proc" "${mounted[@]}")
cp -L /etc/resolv.conf "$R/etc/resolv.conf" 2>/dev/null || true
# Kept for the next run: apt-get leaves what it fetched in the archives.
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$R/etc/apt/apt.conf.d/90keep"

mkdir -p "$R/src"
(cd "$ROOT" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -C "$R/src" -xf -

CMD=$(awk '/^## Quick start/ {q = 1; next} q && /^    / {sub(/^    /, ""); print; exit}' "$ROOT/README.md")
[ -n "$CMD" ] || fail_run "no command in the README's quick start"
say "running the quick start: $CMD"
set +e
chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root /bin/bash -c "cd /src && $CMD" \
  >"$C/quickstart.log" 2>&1
rc=$?
set -e
tail -n 20 "$C/quickstart.log"
[ "$rc" = 0 ] || fail_run "the quick start failed with status $rc (log: $C/quickstart.log)"
for prog in bin/reeldump bin/reelcopy bin/reelmap bin/reelbag bin/reelcat bin/reelcmp bin/reelrescue bin/bandclimb \
  libexec/reeltools/test; do
  [ -x "$R/src/build/$prog" ] || fail_run "the quick start did not build $prog"
done
grep -q '^reeldump: complete$' "$C/quickstart.log" || fail_run "the sample was not dumped to its end"
[ -s "$R/src/scratch/file_0" ] || fail_run "the sample's first file is not in scratch/file_0"
say "every program built and the sample dumped"
echo "1 passed, 0 failed"
