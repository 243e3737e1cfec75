# The drive cases, run by busybox sh inside the guest with reeldump,
# reelcopy, reelmap and tapeio on PATH and two drives, /dev/nst0 and /dev/nst1.
#
# Every tool run is made twice: on the drives (rewound first, as a freshly
# loaded tape) and on SIMH images holding the same tapes. The tape layer
# makes both behave alike, so the runs must agree: the printed lines (apart
# from the start line with its date), the exit status, the disc files byte
# for byte, and the tapes written, read back to the end of their data.
# Some checks compare with the layout a tape must have as well.
#
# Standard output (with the exit status) and standard error are kept apart,
# in TAG.out and TAG.err.
#
# Prints "ok N name" or "FAIL N name" with the differences for every check,
# and at the end "RESULT passed failed".

D0=/dev/nst0
D1=/dev/nst1
W=/tmp/w
TLIM=60
npass=0
nfail=0
num=0
rm -rf $W
mkdir -p $W/drive $W/image

# Result of one check: "$1" is its name; the failure text, if any, is in $W/why.
verdict() {
  num=$((num + 1))
  if [ -s $W/why ]; then
    nfail=$((nfail + 1))
    echo "FAIL $num $1"
    sed 's/^/    /' $W/why
  else
    npass=$((npass + 1))
    echo "ok $num $1"
  fi
  : > $W/why
}
: > $W/why
why() { echo "$*" >> $W/why; }

mkimg() { # mkimg NAME DESC... : $W/NAME.tap
  tapeio mk $W/$1.tap $(shift; echo "$@")
}

# listing SIDE FILE [ARGS...]: reelmap -c ARGS on the input tape of that side, into FILE,
# in the form both sides can give: runs written out block by block, and
# without what only an image tells (the bytes recorded for a bad block, the
# size of a long block, an end-of-medium marker, which a drive records as
# the end of the data)
listing() {
  case $1 in drive) t=$D0 ;; image) t=$W/image/in.tap ;; esac
  f=$2
  shift 2
  { timeout $TLIM reelmap -c "$@" $t 2> $W/map.err; echo "exit status $?"; } |
    sed -E -e 's/(BAD|LONG):[0-9]+/\1/g' -e 's/a block of [0-9]+ bytes, longer/a block longer/' \
      -e 's/an end-of-medium marker/the end of the data/' |
    awk '{ o = ""; for (i = 1; i <= NF; i++) { t = $i; n = 1
             if (t ~ /^([0-9]+|BAD|LONG)x[0-9]+$/) { n = t; sub(/.*x/, "", n); sub(/x[0-9]+$/, "", t) }
             for (k = 0; k < n + 0; k++) o = o " " t }
           print o }' > $f
  grep -q '^ total: ' $f || why "$side: reelmap listed nothing: $(cat $W/map.err)"
}

# maps NAME [ARGS...]: reelmap ARGS on the drive, from its load point, and on
# the image give the same listing and exit status; KEEP=1 leaves the drive
# where reelmap left it, else it is rewound
maps() {
  n=$1
  shift
  mt -f $D0 rewind
  side=drive listing drive $W/map.d "$@"; side=image listing image $W/map.i "$@"
  [ "${KEEP:-0}" = 1 ] || mt -f $D0 rewind
  diff -u $W/map.i $W/map.d > $W/diff || { why "reelmap differs (--- image, +++ drive):"; cat $W/diff >> $W/why; }
  a="$*"
  verdict "$n on the drive; reelmap${a:+ $a} on drive and image agree"
}

# load IMAGE: the tape in both places: $D0 and $W/image/in.tap, listed on both
# load1 IMAGE: the same for the output tape, $D1 and $W/image/out.tap
put_drive() {
  mt -f $2 rewind && tapeio put $1 $2 && mt -f $2 rewind || why "cannot record $1 on $2"
}
load() { put_drive $W/$1.tap $D0; cp $W/$1.tap $W/image/in.tap; maps $1; }
load1() { put_drive $W/$1.tap $D1; cp $W/$1.tap $W/image/out.tap; }
blank1() { : > $W/image/out.tap; }   # the drive's old data is cut by the first write

