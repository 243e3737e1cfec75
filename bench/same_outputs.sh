#!/bin/bash
# same_outputs.sh OLD_BIN_DIR NEW_BIN_DIR [REAL_TAPES_DIR]: runs the programs
# of two builds on the same tape images, of every format, and compares what
# they leave: standard output, standard error (the dates of a run masked),
# the exit status, and every file written (disc files, output images, bags).
# Prints one line per run that differs, and the count of runs alike; exits 1
# when any differs.
#
# The images are made with NEW_BIN_DIR/../tests/mktape, and in the formats
# that are converted (AWS, HET) with OLD_BIN_DIR's reelcopy, once, so that
# both builds read the same bytes; compressed ones with gzip, bzip2, xz and
# zstd.  The real tapes (REAL_TAPES_DIR, where given) are read as they are.
# Each build runs in a scratch directory of its own, under the same names.
set -u
old=$(cd "$1" && pwd) new=$(cd "$2" && pwd)
real=${3:-}
mktape=$new/../tests/mktape
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/img"
cd "$work/img" || exit 2

# The images: the bench's images in small, and the objects of every rule.
"$mktape" big.tap 32768x40 FM 32768x40 FM 32768x40 FM 32768x40 FM FM
"$mktape" cards.tap 80x3000 FM 80x3000 FM 80x3000 FM FM
many=""
for _ in $(seq 60); do many+="32768 FM "; done
"$mktape" many.tap $many FM
"$mktape" mib.tap 1048576x3 FM 1048576x2 FM FM
"$mktape" small.tap 2048x300 FM 2048x300 FM FM
"$mktape" odd.tap 801 FM 9 13 4097 FM 1 FM FM
"$mktape" bad.tap 800 BAD 500 BAD:300 FM 700 BADWORD 90 FM FM
"$mktape" gaps.tap 800 GAP HALF 500 PRIV PREC:10 FM 300 FM FM EOM 900
"$mktape" hidden.tap 800 FM FM 500 FM FM
"$mktape" nomark.tap 800 FM 500 700
"$mktape" damage.tap 800 FM 500 MISMATCH:300 FM FM
"$mktape" trunc.tap 800 FM 500 TRUNC:300
"$mktape" long.tap 70000 FM 65535 FM FM
: >blank.tap
# E11: an odd-length record without its pad byte.
"$mktape" e11.e11 RAW:03000000616263030000000000000004000000646566670400000000000000
# TPC: 16-bit lengths, odd ones padded; a mark; 0xFFFF ends the medium.
"$mktape" t.tpc RAW:0300616263000400646566670000020068690000ffff
# P7B: bit 7 begins a record; 0x8F alone is a mark.
"$mktape" t.p7b RAW:c1424344c54647488fd15253548f8f
# AWS and HET of the same tapes, written by the old build.
for t in big odd long cards; do
  : >"$t.aws" && "$old/reelcopy" -b 1048576 "$t.tap" "$t.aws" >/dev/null 2>&1
  : >"$t.het" && "$old/reelcopy" -b 1048576 "$t.tap" "$t.het" >/dev/null 2>&1
  : >"$t.bz.het" && "$old/reelcopy" -b 1048576 --format het:bzip2:9 "$t.tap" "$t.bz.het" >/dev/null 2>&1
done
: >chunks.aws && "$old/reelcopy" --format aws:1000 odd.tap chunks.aws >/dev/null 2>&1
for t in big bad gaps damage; do
  gzip -c "$t.tap" >"$t.tap.gz"
  bzip2 -c "$t.tap" >"$t.tap.bz2"
  xz -c "$t.tap" >"$t.tap.xz"
  zstd -q -c "$t.tap" >"$t.tap.zst"
done
gzip -c big.het >big.het.gz
zstd -q -c big.bz.het >big.het.zst
head -c 3000 big.tap.gz >cut.tap.gz
if [ -n "$real" ]; then
  for f in "$real"/*.tap; do cp "$f" "real_$(basename "$f")"; done
fi
images=$(ls)
sha256sum $images >"$work/images.sum"

# Dates and times of a run, and the builds' directories (a bag's log and
# its journal name its program), as they differ from run to run.
mask() {
  sed -E -e "s|$old/|BIN/|g" -e "s|$new/|BIN/|g" -e 's/[A-Z][a-z]{2} [A-Z][a-z]{2} +[0-9]+ [0-9:]{8} [0-9]{4}/DATE/g' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9:.]+(Z|[+-][0-9:]+)?)?/DATE/g' \
    -e 's/(elapsed|seconds|took)[^,;]*/\1 TIME/g' -e 's/"start":[0-9]+/"start":TIME/g' "$@"
}

