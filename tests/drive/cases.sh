# The drive cases, run by busybox sh inside the guest with reeldump,
# reelcopy, reelmap, reelrescue, reelbag, reelcat, reelcmp and tapeio on
# PATH and two drives, /dev/nst0 and /dev/nst1.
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
# or "skip N name" with the reason, and at the end "SKIPPED n" and "RESULT
# passed failed".

export LC_ALL=C
D0=/dev/nst0
D1=/dev/nst1
W=/tmp/w
TLIM=60
# The start line names the version of the tools under test (as a pattern).
VERSION_RE=$(reeldump --version | sed -e 's/.* //' -e 's/\./\\./g')
npass=0
nfail=0
nskip=0
num=0
rm -rf $W
mkdir -p $W/drive $W/image
# The emulated drive logs every tape command here while the file exists
# (tgt-ssc.patch); D0's commands are those on /tmp/tape1.img.
OPS=/tmp/ssc-ops.log
: > $OPS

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
  [ ! -s $W/note ] || sed 's/^/    /' $W/note
  : > $W/why; : > $W/note
}
: > $W/why; : > $W/note
why() { echo "$*" >> $W/why; }
# skip NAME REASON: a check that cannot be made here
skip() { num=$((num + 1)); nskip=$((nskip + 1)); echo "skip $num $1: $2"; : > $W/why; : > $W/note; }

mkimg() { # mkimg NAME DESC... : $W/NAME.tap
  mk_name=$1
  shift
  tapeio mk $W/$mk_name.tap "$@"
}

# mt bounded in time as the tools are: a drive that hangs fails the check
# instead of the whole boot (timeout runs the program mt, not this function).
mt() { timeout $TLIM mt "$@"; }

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
# IN and OUT in the arguments name the input and output tape of that side,
# IMG an empty image made there, copy.tap, which "same" then compares.
# On the drive side both drives are rewound first unless KEEP=1, and the
# drive's log of the run is kept in $W/drive/TAG.ops.
run() {
  side=$1 tag=$2
  shift 2
  dir=$W/$side/$tag
  rm -rf $dir; mkdir -p $dir
  # the arguments, each put back in its place once the tapes are named
  nargs=$#
  for a in "$@"; do
    case $side:$a in
      drive:IN) a=$D0 ;;  drive:OUT) a=$D1 ;;
      image:IN) a=$W/image/in.tap ;;  image:OUT) a=$W/image/out.tap ;;
      *:IMG) a=copy.tap; : > $dir/copy.tap ;;
    esac
    set -- "$@" "$a"
  done
  shift $nargs
  if [ $side = drive ] && [ "${KEEP:-0}" = 0 ]; then
    mt -f $D0 rewind; mt -f $D1 rewind
  fi
  : > $OPS
  (cd $dir && timeout $TLIM "$@" > $W/$side/$tag.raw 2> $W/$side/$tag.rawerr; echo "exit status $?" >> $W/$side/$tag.raw)
  [ $side = image ] || cp $OPS $W/drive/$tag.ops
  # the start line carries the date; the tapes are named by their role
  sed -E -e "/^reel(dump|copy): version $VERSION_RE started /d" \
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

# holds TAG LAYOUT: the images both sides of TAG copied to (IMG) hold that
holds() {
  for s in drive image; do
    [ "$(lay $W/$s/$1/copy.tap)" = "$2" ] || why "$s image: $(lay $W/$s/$1/copy.tap), expected $2"
  done
}

# The start of an awk program over the drive's log: the lines of the input
# drive, each command's name and the objects it moved from and to (cmd,
# from, to), its number (n); top and given, the furthest the engine read and
# the furthest block it was given, start where the first command stands.
input_log='
    $1 != "/tmp/tape1.img" { next }
    { cmd = $2; from = $4 + 0; to = $5 + 0; n++ }
    n == 1 { top = from; given = from }'
# After input_log, the motion every run keeps to, a "why:" line for each
# command that breaks it: no rewind, no motion back over blocks read, and a
# step back over one block read (dip) undone by the next command. The rest
# of the program moves given on.
input_motion='
    {
      if (cmd == "rewind") print "why: the input was rewound: " $0
      if (dip && to < given) print "why: a step back over a block read, not undone at once: " $0
      dip = 0
      if (to + 1 < given) print "why: moved back over blocks read: " $0
      else if (to + 1 == given) dip = 1
    }'

# ops TAG: what the drive run of TAG sent to the input drive, from the
# drive's log, noted under the verdict: the reads of the engine (those that
# start where no read has been yet), how many of them failed, and every
# command more. There must be no rewind, no motion back over a block read
# but by one object that the next command undoes, and no more than 3
# commands more for each failed read, and 2 for each look past two marks
# (a spacing over one block right after a read of a mark, and its undo).
ops() {
  awk -v tag="$1" "$input_log$input_motion"'
    cmd == "space-blocks" && $3 == "1" && prevread && prevlen == 0 && prevres != "medium" && prevres != "blank" { looks++ }
    { prevread = cmd == "read"; prevlen = $7 + 0; prevres = $6 }
    {
      if (cmd == "read" && from >= top) {
        reads++
        if ($6 == "medium" || $6 == "blank") failed++
        if ($7 > 0 && to > given) given = to
      } else {
        more++
        what = cmd " " $3 " " $6
        if (!(what in kinds)) order[++nk] = what
        kinds[what]++
      }
      if (cmd == "read" && to > top) top = to
    }
    END {
      list = ""
      for (i = 1; i <= nk; i++) list = list (i > 1 ? ", " : "") kinds[order[i]] " x " order[i]
      printf "ops %s: %d commands to the input drive: %d reads of the engine, %d failed; %d more%s\n",
        tag, n, reads, failed, more, list == "" ? "" : ": " list
      if (more > 3 * failed + 2 * looks)
        print "why: " more " commands beyond the reads, for " failed " failed reads and " looks + 0 " looks past two marks"
    }' $W/drive/$1.ops > $W/ops.out
  grep -v '^why: ' $W/ops.out >> $W/note
  sed -n 's/^why: //p' $W/ops.out >> $W/why
}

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
  check open 0 reelcopy IN; ops open; verdict "scan, last file not closed ($img)"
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
# Where a run ends at two marks with data behind them, standard error says
# so: an image tells how much, a drive (by one probe, undone at once) only
# what kind of object follows.  The report and the disc files are the same.
# warned TAG IMAGE-TEXT DRIVE-TEXT: the two sides' warnings, then the rest compared
warned() {
  errsays image $1 "$2"; errsays drive $1 "$3"
  : > $W/image/$1.err; : > $W/drive/$1.err
  same $1
}
mkimg twofm FM FM 500 FM FM
load twofm
both twofm reelcopy IN; status twofm 0; says twofm "EOM encountered"
warned twofm "reelcopy: 1 block (500 bytes) follows the two file marks after file 0; -E reads it" \
  "reelcopy: data follows the two file marks after file 0; -E reads it"
verdict "scan, two marks first"
both twofmd reeldump IN; status twofmd 0
warned twofmd "reeldump: 1 block (500 bytes) follows the two file marks after file 0; -E reads it" \
  "reeldump: data follows the two file marks after file 0; -E reads it"
verdict "dump, two marks first"
blank1
both twofmc reelcopy IN OUT; status twofmc 0
warned twofmc "reelcopy: 1 block (500 bytes) follows the two file marks after file 0; -E reads it" \
  "reelcopy: data follows the two file marks after file 0; -E reads it"