# run SIDE TAG TOOL ARGS...: the tool in $W/SIDE/TAG/ (its working directory);
# IN and OUT in the arguments name the input and output tape of that side.
# On the drive side both drives are rewound first unless KEEP=1.
run() {
  side=$1 tag=$2
  shift 2
  dir=$W/$side/$tag
  rm -rf $dir; mkdir -p $dir
  args=
  for a in "$@"; do
    case $side:$a in
      drive:IN) a=$D0 ;;  drive:OUT) a=$D1 ;;
      image:IN) a=$W/image/in.tap ;;  image:OUT) a=$W/image/out.tap ;;
    esac
    args="$args $a"
  done
  if [ $side = drive ] && [ "${KEEP:-0}" = 0 ]; then
    mt -f $D0 rewind; mt -f $D1 rewind
  fi
  (cd $dir && timeout $TLIM $args > $W/$side/$tag.raw 2> $W/$side/$tag.rawerr; echo "exit status $?" >> $W/$side/$tag.raw)
  # the start line carries the date; the tapes are named by their role
  sed -E -e '/^reel(dump|copy): version 2\.0 started /d' \
    -e "s#$D0|$W/image/in\.tap#IN#g" -e "s#$D1|$W/image/out\.tap#OUT#g" -e "s#$W/$side/##g" \
    $W/$side/$tag.raw > $W/$side/$tag.out
  sed -E -e "s#$D0|$W/image/in\.tap#IN#g" -e "s#$D1|$W/image/out\.tap#OUT#g" -e "s#$W/$side/##g" \
    $W/$side/$tag.rawerr > $W/$side/$tag.err
}

# both TAG TOOL ARGS...: the same run on both sides
both() { run drive "$@"; run image "$@"; }

# same TAG: both sides printed the same and left the same disc files.  The
# hint for a block larger than the read size differs: an image tells the
# block's size, a drive only that it is larger (errsays).
same() {
  diff -u $W/image/$1.out $W/drive/$1.out > $W/diff || {
    why "printed lines differ (--- image, +++ drive):"; cat $W/diff >> $W/why; }
  grep -v 'is larger than the read size' $W/image/$1.err > $W/err.i
  grep -v 'is larger than the read size' $W/drive/$1.err > $W/err.d
  diff -u $W/err.i $W/err.d > $W/diff || {
    why "standard error differs (--- image, +++ drive):"; cat $W/diff >> $W/why; }
  (cd $W/image/$1 && ls) > $W/ls.i; (cd $W/drive/$1 && ls) > $W/ls.d
  diff $W/ls.i $W/ls.d > /dev/null ||
    why "disc files differ: image: $(tr '\n' ' ' < $W/ls.i)drive: $(tr '\n' ' ' < $W/ls.d)"
  for f in $(cat $W/ls.i); do
    [ -f $W/drive/$1/$f ] && ! cmp $W/image/$1/$f $W/drive/$1/$f > $W/diff 2>&1 &&
      why "disc file $f differs: $(cat $W/diff)"
  done
}

# status TAG N: both sides ended with exit status N
status() {
  for s in drive image; do
    grep -qx "exit status $2" $W/$s/$1.out || why "$s: $(tail -1 $W/$s/$1.out), expected exit status $2"
  done
}

# says TAG TEXT / lacks TAG TEXT: both sides printed a line holding TEXT / none
says() {
  for s in drive image; do grep -qF "$2" $W/$s/$1.out || why "$s: no line with \"$2\""; done
}
lacks() {
  for s in drive image; do ! grep -qF "$2" $W/$s/$1.out || why "$s: a line with \"$2\""; done
}
# errsays SIDE TAG TEXT: that side's standard error is the one line TEXT
errsays() {
  [ "$(cat $W/$1/$2.err)" = "$3" ] || why "$1: standard error \"$(cat $W/$1/$2.err)\", expected \"$3\""
}