same=0 differ=0
# run NAME COMMAND...: the command in a fresh directory per build, with the
# images at hand; {bin} is the build's directory.
run() {
  local name=$1
  shift
  for side in old new; do
    local bin=${!side} d=$work/$side
    rm -rf "$d" && mkdir "$d" && cp -al "$work/img/." "$d/"  # linked: no run writes its inputs (checked at the end)
    local cmd=("${@//\{bin\}/$bin}")
    (cd "$d" && "${cmd[@]}" >"$work/$side.out" 2>"$work/$side.err" </dev/null; echo "status $?" >>"$work/$side.out")
    mask -i "$work/$side.out" "$work/$side.err"
    # The files left, but for the images given.
    (cd "$d" && find . -type f -newer "$work/img" ! -name '*.out' -print0 | sort -z | xargs -0 -r sha256sum |
      while read -r sum path; do
        case $path in
          # A bag's tag files tell the dates, and the digests of those.
          *bag-info.txt | *capture.log | *capture.journal) echo "$(mask "$path" | sha256sum | cut -c1-64) $path" ;;
          *tagmanifest-*) echo "$(grep -v 'bag-info.txt\|capture.log' "$path" | sha256sum | cut -c1-64) $path" ;;
          *) echo "$sum $path" ;;
        esac
      done) >"$work/$side.files"
  done
  if cmp -s "$work/old.out" "$work/new.out" && cmp -s "$work/old.err" "$work/new.err" &&
    cmp -s "$work/old.files" "$work/new.files"; then
    same=$((same + 1))
  else
    differ=$((differ + 1))
    echo "differs: $name"
    diff "$work/old.out" "$work/new.out" | head -5
    diff "$work/old.err" "$work/new.err" | head -5
    diff "$work/old.files" "$work/new.files" | head -5
  fi
}

for i in $images; do
  run "reeldump $i" {bin}/reeldump "$i"
  run "reelcopy scan $i" {bin}/reelcopy "$i"
  run "reelcopy -E scan $i" {bin}/reelcopy -E "$i"
  for out in tap aws het; do
    run "reelcopy $i to .$out" sh -c ": >out.$out && {bin}/reelcopy \"$i\" out.$out"
  done
  run "reelcopy -V $i" sh -c ": >out.tap && {bin}/reelcopy -V \"$i\" out.tap"
  run "reelcopy -a $i" sh -c "cp nomark.tap app.tap && {bin}/reelcopy -a \"$i\" app.tap"
  run "reelmap $i" {bin}/reelmap "$i"
  run "reelmap --json $i" {bin}/reelmap --json "$i"
  run "reelmap -c $i" {bin}/reelmap -c "$i"
  run "reelbag $i" {bin}/reelbag "$i" bag
  run "reelcmp $i" {bin}/reelcmp "$i" big.tap
  run "reelcmp -l $i itself" {bin}/reelcmp -l "$i" "$i"
  run "reelrescue $i" {bin}/reelrescue -o rescued.tap "$i" bad.tap
  run "reelcat --list $i" {bin}/reelcat --list "$i"
  run "reelcat $i 2" {bin}/reelcat "$i" 2
  run "reelcat --raw --with-bad $i 1" {bin}/reelcat --raw --with-bad "$i" 1
  run "pipe reelmap $i" sh -c "cat \"$i\" | {bin}/reelmap -"
  run "pipe reeldump $i" sh -c "cat \"$i\" | {bin}/reeldump /dev/stdin"
done
# Blocks of up to 1 MiB read whole.
for i in mib.tap long.tap long.aws long.het big.tap.gz; do
  run "reeldump -b 1M $i" {bin}/reeldump -b 1048576 "$i"
  run "reelcopy -b 1M $i to .aws" sh -c ": >out.aws && {bin}/reelcopy -b 1048576 \"$i\" out.aws"
  run "reelcopy -b 1M -V $i" sh -c ": >out.tap && {bin}/reelcopy -b 1048576 -V \"$i\" out.tap"
  run "reelmap -b 1M -c $i" {bin}/reelmap -b 1048576 -c "$i"
  run "reelbag -b 1M $i" {bin}/reelbag -b 1048576 "$i" bag
done
for f in simh aws het het:bzip2:9:4096 aws:100:strict tpc p7b e11 nosuch; do
  run "reelcopy --format $f" sh -c ": >f.out && {bin}/reelcopy --format $f odd.tap f.out"
  run "reelmap --format $f" {bin}/reelmap --format "$f" t.p7b t.tpc odd.tap
  run "reelcat --format $f" {bin}/reelcat --format "$f" t.p7b 1
done
for p in reeldump reelcopy reelmap reelcat; do
  run "$p --help" {bin}/$p --help
done
run "reelcopy to a .gz name" sh -c ": >o.tap.gz && {bin}/reelcopy odd.tap o.tap.gz"
run "reelcopy to a .tpc name" sh -c ": >o.tpc && {bin}/reelcopy odd.tap o.tpc"
run "reelcopy 70000 to aws:strict" sh -c ": >o.aws && {bin}/reelcopy --format aws:strict long.tap o.aws"

# The images, linked into every run, are as they were made.
if ! (cd "$work/img" && sha256sum --quiet -c "$work/images.sum"); then
  echo "same_outputs: a run changed the images it was given"
  differ=$((differ + 1))
fi
echo "same_outputs: $same runs alike, $differ differ"
[ "$differ" -eq 0 ]