tapes twofmc "FM FM"; verdict "copy, two marks first"

# --- an ANSI volume whose empty data set puts two marks inside it -------------------
# The warning of a run that stops there names the data set they close, on a
# drive as on an image: the labels are read as the run reads the blocks.
# ANSI labels as VMS writes them, 80 characters each (of the data sets of
# variable records D 40/36), for the cases of labelled tapes.
ansi_vol1() { printf 'VOL1%-6s %13s%-13s%-14s%28s4' SAVE01 '' REELTOOLS OWNER ''; }
ansi_hdr1() { printf '%s%-17s%-6s0001%04d000100 78021 00000 %06d%-13s%7s' "$1" "$2" SAVE01 "$3" "$4" DECFILE11A ''; }
ansi_hdr2() { printf '%sD%05d%05d%35s00%28s' "$1" 40 36 '' ''; }
mkimg ansi "T:$(ansi_vol1)" "T:$(ansi_hdr1 HDR1 JUNK 1 0)" "T:$(ansi_hdr2 HDR2)" FM FM \
  "T:$(ansi_hdr1 EOF1 JUNK 1 0)" "T:$(ansi_hdr2 EOF2)" FM 512x3 FM FM
load ansi
both ansid reeldump IN; status ansid 0
warned ansid "reeldump: 5 blocks (1696 bytes) follow: the two file marks after file 0 close the empty data set JUNK; -E reads on" \
  "reeldump: data follows: the two file marks after file 0 close the empty data set JUNK; -E reads on"
verdict "dump, the two marks of an empty data set in an ANSI volume"
both ansi reelcopy IN; status ansi 0
warned ansi "reelcopy: 5 blocks (1696 bytes) follow: the two file marks after file 0 close the empty data set JUNK; -E reads on" \
  "reelcopy: data follows: the two file marks after file 0 close the empty data set JUNK; -E reads on"
verdict "scan, the two marks of an empty data set in an ANSI volume"

# --- two saves with two marks between them: reelmap lists both and marks the stop -------
mkimg twosaves 80x3 FM FM 80x2 FM FM 512x6
load twosaves
grep -q '^ stop: two file marks after file 0;' $W/map.d || why "drive: no stop line: $(head -3 $W/map.d)"
grep -q '^ file 2: 2 blocks' $W/map.d || why "drive: the second save is not listed: $(cat $W/map.d)"
verdict "reelmap on a drive: the second save after two marks is listed, the stop marked"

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
for end in "500 FM 600x2 FM FM" "500 FM 600x2 FM" "500 FM 600x2"; do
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

# --- damaged tapes: bad blocks on the drive, class-8 records on the image ------------
# Every good block reaches the output once, in order; the input is never
# rewound nor moved back over a block read; a bad block costs the drive at
# most 3 commands more.
mkimg dmg 800x2 FM BAD 700x2 FM 600 BAD 600 BAD FM 500 FM FM
load dmg
check dmgs 0 reelcopy IN; says dmgs "EOM encountered"; ops dmgs
verdict "scan, bad blocks first in a file, amid one, last before a mark"
check dmgd 0 reeldump IN; ops dmgd; verdict "dump, the same tape"
# badcopy TAG DRIVE-LAYOUT IMAGE-LAYOUT: after a copy of a tape with bad
# blocks, drive to drive and image to image: the output drive cannot record
# a bad block (one note on the drive side), the output image keeps each.
badcopy() {
  grep -qxF "reelcopy: OUT cannot record a bad block: the copy goes on without them" $W/drive/$1.err ||
    why "drive: no note that OUT cannot record a bad block"
  sed -i '/^reelcopy: OUT cannot record a bad block/d' $W/drive/$1.err
  same $1
  mt -f $D1 rewind; rest $D1 "$2"
  [ "$(lay $W/image/out.tap)" = "$3" ] || why "image tape: $(lay $W/image/out.tap), expected $3"
}
blank1
both dmgc reelcopy IN OUT; status dmgc 0; ops dmgc
badcopy dmgc "800x2 FM 700x2 FM 600x2 FM 500 FM FM" "800x2 FM BAD 700x2 FM 600 BAD 600 BAD FM 500 FM FM"
verdict "copy of the same tape drive to drive: every good block once, in order"
# badimg TAG LAYOUT: after a copy into an image (IMG) of a tape with bad
# blocks: both copies have that layout, a bad record for each bad block; the
# image side's hold the bytes its input recorded, the drive side's none, so
# the rest is compared without them.
badimg() {
  holds $1 "$2"
  # tapeio mk records 64 bytes for a bad block, a drive none
  nbad=$(echo "$2" | tr ' ' '\n' | grep -c '^BAD$')
  gap=$(( $(wc -c < $W/image/$1/copy.tap) - $(wc -c < $W/drive/$1/copy.tap) ))
  [ $gap = $((64 * nbad)) ] || why "the image copies differ by $gap bytes, not by 64 for each of the $nbad bad records"
  rm -f $W/drive/$1/copy.tap $W/image/$1/copy.tap
  same $1
}
both dmgi reelcopy IN IMG; status dmgi 0; ops dmgi
badimg dmgi "800x2 FM BAD 700x2 FM 600 BAD 600 BAD FM 500 FM FM"
verdict "copy of the same tape drive to image: each bad block a bad record there"

mkimg badend 800x2 FM 700 BAD
load badend
check badend 0 reelcopy IN; ops badend; verdict "scan, a bad block last of a tape whose last file has no mark"
check badendd 0 reeldump IN; ops badendd; verdict "dump, the same tape"

mkimg bad10 800 BADx10 700 FM FM
load bad10
check bad10 0 reeldump IN; says bad10 "EOM encountered"; ops bad10; verdict "dump, 10 bad blocks in a row are survived"
mkimg bad11 800 BADx11 700 FM FM
load bad11
check bad11 6 reeldump IN; says bad11 "reeldump: read error"; ops bad11; verdict "dump, 11 bad blocks in a row: read error"

# limits that stop right before and right after a bad block of file 0 and one of file 2
mkimg lim 800 BAD 801 FM 700x2 FM 600 BAD 601 FM FM
load lim
for l in "-n 1" "-n 2" "-n 5" "-n 6" "-f 1" "-f 2" "-f 3"; do
  check lim 0 reeldump $l IN; ops lim; verdict "dump, $l, bad blocks in file 0 and file 2"
done
blank1
both limc reelcopy -n 6 IN OUT; status limc 0; ops limc
badcopy limc "800 801 FM 700x2 FM 600 601 FM FM" "800 BAD 801 FM 700x2 FM 600 BAD 601 FM FM"
verdict "copy, -n 6: right after the bad block of file 2"

# A second run after a code-6 run, not rewound (the driver's block number is
# lost): it goes on after the 11th bad block and delivers nothing twice. The
# image side, which every open loads afresh, holds what follows that block.
mkimg again 800x2 BADx11 700x3 FM 600 FM FM
load again
check again1 6 reelcopy IN; ops again1
echo "position after the code-6 run: $(tapeio pos $D0)" >> $W/note
KEEP=1 run drive again2 reeldump IN
tapeio from $W/again.tap 13 $W/image/in.tap
run image again2 reeldump IN
same again2; status again2 0; ops again2
verdict "a second run after a code-6 run, not rewound, goes on after the bad blocks"