# tapes TAG [LAYOUT]: the output tapes of both sides hold the same, read from
# the load point to the end of the data; with LAYOUT, that layout
tapes() {
  mt -f $D1 rewind
  tapeio get $D1 $W/drive/$1.tap > $W/drive/$1.lay 2> $W/err || why "drive: $(cat $W/err)"
  tapeio get $W/image/out.tap $W/image/$1.tap > $W/image/$1.lay 2> $W/err || why "image: $(cat $W/err)"
  cmp $W/image/$1.tap $W/drive/$1.tap > /dev/null 2>&1 ||
    why "tapes differ: image: $(cat $W/image/$1.lay) drive: $(cat $W/drive/$1.lay)"
  if [ -n "$2" ]; then
    for s in drive image; do
      [ "$(cat $W/$s/$1.lay)" = "$2" ] || why "$s tape: $(cat $W/$s/$1.lay), expected $2"
    done
  fi
}

# rest DEV LAYOUT: what the drive holds from where it stands to the end of data
rest() {
  tapeio get $1 $W/rest.tap > $W/rest.lay 2> $W/err || why "drive: $(cat $W/err)"
  [ "$(cat $W/rest.lay)" = "$2" ] || why "$1 from where it stands: $(cat $W/rest.lay), expected $2"
}

# lay IMAGE: the layout of an image
lay() { tapeio get $1 /dev/null; }

# check TAG STATUS TOOL ARGS...: the run on both sides, compared, and both
# ended with that exit status
check() {
  c=$1 st=$2
  shift 2
  both $c "$@"; same $c; status $c $st
}

# --- the emulated drive itself: st as on a real drive ----------------------------
mkimg emu 400 FM 900 FM FM
put_drive $W/emu.tap $D0
tapeio get $D0 $W/emu2.tap > /dev/null 2>&1
cmp $W/emu.tap $W/emu2.tap > /dev/null 2>&1 || why "read back: $(lay $W/emu2.tap), expected $(lay $W/emu.tap)"
mt -f $D0 eom; p=$(tapeio pos $D0)
case $p in "file 3 block -1 "*EOD) ;; *) why "MTEOM: $p, expected file 3 at the end of data" ;; esac
mt -f $D0 bsf 1; p=$(tapeio pos $D0)
case $p in "file 2 block -1 "*) ;; *) why "MTBSF 1 from the end: $p, expected file 2" ;; esac
mt -f $D0 rewind; mt -f $D0 fsf 1; mt -f $D0 bsf 2 2> /dev/null && why "MTBSF 2 from file 1 succeeded"
p=$(tapeio pos $D0)
case $p in "file 0 block 0 "*BOT*) ;; *) why "MTBSF past the load point: $p, expected file 0 at BOT" ;; esac
mt -f $D0 rewind; dd if=$D0 of=$W/emu.500 bs=500 count=1 2> /dev/null
tail -c +5 $W/emu.tap | head -c 400 | cmp - $W/emu.500 > /dev/null 2>&1 || why "read(500) of a 400-byte block: other bytes"
verdict "the drive: read back, MTEOM, MTBSF, a read larger than the block"

# --- a multi-file tape ----------------------------------------------------------
mkimg multi 800x3 FM 1024 801 FM 400x2 FM 32768 7 20000 FM FM
cp $W/multi.tap $W/image/in.tap
mt -f $D0 rewind
(cd $W && timeout $TLIM reelcopy multi.tap $D0 > $W/wr.out 2>&1) || why "reelcopy multi.tap $D0: $(cat $W/wr.out)"
mt -f $D0 rewind
tapeio get $D0 $W/got.tap > $W/got.lay 2>&1
cmp $W/multi.tap $W/got.tap > /dev/null 2>&1 || why "$D0 holds $(cat $W/got.lay), expected $(lay $W/multi.tap)"
verdict "reelcopy multi.tap $D0 records the image"
maps multi

