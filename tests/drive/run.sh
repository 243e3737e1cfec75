#!/bin/bash
# Run the tape tools on the real Linux st driver.
#
#   tests/drive/run.sh [REELDUMP REELCOPY [REELMAP [REELRESCUE]]]
#
# Boots Debian's own kernel under QEMU (TCG, no network device) with two
# virtual tape drives: tgt's tape emulation on the guest's loopback iSCSI,
# seen by the guest as /dev/nst0 and /dev/nst1 through the st driver.
# Every case of cases.sh runs in that one boot, on the drives and on SIMH
# images in the guest's tmpfs, and the results are compared.
#
# REELDUMP, REELCOPY, REELMAP, REELRESCUE (arguments or environment), REELBAG,
# REELCMP, REELCAT, DRIVEFACTS (environment): statically linked builds of the
# tools and of tests/drive/drivefacts. Without them a static build is made with
# CMake (REELTOOLS_STATIC=ON) inside the cache. The host's sg_logs (sg3-utils),
# when it is there, goes into the guest with its library.
# DRIVE_CACHE: cache of packages and builds (default build/drive-cache).
# DRIVE_TIMEOUT: limit of the guest run in seconds (default 600).
# DRIVE_GUEST: a guest script to run instead of cases.sh, and DRIVE_EXTRA:
# more (static) programs for the guest's PATH, both for probing by hand.
# DRIVE_REAL_TAPES: the directory of images decoded from real tapes (default
# ../shared/fixtures/real-tapes beside the checkout); its tss_4secs.tap goes
# into the guest when it is there, else the case that needs it is skipped.
#
# Ends with the line "N passed, N failed"; exit status 0 only when all passed.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
C=${DRIVE_CACHE:-$ROOT/build/drive-cache}
TIMEOUT=${DRIVE_TIMEOUT:-600}
GUEST=${DRIVE_GUEST:-$HERE/cases.sh}
REELDUMP=${1:-${REELDUMP:-}}
REELCOPY=${2:-${REELCOPY:-}}
REELMAP=${3:-${REELMAP:-}}
REELRESCUE=${4:-${REELRESCUE:-}}
REELBAG=${REELBAG:-}
REELCMP=${REELCMP:-}
REELCAT=${REELCAT:-}
DRIVEFACTS=${DRIVEFACTS:-}
REAL=${DRIVE_REAL_TAPES:-$ROOT/../shared/fixtures/real-tapes}
mkdir -p "$C"; C=$(cd "$C" && pwd)
T0=$(date +%s)

say() { echo "drive: $*"; }
fail_run() { echo "drive: $*"; echo "0 passed, 1 failed"; exit 1; }

# --- host tools ------------------------------------------------------------
if ! command -v qemu-system-x86_64 >/dev/null; then
  say "installing qemu-system-x86"
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      qemu-system-x86; } >"$C/apt-install.log" 2>&1 || fail_run "cannot install qemu (see $C/apt-install.log)"
fi

# --- Debian packages for the guest, unpacked once ----------------------------
KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
if [ -z "$KPKG" ]; then
  apt-get update >/dev/null 2>&1 || true
  KPKG=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