# An unreadable stretch fails reading and spacing alike: the run ends with a
# read error, as on an image where 11 bad records follow the same blocks;
# reelmap lists it as those 11 failed reads and stops there as well.
mkimg stretch 800x2 FM 700 UNREAD 600 FM FM
put_drive $W/stretch.tap $D0
mkimg stretch11 800x2 FM 700 BADx11 600 FM FM
cp $W/stretch11.tap $W/image/in.tap
maps stretch
check stretch 6 reelcopy IN; says stretch "reelcopy: read error"; ops stretch
verdict "scan, an unreadable stretch: read error, the run ends"

# A tape decoded from a real one (one file, block 18 a bad record, no mark at the end)
if [ -f /payload/tss_4secs.tap ]; then
  cp /payload/tss_4secs.tap $W/tss.tap
  load tss
  check tss 0 reeldump IN; ops tss; verdict "tss_4secs.tap, decoded from a real tape: dump"
else
  skip "tss_4secs.tap, decoded from a real tape: dump" "the real-tape fixture is not there"
fi

# === output positioning: -A and -a by relative motion only ===========================
# The output drive is positioned by spacing from where it stands, whatever
# its counters say: never rewound, the new files right after the last file
# that holds data. Each case notes the commands the output drive received.

# outops TAG: the commands of TAG's drive run on the output drive, under the
# verdict; a rewind of it fails the check
outops() {
  awk '$1 == "/tmp/tape2.img" { l = l (l == "" ? "" : ", ") $2 " " $3 " " $6
         if ($2 == "rewind") bad = 1 }
       END { print "output ops: " l; if (bad) print "why: the output was rewound" }' $W/drive/$1.ops > $W/ops.out
  grep -v '^why: ' $W/ops.out >> $W/note
  sed -n 's/^why: //p' $W/ops.out >> $W/why
}
# after TAG N LAYOUT: from object N on, the output tapes of both sides hold
# LAYOUT (the drive spaced there over its first mark and then over blocks,
# bad ones included; IMG_FROM, when set, is where the image side's tape
# begins instead)
after() {
  mt -f $D1 rewind
  [ "$2" -lt 2 ] || mt -f $D1 fsf 1
  [ "$2" -lt 3 ] || mt -f $D1 fsr $(($2 - 2))
  tapeio get $D1 $W/drive/$1.tap > $W/drive/$1.lay 2> $W/err || why "drive: $(cat $W/err)"
  tapeio from $W/image/out.tap ${IMG_FROM:-$2} $W/rest.tap
  tapeio get $W/rest.tap /dev/null > $W/image/$1.lay 2> $W/err || why "image: $(cat $W/err)"
  for s in drive image; do
    [ "$(cat $W/$s/$1.lay)" = "$3" ] || why "$s tape from object $2: $(cat $W/$s/$1.lay), expected $3"
  done
}

mkimg app 700 FM 800x2 FM FM
load app
mkimg fm3 80 FM FM FM
load1 fm3
check A3 0 reelcopy -A IN OUT; tapes A3 "80 FM 700 FM 800x2 FM FM"; outops A3
check A3s 0 reelcopy OUT; says A3s "File   2 completed"; verdict "-A onto a tape that ends in three marks: over the surplus marks"

load1 fm3
mt -f $D1 rewind; tapeio ops $D1 fast > /dev/null || why "cannot set the fast end-of-medium option"
check A3f 0 reelcopy -A IN OUT
tapeio ops $D1 slow > /dev/null
tapes A3f "80 FM 700 FM 800x2 FM FM"; outops A3f
verdict "-A with the driver's fast end-of-medium option (counters unknown after MTEOM)"

# a tape of marks only is written from its load point, which the driver
# with unknown counters tells by the block number alone
mkimg marks FM FM FM
load1 marks
mt -f $D1 rewind; tapeio ops $D1 fast > /dev/null || why "cannot set the fast end-of-medium option"
check Am 0 reelcopy -A IN OUT
tapeio ops $D1 slow > /dev/null
tapes Am "700 FM 800x2 FM FM"; outops Am
verdict "-A onto a tape of marks only, counters unknown after MTEOM: from the load point"

# -a -f 0 in the first file with the counters unknown: MTBSF stops at the
# load point, the start of that file
mkimg one 500
load1 one
tapeio ops $D1 rew fast eom slow > $W/note || why "cannot place the drive: $(cat $W/note)"
mt -f $D0 rewind
KEEP=1 run drive af1 reelcopy -a -f 0 IN OUT
blank1; run image af1 reelcopy -a -f 0 IN OUT
same af1; status af1 0; outops af1
echo "output drive after the run: $(tapeio pos $D1)" >> $W/note
rest $D1 "500 FM"
verdict "-a -f 0 in the first file, counters unknown: at the load point, no rewind"

# -a -f 0 with the counters unknown at the open: the drive at the end of
# "100 FM 200 FM FM" after a fast MTEOM (file -1, block -1)
mkimg two 100 FM 200 FM FM
load1 two
tapeio ops $D1 rew fast eom slow > $W/note || why "cannot place the drive: $(cat $W/note)"
mt -f $D0 rewind
KEEP=1 run drive af0 reelcopy -a -f 0 IN OUT
blank1; run image af0 reelcopy -a -f 0 IN OUT
same af0; status af0 0; outops af0
rest $D1 "FM"
mt -f $D1 rewind; tapeio get $D1 $W/af0.tap > $W/af0.lay 2>&1
[ "$(cat $W/af0.lay)" = "100 FM 200 FM FM FM" ] || why "drive: $(cat $W/af0.lay), expected 100 FM 200 FM FM FM"
verdict "-a -f 0 with unknown counters: between the last two marks, no rewind"

# after a run that ended with code 6 on the output drive (block unknown), not
# rewound: the drive stands after the 11th bad block of file 1, object 13
mkimg bad6 500 FM BADx11 600 FM FM
mkimg bad6rest 600 FM FM
# overwritten TAG: an image output that held data says so when it is written
# from its start; a drive cannot tell what it holds. The line is checked and
# taken out of the image side before the two sides are compared.
overwritten() {
  grep -q 'it is written over from its start' $W/image/$1.err || why "image: no line for the data written over"
  sed -i '/it is written over from its start/d' $W/image/$1.err
}
six() { # six TAG: the code-6 run on the output drive, then TAG's image side
  load1 bad6
  mt -f $D1 rewind
  (timeout $TLIM reelcopy $D1 > $W/six.out 2>&1); r=$?
  [ $r = 6 ] || why "the code-6 run on $D1 ended with $r: $(cat $W/six.out)"
  echo "output drive after the code-6 run: $(tapeio pos $D1)" >> $W/note
  mt -f $D0 rewind
}
six Ab6; KEEP=1 run drive Ab6 reelcopy -A IN OUT
cp $W/bad6.tap $W/image/out.tap; run image Ab6 reelcopy -A IN OUT
same Ab6; status Ab6 0; outops Ab6; after Ab6 13 "600 FM 700 FM 800x2 FM FM"
verdict "-A after a code-6 run on the output drive: after the last file holding data"

six ab6; KEEP=1 run drive ab6 reelcopy -a IN OUT
cp $W/bad6rest.tap $W/image/out.tap; run image ab6 reelcopy -a IN OUT
overwritten ab6; same ab6; status ab6 0; outops ab6; rest $D1 "FM"
IMG_FROM=0 after ab6 13 "700 FM 800x2 FM FM"
verdict "-a after a code-6 run on the output drive: between the last two marks"