check scan 0 reelcopy IN; says scan "EOM encountered"; verdict "scan"
check scanb 0 reelcopy -b 32768 IN; verdict "scan, -b 32768"
check dump 0 reeldump IN; verdict "dump"
check dumpB 0 reeldump -B 500 IN; verdict "dump, -B 500"
check dumpbB 0 reeldump -b 32768 -B 1000 IN; verdict "dump, -b 32768 -B 1000"
check dumps 0 reeldump -s IN; verdict "dump, -s"
check dumphs 0 reeldump -h 2 -B 300 -s IN; verdict "dump, -h 2 -B 300 -s"

blank1
check copy 0 reelcopy IN OUT
tapes copy "$(lay $W/multi.tap)"; verdict "copy drive to drive"

# read the copy back into an image on both sides
: > $W/drive/back.tap; : > $W/image/back.tap
run drive back reelcopy $D1 $W/drive/back.tap
run image back reelcopy $W/image/out.tap $W/image/back.tap
same back; status back 0
cmp $W/multi.tap $W/drive/back.tap > /dev/null 2>&1 ||
  why "drive round trip: $(lay $W/drive/back.tap), expected $(lay $W/multi.tap)"
cmp $W/multi.tap $W/image/back.tap > /dev/null 2>&1 ||
  why "image round trip: $(lay $W/image/back.tap), expected $(lay $W/multi.tap)"
verdict "reelcopy $D1 back.tap gives back the image"

blank1
check copysB 0 reelcopy -s -B 512 IN OUT; tapes copysB; verdict "copy, -s -B 512"

# --- a last file without its closing mark -----------------------------------------
for img in "800x2 FM 700x2" "800x2 FM 700x2 EOM"; do
  mkimg open $img
  load open
  check open 0 reelcopy IN; verdict "scan, last file not closed ($img)"
  check opend 0 reeldump IN; verdict "dump, last file not closed ($img)"
  blank1
  check openc 0 reelcopy IN OUT; tapes openc; verdict "copy, last file not closed ($img)"
done

# --- a tape whose data ends after one mark: reelmap on both sides (load) -----------------
for img in "800 FM 700 FM" "FM"; do
  mkimg onemark $img
  load onemark
done

# --- a tape that begins with two marks ----------------------------------------------
mkimg twofm FM FM 500 FM FM
load twofm
check twofm 0 reelcopy IN; says twofm "EOM encountered"; verdict "scan, two marks first"
check twofmd 0 reeldump IN; verdict "dump, two marks first"
blank1
check twofmc 0 reelcopy IN OUT; tapes twofmc "FM FM"; verdict "copy, two marks first"

# --- limits -------------------------------------------------------------------------
mkimg five 600x2 FM 700 FM 800x3 FM 900 FM 1000x2 FM FM
load five
check f2 0 reelcopy -f 2 IN; verdict "scan, -f 2"
check n4 0 reelcopy -n 4 IN; verdict "scan, -n 4"
check df2 0 reeldump -f 2 IN; verdict "dump, -f 2"
check dn4 0 reeldump -n 4 IN; verdict "dump, -n 4"
check dn3B 0 reeldump -n 3 -B 500 IN; verdict "dump, -n 3 -B 500"
blank1
check cf2 0 reelcopy -f 2 IN OUT; tapes cf2 "600x2 FM 700 FM FM"; verdict "copy, -f 2"
blank1
check cn4 0 reelcopy -n 4 IN OUT; tapes cn4 "600x2 FM 700 FM 800 FM FM"; verdict "copy, -n 4"
blank1
check cf0 0 reelcopy -f 0 IN OUT; tapes cf0 "FM"; verdict "copy, -f 0"
blank1
check cn0 0 reelcopy -n 0 IN OUT; tapes cn0 "FM FM"; verdict "copy, -n 0"
blank1
check cfn 0 reelcopy -f 2 -n 1000 IN OUT; tapes cfn "600x2 FM 700 FM FM FM"
verdict "copy, -f 2 -n 1000: three marks"
blank1
check cfna 0 reelcopy -a -f 2 -n 1000 IN OUT
rest $D1 "FM"; verdict "copy, -a -f 2 -n 1000: left before the third mark"