fi
[ -n "$KPKG" ] || fail_run "no kernel package found"
KV=${KPKG#linux-image-}
PKGS="$KPKG busybox-static tgt open-iscsi libaio1 libibverbs1 librdmacm1 libisns0 libopeniscsiusr
      libkmod2 libnl-3-200 libnl-route-3-200"
STAGE=$C/stage-$KV
if [ ! -e "$STAGE/.done" ]; then
  say "downloading $KPKG, busybox, tgt, open-iscsi"
  rm -rf "$STAGE" "$C/debs"; mkdir -p "$C/debs"
  (cd "$C/debs" && apt-get download $PKGS) >"$C/download.log" 2>&1 ||
    fail_run "apt-get download failed (see $C/download.log)"
  for d in "$C"/debs/*.deb; do dpkg-deb -x "$d" "$STAGE"; done
  touch "$STAGE/.done"
fi

# --- tgtd from Debian's source with our fix to its tape emulation ------------
PATCH=$HERE/tgt-ssc.patch
PSUM=$(sha256sum "$PATCH" | cut -c1-12)
TGTD=$C/tgt-$PSUM/usr/tgtd
if [ ! -x "$TGTD" ]; then
  say "building tgtd"
  A=$C/apt; mkdir -p "$A/lists/partial" "$A/parts" "$A/cache" "$A/src"
  # The source archives of the machine's own package sources.
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ -e "$f" ]; then sed -E 's/^Types:.*\bdeb\b.*/Types: deb-src/' "$f"; echo; fi
  done >"$A/parts/src.sources"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ -e "$f" ]; then sed -nE 's/^deb[[:space:]]+/deb-src /p' "$f"; fi
  done >"$A/parts/src.list"
  O="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$A/parts -o Dir::State::Lists=$A/lists
     -o Dir::Cache=$A/cache"
  # the source of the tgt that is installed in the guest
  TFULL=$(dpkg-deb -f "$C"/debs/tgt_*.deb Version); TV=${TFULL#*:}
  if ! ls "$A/src"/tgt_"$TV".dsc >/dev/null 2>&1; then
    { apt-get $O update && (cd "$A/src" && apt-get $O source --download-only "tgt=$TFULL"); } \
      >"$C/tgt-source.log" 2>&1 || fail_run "cannot fetch tgt's source (see $C/tgt-source.log)"
  fi
  S=$C/tgt-$PSUM; rm -rf "$S"; mkdir -p "$S"
  tar xzf "$A/src"/tgt_"${TV%-*}".orig.tar.gz -C "$S" --strip-components=1
  tar xJf "$A/src"/tgt_"$TV".debian.tar.xz -C "$S"
  (cd "$S" && for p in $(cat debian/patches/series); do patch -sp1 <debian/patches/"$p"; done &&
    patch -sp1 <"$PATCH" && make -C usr -j"$(nproc)" tgtd) >"$C/tgt-build.log" 2>&1 ||
    fail_run "tgtd build failed (see $C/tgt-build.log)"
fi

# --- static programs for the guest -------------------------------------------
is_static() { [ -x "$1" ] && ! readelf -d "$1" 2>/dev/null | grep -q NEEDED; }
if [ -z "$REELDUMP" ] || [ -z "$REELCOPY" ] || [ -z "$REELMAP" ] || [ -z "$REELRESCUE" ] || [ -z "$REELBAG" ] ||
  [ -z "$REELCMP" ] || [ -z "$REELCAT" ] || [ -z "$DRIVEFACTS" ]; then
  B=$C/static-build
  say "building static reeldump, reelcopy, reelmap, reelrescue, reelbag, reelcmp and reelcat"
  { cmake -S "$ROOT" -B "$B" -DREELTOOLS_STATIC=ON -DREELTOOLS_TESTS=OFF -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$B" -j"$(nproc)" --target reeldump reelcopy reelmap reelrescue reelbag reelcmp reelcat drivefacts; } \
    >"$C/tools-build.log" 2>&1 ||
    fail_run "static build of the tools failed (see $C/tools-build.log)"
  REELDUMP=$(find "$B" -type f -name reeldump -perm -u+x | head -1)
  REELCOPY=$(find "$B" -type f -name reelcopy -perm -u+x | head -1)
  REELMAP=$(find "$B" -type f -name reelmap -perm -u+x | head -1)
  REELRESCUE=$(find "$B" -type f -name reelrescue -perm -u+x | head -1)
  REELBAG=$(find "$B" -type f -name reelbag -perm -u+x | head -1)
  REELCMP=$(find "$B" -type f -name reelcmp -perm -u+x | head -1)
  REELCAT=$(find "$B" -type f -name reelcat -perm -u+x | head -1)
  DRIVEFACTS=$(find "$B" -type f -name drivefacts -perm -u+x | head -1)
fi
for b in "$REELDUMP" "$REELCOPY" "$REELMAP" "$REELRESCUE" "$REELBAG" "$REELCMP" "$REELCAT" "$DRIVEFACTS"; do
  is_static "$b" || fail_run "not a statically linked program: ${b:-(none)}"
done
TAPEIO=$C/tapeio
if [ ! -x "$TAPEIO" ] || [ "$HERE/tapeio.cpp" -nt "$TAPEIO" ]; then
  g++ -std=c++20 -static -O2 -o "$TAPEIO" "$HERE/tapeio.cpp" || fail_run "cannot build tapeio"
fi

# --- initramfs: the system part, cached ----------------------------------------
BASE=$C/base-$KV-$PSUM.cpio.gz
if [ ! -e "$BASE" ]; then
  say "making the initramfs"
  R=$C/root; rm -rf "$R"
  mkdir -p "$R"/{bin,sbin,usr/sbin,lib64,lib/x86_64-linux-gnu,etc/iscsi,proc,sys,dev,tmp,run,var/lib/iscsi,var/run,mod}
  cp "$STAGE/bin/busybox" "$R/bin/"
  for m in crypto/crc32c_generic drivers/scsi/scsi_common drivers/scsi/scsi_mod drivers/scsi/st \
           drivers/scsi/sg drivers/scsi/scsi_transport_iscsi drivers/scsi/libiscsi \
           drivers/scsi/libiscsi_tcp drivers/scsi/iscsi_tcp; do
    cp "$STAGE/lib/modules/$KV/kernel/$m.ko" "$R/mod/"; echo "${m##*/}" >>"$R/mod/order"
  done
  export LD_LIBRARY_PATH=$STAGE/usr/lib/x86_64-linux-gnu:$STAGE/lib/x86_64-linux-gnu
  for b in "$STAGE/usr/sbin/tgtadm" "$STAGE/usr/sbin/tgtimg" "$STAGE/sbin/iscsid" "$STAGE/sbin/iscsiadm" "$TGTD"; do
    case $b in */tgtd) cp "$b" "$R/usr/sbin/" ;; "$STAGE"/*) cp "$b" "$R/${b#"$STAGE"/}" ;; esac
    ! ldd "$b" | grep 'not found' || fail_run "missing libraries for $b"
    ldd "$b" | awk '/=> \//{print $3} /^[ \t]*\/lib64\//{print $1}' | while read -r l; do
      case $l in /lib64/*) cp -L "$l" "$R/lib64/" ;; *) cp -Ln "$l" "$R/lib/x86_64-linux-gnu/" ;; esac
    done
  done
  unset LD_LIBRARY_PATH
  cp "$STAGE/etc/iscsi/iscsid.conf" "$R/etc/iscsi/"
  echo 'root:x:0:0::/:/bin/sh' >"$R/etc/passwd"
  echo "InitiatorName=iqn.2024-01.test:initiator" >"$R/etc/iscsi/initiatorname.iscsi"
  cat >"$R/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin; export PATH=/bin:/sbin:/usr/sbin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs run /run
mkdir -p /run/lock/iscsi /var/run/tgtd
for m in $(cat /mod/order); do insmod /mod/$m.ko || echo "insmod $m failed"; done
ip link set lo up; tgtd
for i in $(seq 50); do tgtadm --lld iscsi --mode target --op show >/dev/null 2>&1 && break; sleep 0.1; done
tgtadm --lld iscsi --mode target --op new --tid 1 -T iqn.2024-01.test:tape
for n in 1 2; do
  tgtimg --op new --device-type tape --barcode T$n --size 64 --type data --file /tmp/tape$n.img >/dev/null
  tgtadm --lld iscsi --mode logicalunit --op new --tid 1 --lun $n --device-type tape --bstype ssc -b /tmp/tape$n.img
done
tgtadm --lld iscsi --mode target --op bind --tid 1 -I ALL; iscsid
for i in $(seq 50); do iscsiadm -m discovery -t st -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
iscsiadm -m node -p 127.0.0.1 --login >/dev/null
for i in $(seq 100); do [ -c /dev/nst1 ] && break; sleep 0.1; done
echo "guest: drives ready at $(cut -d' ' -f1 /proc/uptime) s"
cd /payload && PATH=/payload:$PATH sh ./guest.sh; echo "GUEST-RC=$?"
poweroff -f
EOF
  chmod +x "$R/init"
  (cd "$R" && find . | "$STAGE/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$BASE.tmp"
  mv "$BASE.tmp" "$BASE"; rm -rf "$R"
fi

# --- the payload: a second archive appended to the cached one ------------------
P=$C/payload-root; rm -rf "$P"; mkdir -p "$P/payload"
cp "$REELDUMP" "$P/payload/reeldump"; cp "$REELCOPY" "$P/payload/reelcopy"; cp "$REELMAP" "$P/payload/reelmap"
cp "$REELRESCUE" "$P/payload/reelrescue"
cp "$REELBAG" "$P/payload/reelbag"; cp "$REELCMP" "$P/payload/reelcmp"; cp "$REELCAT" "$P/payload/reelcat"
cp "$TAPEIO" "$P/payload/tapeio"; cp "$GUEST" "$P/payload/guest.sh"
cp "$DRIVEFACTS" "$P/payload/drivefacts"; cp "$HERE/facts.sh" "$P/payload/facts.sh"
if command -v sg_logs >/dev/null; then
  mkdir -p "$P/lib/x86_64-linux-gnu"; cp "$(command -v sg_logs)" "$P/payload/"
  ldd "$(command -v sg_logs)" | awk '/libsgutils/{print $3}' | xargs -r cp -L -t "$P/lib/x86_64-linux-gnu/"
fi
[ -z "${DRIVE_EXTRA:-}" ] || cp ${DRIVE_EXTRA} "$P/payload/"
[ ! -f "$REAL/tss_4secs.tap" ] || cp "$REAL/tss_4secs.tap" "$P/payload/"
(cd "$P" && find . | "$STAGE/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$C/payload.cpio.gz"
cat "$BASE" "$C/payload.cpio.gz" >"$C/initrd.gz"
say "prepared in $(($(date +%s) - T0)) s; booting"

# --- one boot -------------------------------------------------------------------
# The guest's lines stream as they come: sed -u passes each on at once, where
# tr would hold them in its buffer until the guest ends.
T1=$(date +%s)
set +e
timeout "$TIMEOUT" qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -nic none -display none -no-reboot \
  -kernel "$STAGE/boot/vmlinuz-$KV" -initrd "$C/initrd.gz" -serial stdio \
  -append "console=ttyS0 quiet panic=-1" </dev/null | sed -u 's/\r//g' | tee "$C/console.log"
qrc=${PIPESTATUS[0]}
set -e
say "guest ran $(($(date +%s) - T1)) s (qemu status $qrc)"
[ "$qrc" = 124 ] && fail_run "guest timed out after $TIMEOUT s"
res=$(sed -n 's/^RESULT \([0-9]*\) \([0-9]*\)$/\1 \2/p' "$C/console.log" | tail -1)
grc=$(sed -n 's/^GUEST-RC=//p' "$C/console.log" | tail -1)
[ -n "$res" ] || fail_run "the guest reported no result (console in $C/console.log)"
skipped=$(sed -n 's/^SKIPPED \([0-9]*\)$/\1/p' "$C/console.log" | tail -1)
[ "${skipped:-0}" = 0 ] || say "$skipped skipped"
set -- $res
echo "$1 passed, $2 failed"
[ "$2" = 0 ] && [ "$1" -gt 0 ] && [ "$grc" = 0 ]