six af6; KEEP=1 run drive af6 reelcopy -a -f 0 IN OUT
cp $W/bad6rest.tap $W/image/out.tap; run image af6 reelcopy -a -f 0 IN OUT
overwritten af6; same af6; status af6 0; outops af6
mt -f $D1 fsr 11 || why "the drive does not stand at the start of file 1"
rest $D1 "FM"
verdict "-a -f 0 after a code-6 run: back to the start of the file the closing mark ends"

six Af6; KEEP=1 run drive Af6 reelcopy -A -f 0 IN OUT
cp $W/bad6.tap $W/image/out.tap; run image Af6 reelcopy -A -f 0 IN OUT
same Af6; status Af6 0; outops Af6; after Af6 13 "600 FM FM"
verdict "-A -f 0 after a code-6 run"
# === end of output positioning ========================================================

# === reelbag, reelcmp, reelcopy -V =====================================
# A bag of a damaged tape captured from the drive: the log names each bad
# block, the image holds them as bad records, the stored map is reelmap's of
# the image, every manifest checks with sha256sum and sha512sum, and
# reelbag --check finds the bag valid.  Then reelcmp, drive against image:
# alike against the tape's own image (bad blocks in the same places are
# alike), and the first difference where a byte was changed.
mkimg bagdmg 800x2 FM BAD 700x2 FM 600 BAD 600 BAD FM 500 FM FM
put_drive $W/bagdmg.tap $D0
rm -rf $W/bagd $W/bagd.partial
(cd $W && timeout $TLIM reelbag $D0 bagd > $W/bagd.out 2> $W/bagd.err); st=$?
[ $st = 2 ] || why "reelbag: exit status $st, expected 2: $(cat $W/bagd.err)"
[ "$(cat $W/bagd.out)" = "bagd: 4 files, 10 blocks, 4700 bytes, 3 bad blocks; two file marks" ] ||
  why "reelbag printed: $(cat $W/bagd.out)"
for fb in "1 block 0" "2 block 1" "2 block 3"; do
  grep -Eq "Z bad block: file $fb(,|\$)" $W/bagd/capture.log 2> /dev/null ||
    why "the log names no bad block at file $fb: $(grep 'bad block' $W/bagd/capture.log 2> /dev/null)"