# --- appending ------------------------------------------------------------------------
mkimg app 700 FM 800x2 FM FM
load app
for end in "500 FM 600x2 FM FM" "500 FM 600x2 FM"; do
  mkimg end $end
  load1 end
  check A 0 reelcopy -A IN OUT; tapes A "500 FM 600x2 FM 700 FM 800x2 FM FM"
  check As 0 reelcopy OUT; says As "File   3 completed"; lacks As "File   4 completed"
  verdict "-A onto $end, then a scan sees every file"
done

blank1
check a0 0 reelcopy -a IN OUT; rest $D1 "FM"; tapes a0 "700 FM 800x2 FM FM"
verdict "-a leaves the tape between the two closing marks"
# a second run on the same drive, not rewound, appends after the last file;
# on an image, which every open loads afresh, the run simply writes its copy
blank1
check a1 0 reelcopy -a IN OUT
mt -f $D0 rewind
KEEP=1 run drive a2 reelcopy IN OUT
blank1; run image a2 reelcopy IN OUT
same a2; status a2 0
mt -f $D1 rewind
tapeio get $D1 $W/a2.tap > $W/a2.lay
n=$(wc -c < $W/app.tap)
{ head -c $((n - 4)) $W/app.tap; cat $W/app.tap; } > $W/app2.tap
cmp $W/app2.tap $W/a2.tap > /dev/null 2>&1 || why "drive: $(cat $W/a2.lay), expected $(lay $W/app2.tap)"
verdict "-a, then a run without -A appends after the last file"

# --- a read size smaller than the blocks --------------------------------------------------
mkimg big 400x2 FM 800 300 FM FM
load big
check bd 6 reeldump -b 500 IN; says bd "reeldump: read error"
errsays image bd "reeldump: a block of 800 bytes is larger than the read size 500: -b 800 reads it"
errsays drive bd "reeldump: a block is larger than the read size 500: a larger -b reads it (at most 1048576)"
rest $D0 "800 300 FM FM"; verdict "dump, -b 500: read error at the long block, which stays; the hint once"
check bs 6 reelcopy -b 500 IN; says bs "reelcopy: read error"; verdict "scan, -b 500"
blank1
check bc 6 reelcopy -b 500 IN OUT; says bc "reelcopy: read error"
tapes bc "400x2 FM FM"; verdict "copy, -b 500"
KEEP=1 maps big -b 500; grep -q '^ exit status 3$' $W/map.d || why "drive: $(tail -1 $W/map.d), expected exit status 3"
rest $D0 "800 300 FM FM"; verdict "reelmap -b 500: the long block is listed and stays"

# --- reelmap reads from where the drive stands ----------------------------------------
load five
mt -f $D0 rewind; mt -f $D0 fsf 2
timeout $TLIM reelmap $D0 > $W/map.d 2> $W/map.err || why "reelmap from file 2: $(cat $W/map.err)"
mt -f $D0 rewind
reelmap $W/image/in.tap | sed 1,2d | grep '^file' > $W/map.i
grep '^file' $W/map.d | diff $W/map.i - > $W/diff || { why "from file 2 (--- image, +++ drive):"; cat $W/diff >> $W/why; }
verdict "reelmap on a drive at file 2 lists files 2 to 4"

# --- what the user is told when a request fails -----------------------------------------
# reelcopy onto the drive that is its input: the second open of the st
# device fails, and the system's reason follows the report line.
run drive busy reelcopy IN IN
grep -qx "reelcopy: cannot open IN" $W/drive/busy.out || why "drive: $(cat $W/drive/busy.out)"
errsays drive busy "reelcopy: IN: Device or resource busy"
verdict "reelcopy $D0 $D0: cannot open, and why"

echo "RESULT $npass $nfail"