done
for m in manifest-sha256.txt:sha256sum manifest-sha512.txt:sha512sum tagmanifest-sha256.txt:sha256sum \
  tagmanifest-sha512.txt:sha512sum; do
  (cd $W/bagd && ${m#*:} -c ${m%:*} > $W/sums.out 2>&1) || why "${m#*:} -c ${m%:*}: $(cat $W/sums.out)"
done
grep -q '^Capture-Source-Kind: device$' $W/bagd/bag-info.txt || why "bag-info.txt names no device"
grep -q '^Capture-Drive-Density: 0x' $W/bagd/bag-info.txt || why "bag-info.txt has no density"
echo "$(grep '^Capture-Drive-' $W/bagd/bag-info.txt | tr '\n' ' ')" >> $W/note
# the map: the files of tape-map.json are those reelmap lists of the image (a
# drive does not tell the bytes of a bad block, the image recorded none)
files_of() { sed -e 's/.*"files":\(\[.*\]\),"stop".*/\1/' -e 's/,"recovered":0//g' $1; }
files_of $W/bagd/tape-map.json > $W/bagd.map
reelmap -c --json $W/bagd/data/tape.tap > $W/bagi.json 2> /dev/null
files_of $W/bagi.json > $W/bagi.map
cmp $W/bagd.map $W/bagi.map > /dev/null 2>&1 || why "tape-map.json: $(cat $W/bagd.map); reelmap of the image: $(cat $W/bagi.map)"
if grep -q '^Tape-Bad-Blocks-Not-In-Image' $W/bagd/bag-info.txt; then
  echo "the tape layer cannot write bad records to an image yet: the image lacks them" >> $W/note
else
  [ "$(lay $W/bagd/data/tape.tap)" = "$(lay $W/bagdmg.tap)" ] ||
    why "the bag's image: $(lay $W/bagd/data/tape.tap), expected $(lay $W/bagdmg.tap)"
  reelbag --check $W/bagd > $W/chk.out 2>&1 || why "reelbag --check: $(cat $W/chk.out)"
fi
verdict "reelbag of a damaged tape on the drive: log, bad records, map, manifests"

mt -f $D0 rewind
(cd $W && timeout $TLIM reelcmp $D0 bagdmg.tap > $W/cmp.out 2> $W/cmp.err); st=$?
[ $st = 0 ] || why "reelcmp: exit status $st, expected 0: $(cat $W/cmp.out $W/cmp.err)"
[ "$(cat $W/cmp.out)" = "summary: 0 of 4 files differ, 0 of 10 blocks" ] || why "reelcmp printed: $(cat $W/cmp.out)"
cp $W/bagdmg.tap $W/cmpx.tap
printf '\001\002\003\004' | dd of=$W/cmpx.tap bs=1 seek=1000 conv=notrunc 2> /dev/null
mt -f $D0 rewind
(cd $W && timeout $TLIM reelcmp $D0 cmpx.tap > $W/cmp.out 2> $W/cmp.err); st=$?
[ $st = 1 ] || why "reelcmp of a changed byte: exit status $st, expected 1: $(cat $W/cmp.err)"
grep -Eq "^$D0 cmpx.tap differ: file 0, block 1, byte offset 9(8[8-9]|9[0-1]): sizes 800 and 800\$" $W/cmp.out ||
  why "reelcmp of a changed byte printed: $(cat $W/cmp.out)"
mt -f $D0 rewind
verdict "reelcmp drive against image: alike, and a changed byte found"
# The whole recorded data by default: blocks after two marks in a row are
# compared, and a copy that left them out differs; --stop-at-marks stops
# there, as reeldump and reelcopy do without -E.
mkimg past 800 FM FM 700x3 FM FM
put_drive $W/past.tap $D0
mkimg short 800 FM FM
(cd $W && timeout $TLIM reelcmp $D0 short.tap > $W/cmp.out 2> $W/cmp.err); st=$?
[ $st = 1 ] || why "reelcmp of a copy without the data after two marks: exit status $st, expected 1: $(cat $W/cmp.err)"
grep -qx "$D0 short.tap differ: file 2, block 0, byte offset 0: sizes 700 and end" $W/cmp.out ||
  why "reelcmp of a copy without the data after two marks printed: $(cat $W/cmp.out)"
mt -f $D0 rewind
(cd $W && timeout $TLIM reelcmp --stop-at-marks $D0 short.tap > $W/cmp.out 2> $W/cmp.err); st=$?
[ $st = 0 ] || why "reelcmp --stop-at-marks: exit status $st, expected 0: $(cat $W/cmp.out $W/cmp.err)"
# reelcopy -V of it: the check says what it did not check
mt -f $D0 rewind
blank1
run drive verpast reelcopy -V IN OUT
grep -qx "reelcopy: -V: 1 file read back from OUT, each as copied; the data after the two marks was not copied" \
  $W/drive/verpast.err || why "reelcopy -V: $(cat $W/drive/verpast.err)"
mt -f $D0 rewind
verdict "reelcmp and reelcopy -V on a drive: the data after two marks in a row is no longer passed over"
# SIGUSR1 again and again while reelbag and reelcmp read the drive: a status
# line each time, on its own thread, and no read of the drive interrupted:
# the capture and the comparison are those of a run without signals.
mkimg long 800x150 FM 600x150 FM FM
put_drive $W/long.tap $D0
usr1_while() { # usr1_while LOG CMD...: CMD run with SIGUSR1 every 0.2 s, its stderr in LOG
  log=$1; shift
  (cd $W && exec timeout $TLIM "$@" > $W/usr1.out 2> $log) &
  pid=$!
  while usleep 200000 && kill -USR1 $pid 2> /dev/null; do :; done
  wait $pid
}
usr1_while $W/usr1bag.err reelbag $D0 bagu; st=$?
[ $st = 0 ] || why "reelbag with SIGUSR1: exit status $st, expected 0: $(cat $W/usr1bag.err)"
grep -Eq '^reelbag: .*; file [01]: [0-9]+ blocks, [0-9]+ bytes; run: [0-9]+ blocks' $W/usr1bag.err ||
  why "reelbag answered no SIGUSR1: $(head -3 $W/usr1bag.err)"
cmp $W/bagu/data/tape.tap $W/long.tap > /dev/null 2>&1 ||
  why "reelbag with SIGUSR1 captured $(lay $W/bagu/data/tape.tap), expected $(lay $W/long.tap)"
mt -f $D0 rewind
usr1_while $W/usr1cmp.err reelcmp $D0 long.tap; st=$?
[ $st = 0 ] || why "reelcmp with SIGUSR1: exit status $st, expected 0: $(cat $W/usr1.out $W/usr1cmp.err)"
grep -Eq '^reelcmp: .*; file [01]: ' $W/usr1cmp.err || why "reelcmp answered no SIGUSR1: $(head -3 $W/usr1cmp.err)"
[ "$(cat $W/usr1.out)" = "summary: 0 of 2 files differ, 0 of 300 blocks" ] || why "reelcmp printed: $(cat $W/usr1.out)"
mt -f $D0 rewind
verdict "SIGUSR1 during drive reads: reelbag and reelcmp answer it and lose no block"
# A capture of the drive killed (SIGKILL) in file 3 of 5, the drive rewound
# as a reload leaves it, and resumed: the three files taken are spaced over,
# each checked for its block count, none of them read again, and the bag is
# the one of the tape's image as a drive gives it (bad blocks with nothing
# recovered).  Then a capture killed alike and resumed onto another reel,
# whose file 1 holds a block more: refused with the reason, the partial bag
# as it was, the tape where the check stopped; and onto the right reel.
# cut_off BAG: reelbag of the drive into $W/BAG, killed once its journal
# has 3 whole files, while it reads file 3
cut_off() {
  rm -rf $W/$1 $W/$1.partial
  mt -f $D0 rewind
  (cd $W && exec reelbag $D0 $1 > $W/$1.out 2> $W/$1.err) &
  co_pid=$!
  co_n=0
  while ! grep -q '"whole_files":3,' $W/$1.partial/capture.journal 2> /dev/null && [ $co_n -lt 6000 ]; do
    usleep 10000
    co_n=$((co_n + 1))
  done
  kill -9 $co_pid 2> /dev/null
  wait $co_pid 2> /dev/null
  grep -q '"whole_files":3,' $W/$1.partial/capture.journal 2> /dev/null ||
    why "$1: the capture was not cut off in file 3: $(cat $W/$1.err)"
  [ ! -d $W/$1 ] || why "$1: the capture completed before it was killed"
}
# resumed BAG: reelbag --resume of $W/BAG, the drive rewound first
resumed() {
  mt -f $D0 rewind
  : > $OPS
  (cd $W && timeout $TLIM reelbag --resume $1 > $W/$1.out 2> $W/$1.err); st=$?
  cp $OPS $W/drive/$1.ops
}
map_from_files() { sed 's/.*"files":/"files":/' $1; }
mkimg res5 800x20 FM 500 BAD 600x3 FM 700x40 FM 1024x300 FM 300 BAD 400 FM FM
tapeio heal $W/res5.tap 0 $W/res5h.tap
rm -rf $W/bagh
(cd $W && reelbag res5h.tap bagh > $W/bagh.out 2> $W/bagh.err) || [ $? = 2 ] || why "reelbag of the image: $(cat $W/bagh.err)"
put_drive $W/res5.tap $D0
cut_off bagr
resumed bagr
[ $st = 2 ] || why "reelbag --resume: exit status $st, expected 2: $(cat $W/bagr.err)"
[ "$(cat $W/bagr.out)" = "bagr: 5 files, 368 blocks, 354200 bytes, 2 bad blocks; two file marks" ] ||
  why "reelbag --resume printed: $(cat $W/bagr.out)"
grep -qx "reelbag: bagr.partial: going on at file 3 of $D0, after the 3 whole files it holds" $W/bagr.err ||
  why "reelbag --resume said: $(cat $W/bagr.err)"
for f in data/tape.tap manifest-sha256.txt manifest-sha512.txt; do
  cmp $W/bagr/$f $W/bagh/$f > /dev/null 2>&1 || why "$f is not the image's bag's"
done
map_from_files $W/bagr/tape-map.json > $W/bagr.map
map_from_files $W/bagh/tape-map.json > $W/bagh.map
cmp $W/bagr.map $W/bagh.map > /dev/null 2>&1 || why "tape-map.json: $(cat $W/bagr.map); the image's: $(cat $W/bagh.map)"
grep -q "Z position: file 3, block 0 (spaced from the load point over the files taken, each as the map has it)\$" \
  $W/bagr/capture.log || why "the log: $(grep -A3 'Z resumed' $W/bagr/capture.log)"
grep -q '^Capture-Resumed: .*Z, at file 3$' $W/bagr/bag-info.txt || why "bag-info.txt: $(grep Capture- $W/bagr/bag-info.txt)"
reelbag --check $W/bagr > $W/chk.out 2>&1 || why "reelbag --check: $(cat $W/chk.out)"
# files 0 to 2 are objects 0 to 67 of the drive: spaced over, never read
awk '$1 == "/tmp/tape1.img" && $2 == "read" && $4 < 68 { n++ } END { print n + 0 }' $W/drive/bagr.ops > $W/n
[ "$(cat $W/n)" = 0 ] || why "$(cat $W/n) reads of the files taken"
echo "resumption: $(awk '$1 == "/tmp/tape1.img" && $2 ~ /^space/' $W/drive/bagr.ops | wc -l) spacings" >> $W/note
verdict "reelbag killed in file 3 of 5 on the drive, rewound and resumed: the bag of the tape's image"

mkimg res5x 800x20 FM 500 BAD 600x4 FM 700x40 FM 1024x300 FM 300 BAD 400 FM FM
cut_off bagq
(cd $W/bagq.partial && find . -type f | sort | xargs md5sum) > $W/bagq.before
put_drive $W/res5x.tap $D0
resumed bagq
[ $st = 1 ] || why "reelbag --resume onto another reel: exit status $st, expected 1"
grep -qx "reelbag: $D0: file 1 holds more blocks than 5: not the tape bagq.partial was captured from, or not as it was; nothing in bagq.partial is changed, and the tape stands where the check stopped" \
  $W/bagq.err || why "reelbag --resume said: $(cat $W/bagq.err)"
(cd $W/bagq.partial && find . -type f | sort | xargs md5sum) > $W/bagq.after
cmp $W/bagq.before $W/bagq.after > /dev/null 2>&1 || why "the partial bag changed: $(diff $W/bagq.before $W/bagq.after)"
p=$(tapeio pos $D0)
case $p in "file 1 block 6 "*) ;; *) why "the tape stands at $p, expected file 1 block 6" ;; esac
awk '$1 == "/tmp/tape1.img" && $2 == "read" { n++ } END { print n + 0 }' $W/drive/bagq.ops > $W/n
[ "$(cat $W/n)" = 0 ] || why "$(cat $W/n) reads of the other reel"
put_drive $W/res5.tap $D0
resumed bagq
[ $st = 2 ] || why "reelbag --resume onto the right reel: exit status $st: $(cat $W/bagq.err)"
cmp $W/bagq/data/tape.tap $W/bagh/data/tape.tap > /dev/null 2>&1 || why "the bag resumed onto the right reel differs"
mt -f $D0 rewind
verdict "reelbag --resume onto another reel: refused, the partial bag untouched, the tape where the check stopped"

# reelcopy -V drive to drive: the output read back over the files of the
# run (rewound only when the run began at the load point) and left where
# the copy leaves it, with -a before the closing mark.
mkimg ver 800x2 FM 700 FM FM
load ver
blank1
check ver 0 reelcopy -V IN OUT; tapes ver "800x2 FM 700 FM FM"
errsays drive ver "reelcopy: -V: 2 files read back from OUT, each as copied"
rest $D1 "(blank)"; verdict "reelcopy -V drive to drive"
blank1
check vera 0 reelcopy -V -a IN OUT; rest $D1 "FM"; verdict "reelcopy -V -a: left before the closing mark"
mkimg end 500 FM 600x2 FM FM
load1 end
check verA 0 reelcopy -V -A IN OUT; tapes verA "500 FM 600x2 FM 800x2 FM 700 FM FM"
errsays drive verA "reelcopy: -V: 2 files read back from OUT, each as copied"
verdict "reelcopy -V -A: back over the files of this run only, by relative motion"
# A fault between the copy and the check: a block the copy writes whole and
# the drive cannot read back (the emulated drive fails every read of a block
# that holds its bad-block mark), copied from an image to the drive.
mkimg vf0 800 FM
{ cat $W/vf0.tap; printf '\100\000\000\000TGT-MEDIUM-ERROR%048d\100\000\000\000' 0
  printf '\000\000\000\000\000\000\000\000'; } > $W/vfault.tap
mt -f $D1 rewind
(cd $W && timeout $TLIM reelcopy -V vfault.tap $D1 > $W/vf.out 2> $W/vf.err); st=$?
[ $st = 9 ] || why "reelcopy -V: exit status $st, expected 9: $(cat $W/vf.err)"
grep -qx "reelcopy: -V: file 1 of $D1 differs: 0 bytes read back, 64 copied" $W/vf.err ||
  why "reelcopy -V said: $(cat $W/vf.err)"
grep -q "reelcopy: -V: file 0 " $W/vf.err && why "file 0 is reported: $(cat $W/vf.err)"
rest $D1 "(blank)"
verdict "reelcopy -V image to drive: a block the drive cannot read back is found"
# === end of reelbag, reelcmp, reelcopy -V =====================================

# --- whole tapes: two marks inside the data, -E (from here to the end marker) -----------
# The warning at two marks with data behind them (warned, above), the probe
# that leaves the drive where it stood, -E on drives and images.
mkimg saves 80x3 FM FM 80x2 FM FM 512x54 FM FM
load saves
both saves reeldump IN; status saves 0
warned saves "reeldump: 56 blocks (27808 bytes) follow the two file marks after file 0; -E reads them" \
  "reeldump: data follows the two file marks after file 0; -E reads it"
ops saves; verdict "dump of two saves: the warning names what follows the two marks"
# The probe leaves the drive where the run stopped: a second run, not
# rewound, reads on from there, as a run on the image of what follows.
mt -f $D0 rewind
KEEP=1 run drive saves1 reeldump IN
KEEP=1 run drive saves2 reeldump IN
tapeio from $W/saves.tap 5 $W/image/in.tap
run image saves2 reeldump IN; status saves2 0
# The drive's file numbers count from its load point: two marks behind it.
grep -q "Start at File: 2 -> file_0" $W/drive/saves2.out || why "drive: the second run does not start in file 2"
sed -i -e 's/Start at File: 2 /Start at File: 0 /' -e 's/Start at File: 3 /Start at File: 1 /' $W/drive/saves2.out
warned saves2 "reeldump: 54 blocks (27648 bytes) follow the two file marks after file 0; -E reads them" \
  "reeldump: data follows the two file marks after file 0; -E reads it"
echo "position after the second run: $(tapeio pos $D0)" >> $W/note
verdict "a second run, not rewound, reads on after the two marks where the first stopped"
cp $W/saves.tap $W/image/in.tap
check savesE 0 reeldump -E IN; ops savesE; verdict "dump -E of two saves: every file, the empty ones too"
check savesEs 0 reelcopy -E IN; says savesEs "File   4 completed"; verdict "scan -E of two saves"
blank1
check savesEc 0 reelcopy -E IN OUT; tapes savesEc "80x3 FM FM 80x2 FM FM 512x54 FM FM"
verdict "copy -E drive to drive: the input's layout"
check savesEi 0 reelcopy -E IN IMG; holds savesEi "80x3 FM FM 80x2 FM FM 512x54 FM FM"
verdict "copy -E drive to image: the input's layout"
# Three marks in a row: the probe crosses the third and comes back.
mkimg three 80 FM FM FM 90 FM FM
load three
both three reeldump IN; status three 0
warned three "reeldump: 1 block (90 bytes) follows the two file marks after file 0; -E reads it" \
  "reeldump: a file mark follows the two file marks after file 0; -E reads it"
verdict "dump of three marks in a row: the warning"
check threeE 0 reeldump -E IN; says threeE "File   3 completed"; verdict "dump -E of three marks in a row"
blank1
check threeEc 0 reelcopy -E IN OUT; tapes threeEc "80 FM FM FM 90 FM FM"; verdict "copy -E of three marks in a row"
# Only failed reads between the marks; and a bad block right after them
mkimg badmarks 100 FM BAD FM 200 300 FM FM BAD 90 FM FM
load badmarks
both badmarks reelcopy IN; status badmarks 0
warned badmarks "reelcopy: bad block passed: file 1, block 0
reelcopy: 3 blocks (590 bytes) and 1 bad block follow the two file marks after file 0 (only failed reads between them); -E reads them
reelcopy: 1 bad block passed in this run: not in the number of blocks, which counts blocks read" "reelcopy: bad block passed: file 1, block 0
reelcopy: data follows the two file marks after file 0 (only failed reads between them); -E reads it
reelcopy: 1 bad block passed in this run: not in the number of blocks, which counts blocks read"
verdict "scan: only a bad block between two marks"
both badmarksEi reelcopy -E IN IMG; status badmarksEi 0; ops badmarksEi
badimg badmarksEi "100 FM BAD FM 200 300 FM FM BAD 90 FM FM"
verdict "copy -E drive to image of bad blocks between and after two marks"
# --- end of the whole-tape cases -------------------------------------------------------

# --- marginal blocks read again (-r) ---------------------------------------------------
# A marginal block fails its first K reads and reads from then on (tgt-ssc.patch);
# the drive counts its failed reads until the tape is written again, so every run
# here starts from a tape recorded afresh. With -r 3 the marginal blocks of K <= 3
# reach the copy in their place, once; the others and the bad block stay bad
# records. The copy is held against the image a copy with 3 tries must give.

# tries TAG: the commands the input drive got for each failed read of the engine
# and the tries after it (up to the last read they made), by outcome, and the
# commands that moved the tape otherwise (spacing, marks; not the reads of
# good blocks), noted under the verdict
tries() {
  awk -v tag="$1" "$input_log"'
    function close_ep() {
      if (!ep) return
      if (ok) { rec++; lr = lr " " last } else { bad++; lb = lb " " last }
      spacing += cnt - last
      ep = 0
    }
    {
      if (cmd == "read" && from >= top) {
        close_ep()
        if ($6 == "medium") { ep = 1; cnt = 1; last = 1; ok = 0 }
      } else if (ep) {
        cnt++
        if (cmd == "read") last = cnt
        if (cmd == "read" && $7 > 0) ok = 1
      } else other++
      if (cmd == "read" && to > top) top = to
    }
    END {
      close_ep()
      printf "tries %s: %d recovered, commands each:%s; %d stayed bad, commands each:%s; %d commands more\n",
        tag, rec, rec ? lr : " -", bad, bad ? lb : " -", spacing + other
    }' $W/drive/$1.ops >> $W/note
}

# ops_tries TAG N: as ops, with up to 2 commands more for each of N tries per failed read
ops_tries() {
  awk -v tries="$2" "$input_log$input_motion"'
    {
      if (cmd == "read" && from >= top) {
        if ($6 == "medium" || $6 == "blank") failed++
      } else more++
      if (cmd == "read" && $7 > 0 && to > given) given = to
      if (cmd == "read" && to > top) top = to
    }
    END { if (more > (3 + 2 * tries) * failed) print "why: " more " commands beyond the reads, for " failed " failed reads" }
  ' $W/drive/$1.ops | sed -n 's/^why: //p' >> $W/why
}

mkimg marg MARGINAL:1:700 800 600 FM 500 MARGINAL:3:400 BAD 450 FM 250 MARGINAL:2:300 FM 200 MARGINAL:5:100 FM FM
tapeio heal $W/marg.tap 3 $W/marg3.tap
put_drive $W/marg.tap $D0
run drive margc reelcopy -r 3 IN IMG
grep -qx "exit status 0" $W/drive/margc.out || why "drive: $(tail -1 $W/drive/margc.out), expected exit status 0"
cmp $W/marg3.tap $W/drive/margc/copy.tap > /dev/null 2>&1 ||
  why "copy: $(lay $W/drive/margc/copy.tap), expected $(lay $W/marg3.tap)"
grep -c ': try ' $W/drive/margc.err > $W/n; [ "$(cat $W/n)" = 12 ] || why "$(cat $W/n) tries named, expected 12"
grep -qx 'reelcopy: tape file 0 block 0: try 1 of 3 read 700 bytes' $W/drive/margc.err || why "no try of block 0 named"
grep -qx 'reelcopy: tape file 1 block 1: try 3 of 3 read 400 bytes' $W/drive/margc.err || why "no third try of file 1 block 1"
grep -qx 'reelcopy: tape file 3 block 1: try 3 of 3 failed' $W/drive/margc.err || why "no failed third try of file 3 block 1"
ops_tries margc 3; tries margc
verdict "reelcopy -r 3 drive to image: marginal blocks read in place, the rest stay bad"

# without -r the same tape copies as a tape of bad blocks, as it always has
put_drive $W/marg.tap $D0
tapeio heal $W/marg.tap 0 $W/marg0.tap
run drive marg0 reelcopy IN IMG
cmp $W/marg0.tap $W/drive/marg0/copy.tap > /dev/null 2>&1 ||
  why "copy: $(lay $W/drive/marg0/copy.tap), expected $(lay $W/marg0.tap)"
! grep -q ': try ' $W/drive/marg0.err || why "tries named without -r"
ops marg0; verdict "reelcopy without -r: no try, each marginal block a bad record"

# reelmap -r 3 lists the marginal blocks that read as good blocks in their
# place, and names every try
put_drive $W/marg.tap $D0
mt -f $D0 rewind
timeout $TLIM reelmap -r 3 $D0 > $W/mapr.out 2> $W/mapr.err; echo "exit status $?" >> $W/mapr.out
grep -qx 'file 0: 3 blocks, 2100 bytes: 700 800 600' $W/mapr.out || why "file 0: $(grep '^file 0' $W/mapr.out)"
grep -qx 'file 1: 4 blocks, 1350 bytes: 500 400 BAD 450' $W/mapr.out || why "file 1: $(grep '^file 1' $W/mapr.out)"
grep -qx 'exit status 2' $W/mapr.out || why "$(tail -1 $W/mapr.out), expected exit status 2"
[ "$(grep -c ': try ' $W/mapr.err)" = 12 ] || why "$(grep -c ': try ' $W/mapr.err) tries named, expected 12"
grep -qx "reelmap: $D0: file 1 block 1: try 3 of 3 read" $W/mapr.err || why "no third try of file 1 block 1"
verdict "reelmap -r 3 on the drive: the marginal blocks listed as read, every try named"

# reelrescue: the capture without tries (marg0.tap, its bad blocks as bad
# records) against the reel once more, with 3 tries a bad block. Only the bad
# blocks are read: the log holds reads at 5 places, those of the 5 bad
# blocks, and the tape is spaced over the rest.
put_drive $W/marg.tap $D0
rm -f $W/resc.tap
mt -f $D0 rewind
: > $OPS
(cd $W && timeout $TLIM reelrescue -r 3 -o $W/resc.tap $W/marg0.tap $D0 > $W/resc.out 2> $W/resc.err; echo "exit status $?" >> $W/resc.out)
cp $OPS $W/drive/resc.ops
grep -qx "exit status 2" $W/resc.out || why "$(tail -1 $W/resc.out), expected exit status 2: $(cat $W/resc.err)"
cmp $W/marg3.tap $W/resc.tap > /dev/null 2>&1 || why "rescued: $(lay $W/resc.tap), expected $(lay $W/marg3.tap)"
grep -qx 'bad blocks: 5 in IMAGE, 3 recovered, 2 remain' $W/resc.out || why "closing line: $(tail -2 $W/resc.out | head -1)"
awk "$input_log"' cmd == "read" { at[from] = 1 } cmd == "rewind" { print "rewound" }
     END { n = 0; for (k in at) n++; print n }' $W/drive/resc.ops > $W/n
[ "$(cat $W/n)" = 5 ] || why "reads at $(cat $W/n | tr '\n' ' ')places, expected the 5 bad blocks only"
tries resc
sed 's/^/    /' $W/resc.out | head -8 >> $W/note
verdict "reelrescue -r 3 of the capture against the drive: the marginal blocks recovered, good blocks never read"

# The same rescue killed (SIGKILL) between two tries at file 1 block 2, a
# bad block (after the marginal blocks of file 0 and of file 1 block 1 are
# recovered, before those of files 2 and 3 are tried), the reel rewound and
# the rescue resumed: the OUT, the table and the exit status of the one run
# above (what the first run recovered kept, the tries of both runs counted
# together), every try named once over both runs, none of the first made
# again, and nothing of the rescue left but OUT.  A bad block fails every
# read, so a read the kill cuts off before the journal has it changes no
# outcome.
put_drive $W/marg.tap $D0
rm -f $W/rescr.tap $W/rescr.tap.*
mt -f $D0 rewind
(cd $W && exec reelrescue -r 3 -o $W/rescr.tap $W/marg0.tap $D0 > $W/rescr1.out 2> $W/rescr1.err) &
rr_pid=$!
rr_n=0
while ! grep -q ': file 1 block 2: try 1 of 3 failed$' $W/rescr1.err 2> /dev/null && [ $rr_n -lt 6000 ]; do
  usleep 10000
  rr_n=$((rr_n + 1))
done
kill -9 $rr_pid 2> /dev/null
wait $rr_pid 2> /dev/null
grep -q ': file 1 block 2: try 1 of 3 failed$' $W/rescr1.err || why "the rescue made no try at file 1 block 2: $(cat $W/rescr1.err)"
grep -q ': file 1 block 2: try 3 of 3 ' $W/rescr1.err && why "the rescue was killed after its last try at file 1 block 2"
[ -f $W/rescr.tap.journal ] || why "no journal of the rescue killed"
[ ! -f $W/rescr.tap ] || why "OUT written by the rescue killed"
echo "killed after: $(grep -c ': try ' $W/rescr1.err) tries; journal: $(tr '\n' ';' < $W/rescr.tap.journal)" >> $W/note
mt -f $D0 rewind
(cd $W && timeout $TLIM reelrescue --resume -r 3 -o $W/rescr.tap $W/marg0.tap $D0 > $W/rescr.out 2> $W/rescr.err; echo "exit status $?" >> $W/rescr.out)
cmp $W/rescr.out $W/resc.out > /dev/null 2>&1 || why "resumed: $(cat $W/rescr.out); one run: $(cat $W/resc.out)"
cmp $W/rescr.tap $W/resc.tap > /dev/null 2>&1 || why "resumed OUT: $(lay $W/rescr.tap), one run's: $(lay $W/resc.tap)"
[ "$(cat $W/rescr1.err $W/rescr.err | grep -c ': try ')" = "$(grep -c ': try ' $W/resc.err)" ] ||
  why "tries named over both runs: $(cat $W/rescr1.err $W/rescr.err | grep ': try ' | tr '\n' ';'); in one run: $(grep -c ': try ' $W/resc.err)"
cat $W/rescr1.err $W/rescr.err | grep ': try ' | sort | uniq -d > $W/twice
[ ! -s $W/twice ] || why "tries made twice: $(cat $W/twice)"
grep -q ': file 1 block 1: try' $W/rescr.err && why "the resumed rescue tried a block the first recovered"
grep -q ': file 1 block 2: try 3 of 3 failed$' $W/rescr.err || why "the resumed rescue did not go on with file 1 block 2"
[ "$(ls $W/rescr.tap*)" = "$W/rescr.tap" ] || why "left beside OUT: $(ls $W/rescr.tap*)"
verdict "reelrescue -r 3 killed between tries on the drive, rewound and resumed: the one run's OUT and table, each try once"

# A capture whose file 0 is one block longer than the reel's: that file is
# taken from the capture alone, with the reason; the others are rescued.
mkimg long0 BAD 800 600 600 FM 500 BAD BAD 450 FM 250 BAD FM 200 BAD FM FM
put_drive $W/marg.tap $D0
rm -f $W/resc2.tap
mt -f $D0 rewind
(cd $W && timeout $TLIM reelrescue -r 3 -o $W/resc2.tap $W/long0.tap $D0 > $W/resc2.out 2> $W/resc2.err; echo "exit status $?" >> $W/resc2.out)
grep -qx "exit status 2" $W/resc2.out || why "$(tail -1 $W/resc2.out), expected exit status 2"
grep -q 'file 0 taken from IMAGE alone: it holds fewer blocks than IMAGE.s 4' $W/resc2.err || why "no reason: $(cat $W/resc2.err)"
grep -qE '^ +0 +0 +[0-9]+  layout differs$' $W/resc2.out || why "table: $(head -2 $W/resc2.out | tail -1)"
[ "$(lay $W/resc2.tap)" = "BAD 800 600x2 FM 500 400 BAD 450 FM 250 300 FM 200 BAD FM FM" ] ||
  why "rescued: $(lay $W/resc2.tap)"
verdict "reelrescue against a reel whose layout differs: that file is refused, with the reason"

# === reelcat ===================================================================
# An ANSI-labelled tape of two data sets of variable records (D), on the
# drive and as an image: the second data set by name and by number gives
# the same text on both; the drive is never rewound, the first data set's
# data never read (by name only label blocks are, by number only the header
# labels right before the file), and the tape stands after the file's mark.
# This guest has no gconv modules for its static programs: labels in ASCII
# give their code, but a file whose code must be told from its bytes is
# refused with the reason rather than written as wrong text.
tapeio mk $W/cat.tap "T:$(ansi_vol1)" \
  "T:$(ansi_hdr1 HDR1 NOTES.TXT 1 0)" "T:$(ansi_hdr2 HDR2)" FM "T:0009FIRST0004001210 CHARS^^^^^^^^^^^^^^^" FM \
  "T:$(ansi_hdr1 EOF1 NOTES.TXT 1 1)" "T:$(ansi_hdr2 EOF2)" FM \
  "T:$(ansi_hdr1 HDR1 SECOND 2 0)" "T:$(ansi_hdr2 HDR2)" FM T:0010SECOND T:0008LAST FM \
  "T:$(ansi_hdr1 EOF1 SECOND 2 2)" "T:$(ansi_hdr2 EOF2)" FM FM
put_drive $W/cat.tap $D0
for what in SECOND 4; do
  mt -f $D0 rewind
  : > $OPS
  timeout $TLIM reelcat --text $D0 $what > $W/catd.out 2> $W/catd.err; st=$?
  cp $OPS $W/drive/cat$what.ops
  [ $st = 0 ] || why "reelcat $what on the drive: exit status $st: $(cat $W/catd.err)"
  timeout $TLIM reelcat --text $W/cat.tap $what > $W/cati.out 2> $W/cati.err; st=$?
  [ $st = 0 ] || why "reelcat $what on the image: exit status $st: $(cat $W/cati.err)"
  [ "$(cat $W/catd.out)" = "$(printf 'SECOND\nLAST')" ] || why "reelcat $what on the drive wrote: $(cat $W/catd.out)"
  cmp -s $W/catd.out $W/cati.out || why "reelcat $what: the drive and the image differ"
  # The drive's objects count from 1, marks among them: 5 is the first data
  # set's block, 10 the second's HDR1.
  awk -v what=$what "$input_log"' cmd == "rewind" { print "rewound" }
       cmd == "read" && (from == 5 || (what == 4 && from < 10)) { print "read object " $4 }' \
    $W/drive/cat$what.ops | sort -u > $W/n
  [ ! -s $W/n ] || why "reelcat $what: $(tr '\n' ' ' < $W/n)"
  tapeio pos $D0 | grep -q '^file 5 block 0' || why "reelcat $what left the drive at $(tapeio pos $D0)"
done
mt -f $D0 rewind
timeout $TLIM reelcat --text $D0 0 > $W/catd.out 2> $W/catd.err; st=$?
[ $st = 1 ] || why "reelcat --text of the labels' file: exit status $st, expected 1"
grep -q '^reelcat: /dev/nst0: file 0: its code cannot be told: --code names it$' $W/catd.err ||
  why "no reason for the refused --text: $(cat $W/catd.err)"
[ ! -s $W/catd.out ] || why "reelcat --text wrote text it could not tell: $(cat $W/catd.out)"
verdict "reelcat by name and by number on the drive and the image: the same text, no data read before the file"

# What the drive says (block-size mode, counters, TapeAlert): a file of its own.
. ./facts.sh

echo "SKIPPED $nskip"
echo "RESULT $npass $nfail"
