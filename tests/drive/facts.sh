# === what the drive says: block-size mode, counters, TapeAlert ==================
# Sourced by cases.sh in the guest, with its helpers. The emulated drive
# (tgt-ssc.patch 9 to 12) honours a block size set with mt setblk for
# fixed-block reads, counts per tape what LOG SENSE reports, raises a
# TapeAlert flag where a block says so (tapeio mk ALERT:F:N), and refuses
# LOG SENSE while /tmp/ssc-no-log-sense exists. drivefacts prints what the
# tape layer reads of a drive, as {"drive": ...}.

# mode DEV: the driver's block size
mode() { tapeio mode $1 | sed 's/^block size //'; }
setblk() { mt -f $1 setblk $2 || why "mt -f $1 setblk $2 failed"; }
at512() { for d in "$@"; do [ "$(mode $d)" = 512 ] || why "$d is at block size $(mode $d) after the run, not 512"; done; }
# switched TAG TAPE...: the drive side's standard error holds the line that
# each of those tapes (IN, OUT) was switched; it is taken out, for "same"
switched() {
  t=$1
  shift
  case $(head -1 $W/drive/$t.raw 2>/dev/null) in reelcopy*) p=reelcopy ;; *) p=reeldump ;; esac
  for d in "$@"; do
    l="$p: $d: the drive was set to fixed blocks of 512 bytes: it reads variable blocks for this run, and is set to 512 again at the end (--fixed-block keeps the mode)"
    grep -qxF "$l" $W/drive/$t.err || why "drive: no line that $d was switched: $(cat $W/drive/$t.err)"
    grep -vxF "$l" $W/drive/$t.err > $W/err.tmp; cp $W/err.tmp $W/drive/$t.err
  done
}
# ops_of LOG MARGINAL...: what the emulated drive counted for the input drive
# in a run read from the load point, from its log: "READS BYTES MEDIUM
# CORRECTED REREADS"; MARGINAL: the places of the marginal blocks on the tape
# (from 0), whose failed reads are rereads and whose first read after them
# an error corrected
ops_of() {
  f=$1
  shift
  awk -v marg="$*" '
    BEGIN { k = split(marg, list, " ") }
    $1 == "/tmp/tape1.img" && $2 == "read" {
      if (!n++) { for (i = 1; i <= k; i++) is_marg[list[i] + $4] = 1 }
      b += $7
      if ($6 == "medium") { m++; failed[$4]++; if (is_marg[$4]) r++ }
      else if ($7 > 0 && failed[$4] > 0 && !fixed[$4]) { fixed[$4] = 1; c++ }
    }
    END { printf "%d %d %d %d %d\n", n, b, m, c, r }' $f
}
# dif JSON PAGE KEY: that difference in drivefacts' JSON
dif() { grep -o "\"$2\":{[^}]*}" $1 | head -1 | grep -o "\"$3\":-*[0-9]*" | cut -d: -f2; }

# --- a drive in fixed-block mode: every block read exactly, the mode set back ---------
mkimg mixed 512 800 1024 FM 80 32768 700 FM 512x3 100 FM FM
put_drive $W/mixed.tap $D0; cp $W/mixed.tap $W/image/in.tap
setblk $D0 512
both mixd reeldump IN; status mixd 0; switched mixd IN; same mixd; at512 $D0
verdict "mt setblk 512, then reeldump: every block as on the image; the drive at 512 again"
both mixs reelcopy IN; status mixs 0; switched mixs IN; same mixs; at512 $D0
verdict "mt setblk 512, then reelcopy scan: the same"
blank1; setblk $D1 512
both mixc reelcopy IN OUT; status mixc 0; switched mixc IN OUT; same mixc
setblk $D1 0; tapes mixc "$(lay $W/mixed.tap)"; setblk $D1 512; at512 $D0 $D1
verdict "both drives at 512, reelcopy drive to drive: variable blocks written, both at 512 again"

# SIGTERM in the middle: the block size is set again on the way out.
# term TAG CMD...: CMD started in $W/TAG, killed after its 20th read; it ends
# by the signal (status 143), or with the status in $termst for a program
# that stops at it (reelbag: 4, no bag)
term() {
  t=$1
  shift
  rm -rf $W/$t; mkdir -p $W/$t
  mt -f $D0 rewind; mt -f $D1 rewind
  : > $OPS
  (cd $W/$t && exec "$@" > $W/$t.out 2> $W/$t.err) &
  pid=$!
  i=0
  while [ "$(grep -c '^/tmp/tape1.img read' $OPS)" -lt 20 ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  kill -TERM $pid
  wait $pid 2> /dev/null; st=$?
  [ $st = ${termst:-143} ] || why "$1 ended with status $st after SIGTERM, not ${termst:-143}: $(cat $W/$t.err)"
  n=$(grep -c '^/tmp/tape1.img read' $OPS)
  [ "$n" -lt 120 ] || why "the run was not stopped in the middle: $n reads"
}
mkimg long 4096x120 FM FM
put_drive $W/long.tap $D0
setblk $D0 512
term termd reeldump $D0; at512 $D0
verdict "reeldump killed by SIGTERM in the middle: the drive at 512 again"
blank1
term termc reelcopy $D0 $D1; at512 $D0 $D1
verdict "reelcopy drive to drive killed by SIGTERM: both drives at 512 again"

# --fixed-block reads as the drive stands: st asks for count blocks of 512 in
# one READ; the emulated drive sends the 512-byte block and ends the READ at
# the 800-byte block (ILI, the head after it), which st spaces back over and
# fails with EIO; every read after it meets that block again, and the run ends
# with a read error. What st and the emulation gave in this guest.
setblk $D0 0; put_drive $W/mixed.tap $D0; setblk $D0 512
run drive fixd reelcopy --fixed-block IN
grep -qx "exit status 6" $W/drive/fixd.out || why "$(tail -1 $W/drive/fixd.out), expected exit status 6"
grep -q "number of blocks = *1$" $W/drive/fixd.out || why "blocks: $(grep 'number of blocks' $W/drive/fixd.out)"
grep -q "number of bytes  = *512$" $W/drive/fixd.out || why "bytes: $(grep 'number of bytes' $W/drive/fixd.out)"
grep -q 'was set to fixed blocks' $W/drive/fixd.err && why "the mode was switched with --fixed-block"
awk '$1 == "/tmp/tape1.img" && $2 == "read" { n[$6 " " $7]++ } END { for (k in n) print n[k] " x " k }' \
  $W/drive/fixd.ops | sort | tr '\n' ';' > $W/fixd.reads
[ "$(cat $W/fixd.reads)" = "1 x ili 512;11 x ili 0;" ] ||
  why "the READs (count x outcome bytes): $(cat $W/fixd.reads), expected 1 x ili 512;11 x ili 0;"
echo "$(grep -c 'bad block passed' $W/drive/fixd.err) bad blocks named; the READs: $(cat $W/fixd.reads)" >> $W/note
at512 $D0
verdict "--fixed-block in fixed-block mode: one 512-byte block, then a read error at the 800-byte block; mode kept"
setblk $D0 0; setblk $D1 0

# --- the counters: what the emulation counted, from its log -------------------------
mkimg cnt 800x2 FM BAD 700 MARGINAL:1:600 FM 500 MARGINAL:5:300 BAD 400 FM FM
put_drive $W/cnt.tap $D0; mt -f $D0 rewind
: > $OPS; rm -rf $W/pg; mkdir -p $W/pg
drivefacts --read --rereads 3 --pages $W/pg $D0 > $W/cnt.json 2> $W/cnt.err || why "drivefacts: $(cat $W/cnt.err)"
set -- $(ops_of $OPS 5 8)
for k in "read_errors bytes_processed $2" "read_errors uncorrected $3" "read_errors corrected $4" \
         "read_errors rereads $5" "sequential bytes_read $2" "sequential bytes_to_host $2" "st read_cnt $1" \
         "write_errors bytes_processed 0"; do
  set -- $k
  [ "$(dif $W/cnt.json $1 $2)" = "$3" ] || why "$1 $2: $(dif $W/cnt.json $1 $2), the emulation counted $3"
done
for k in '"vendor":"IET"' '"product":"VIRTUAL-TAPE"' '"serial":"beaf11"' '"block_limits":{"min":4,"max":1048576' \
         '"density":{"code":0,"name":"default"}' '"unsupported":[]'; do
  grep -qF "$k" $W/cnt.json || why "no $k in the facts"
done
echo "$(cat $W/cnt.err); the drive object: $(cut -c1-1200 $W/cnt.json)..." >> $W/note
verdict "counters of a reel with bad and marginal blocks: the differences are what the emulation counted"

mt -f $D0 rewind; put_drive $W/cnt.tap $D0; mt -f $D0 rewind
: > $OPS
run drive cntr reelcopy -r 3 IN IMG
set -- $(ops_of $W/drive/cntr.ops 5 8)
[ "$4" = 1 ] && e=error || e=errors
grep -qx "reelcopy: IN: the drive corrected $4 read $e on this tape (SCSI error counters)" $W/drive/cntr.err ||
  why "no line of $4 corrected errors: $(cat $W/drive/cntr.err)"
verdict "reelcopy -r 3: the read errors the drive corrected, as the emulation counted them"

# --- TapeAlert: a flag raised mid-tape named at the next mark; --stop-on-alert ------
mkimg alert 800 FM 700 ALERT:5:600 650 FM 500 FM FM
put_drive $W/alert.tap $D0
# alerted TAG PROG: PROG's run TAG read the alert tape to its end, naming its
# flag at the mark after file 1 and again after the run
alerted() {
  grep -qx "exit status 0" $W/drive/$1.out || why "$(tail -1 $W/drive/$1.out), expected exit status 0"
  grep -qx "$2: IN: the drive raised TapeAlert 5, Read failure, at the file mark after file 1" $W/drive/$1.err ||
    why "the flag is not named at the mark after file 1: $(cat $W/drive/$1.err)"
  grep -qx "$2: IN: TapeAlert flags of this run: 5 Read failure" $W/drive/$1.err ||
    why "no closing line of the flags: $(cat $W/drive/$1.err)"
}
run drive al reeldump IN
alerted al reeldump
verdict "a TapeAlert flag raised in file 1 is named at the mark after it"
run drive als reeldump --stop-on-alert IN
grep -qx "exit status 6" $W/drive/als.out || why "$(tail -1 $W/drive/als.out), expected exit status 6"
grep -qx "reeldump: read error" $W/drive/als.out || why "no read error line: $(cat $W/drive/als.out)"
grep -qx "reeldump: number of files  =          2" $W/drive/als.out || why "$(grep 'number of files' $W/drive/als.out)"
grep -qx "reeldump: IN: --stop-on-alert: the run ends at this mark, the tape standing after it" $W/drive/als.err ||
  why "no line of the stop: $(cat $W/drive/als.err)"
[ "$(cd $W/drive/als && ls | tr '\n' ' ')" = "file_0 file_1 file_2 " ] || why "disc files: $(cd $W/drive/als && ls)"
rest $D0 "500 FM FM"
verdict "--stop-on-alert: the run ends at that mark with status 6, the tape after it"

# --- LOG SENSE refused: unsupported, the run unchanged ------------------------------
mkimg plain 800x2 FM 700 FM FM
put_drive $W/plain.tap $D0
run drive lsok reeldump IN
touch /tmp/ssc-no-log-sense
run drive lsno reeldump IN
mt -f $D0 rewind; drivefacts --read $D0 > $W/lsno.json 2> $W/lsno.err || why "drivefacts: $(cat $W/lsno.err)"
rm -f /tmp/ssc-no-log-sense
for f in out err; do cmp $W/drive/lsok.$f $W/drive/lsno.$f > /dev/null || why "$f differs: $(diff $W/drive/lsok.$f $W/drive/lsno.$f)"; done
grep -q '"read_errors":"unsupported"' $W/lsno.json || why "the counters are not unsupported: $(cut -c1-400 $W/lsno.json)"
grep -qF '"unsupported":["LOG SENSE: ILLEGAL REQUEST, invalid command operation code"]' $W/lsno.json ||
  why "no refusal of LOG SENSE recorded: $(cut -c1-400 $W/lsno.json)"
verdict "LOG SENSE refused: recorded as unsupported, the run unchanged"

# --- reelmap: the mode, the counters, the flags ------------------------------------
# switched TAG PROG DEV: PROG's standard error of TAG says that DEV was switched
mapswitched() {
  l="$2: $3: the drive was set to fixed blocks of 512 bytes: it reads variable blocks for this run, and is set to 512 again at the end (--fixed-block keeps the mode)"
  grep -qxF "$l" $1 || why "no line that $3 was switched: $(cat $1)"
}
put_drive $W/mixed.tap $D0; cp $W/mixed.tap $W/image/in.tap
setblk $D0 512; mt -f $D0 rewind
side=drive listing drive $W/map.d; mapswitched $W/map.err reelmap $D0; at512 $D0
side=image listing image $W/map.i
diff -u $W/map.i $W/map.d > $W/diff || { why "reelmap differs (--- image, +++ drive):"; cat $W/diff >> $W/why; }
verdict "mt setblk 512, then reelmap -c: every block and digest as on the image; the drive at 512 again"
put_drive $W/long.tap $D0; setblk $D0 512
term termm reelmap $D0; at512 $D0
verdict "reelmap killed by SIGTERM in the middle: the drive at 512 again"
setblk $D0 0

put_drive $W/cnt.tap $D0
# the page (--html) of the same run: what the drive said beside the listing
run drive cntm reelmap -r 3 --json --html cnt.html IN
grep -qx "exit status 2" $W/drive/cntm.out || why "$(tail -1 $W/drive/cntm.out), expected exit status 2"
set -- $(ops_of $W/drive/cntm.ops 5 8)
for k in "read_errors bytes_processed $2" "read_errors uncorrected $3" "read_errors corrected $4" \
         "read_errors rereads $5" "sequential bytes_read $2" "sequential bytes_to_host $2" "st read_cnt $1"; do
  set -- $k
  [ "$(dif $W/drive/cntm.out $1 $2)" = "$3" ] || why "$1 $2: $(dif $W/drive/cntm.out $1 $2), the emulation counted $3"
done
c=$(dif $W/drive/cntm.out read_errors corrected)
[ "$c" = 1 ] && e=error || e=errors
grep -qx "reelmap: IN: the drive corrected $c read $e on this tape (SCSI error counters)" $W/drive/cntm.err ||
  why "no line of $c corrected errors: $(cat $W/drive/cntm.err)"
for k in '"kind":"device"' '"vendor":"IET"' '"serial":"beaf11"' '"block_size":{"at_open":0,"variable_for_run":false}'; do
  grep -qF "$k" $W/drive/cntm.out || why "no $k in reelmap's JSON"
done
# fact NAME PAGE: the value the page gives NAME
fact() { sed -n "s|^<dt>$1</dt><dd>\(.*\)</dd>\$|\1|p" $2; }
set -- $(ops_of $W/drive/cntm.ops 5 8)
p=$W/drive/cntm/cnt.html
for k in "Drive=IET VIRTUAL-TAPE 0001" "Serial number=beaf11" "Block mode=variable blocks" "TapeAlert flags=none" \
         "Write errors over the run (log page 0x02)=none moved" \
         "Read errors over the run (log page 0x03)=Errors corrected with possible delays: $4; Total rewrites or rereads: $5; Total errors corrected: $4; Total times correction algorithm processed: $4; Total bytes processed: $2; Total uncorrected errors: $3"; do
  [ "$(fact "${k%%=*}" $p)" = "${k#*=}" ] || why "the page's ${k%%=*}: $(fact "${k%%=*}" $p), expected ${k#*=}"
done
echo "reelmap --json's drive object: $(sed -n 's/.*"drive":\(.*\),"status":[0-9]*}$/\1/p' $W/drive/cntm.out)" >> $W/note
verdict "reelmap -r 3 --json --html of a reel with bad and marginal blocks: the drive's differences are what the emulation counted, in the JSON and on the page"

put_drive $W/alert.tap $D0
run drive mapal reelmap --html alert.html IN
alerted mapal reelmap
f=$(fact "TapeAlert flags" $W/drive/mapal/alert.html)
[ "$f" = "5 Read failure (at the file mark after file 1)" ] || why "the page's TapeAlert flags: $f"
verdict "reelmap: a TapeAlert flag raised in file 1 is named at the mark after it, and on the page"
run drive mapals reelmap --stop-on-alert IN
cat > $W/mapals.want << 'EOF2'
file 0: 1 blocks, 800 bytes: 800
file 1: 3 blocks, 1950 bytes: 700 600 650
end: the drive raised TapeAlert 5 (Read failure) at the file mark after file 1, --stop-on-alert
total: 2 files, 4 blocks, 2750 bytes, 0 bad blocks
exit status 3
EOF2
diff -u $W/mapals.want $W/drive/mapals.out > $W/diff || { why "reelmap --stop-on-alert (--- expected):"; cat $W/diff >> $W/why; }
grep -qx "reelmap: IN: --stop-on-alert: the run ends at this mark, the tape standing after it" $W/drive/mapals.err ||
  why "no line of the stop: $(cat $W/drive/mapals.err)"
rest $D0 "500 FM FM"
verdict "reelmap --stop-on-alert: the listing ends at that mark with status 3, the tape after it"

put_drive $W/plain.tap $D0
run drive mlsok reelmap --json IN
touch /tmp/ssc-no-log-sense
run drive mlsno reelmap --json IN
rm -f /tmp/ssc-no-log-sense
sed 's/,"drive":.*//' $W/drive/mlsok.out > $W/mlsok.map; sed 's/,"drive":.*//' $W/drive/mlsno.out > $W/mlsno.map
cmp $W/mlsok.map $W/mlsno.map > /dev/null || why "the map differs: $(diff $W/mlsok.map $W/mlsno.map)"
cmp $W/drive/mlsok.err $W/drive/mlsno.err > /dev/null || why "stderr differs: $(diff $W/drive/mlsok.err $W/drive/mlsno.err)"
grep -q '"read_errors":"unsupported"' $W/drive/mlsno.out || why "the counters are not unsupported: $(cut -c1-600 $W/drive/mlsno.out)"
verdict "reelmap --json with LOG SENSE refused: the drive's pages unsupported, the listing unchanged"

# --- reelcmp, reelcat: the mode switched for the run, or kept ------------------------
put_drive $W/mixed.tap $D0; cp $W/mixed.tap $W/image/in.tap; setblk $D0 512
run drive mixcmp reelcmp IN $W/mixed.tap
grep -qx "exit status 0" $W/drive/mixcmp.out || why "reelcmp: $(cat $W/drive/mixcmp.out) $(cat $W/drive/mixcmp.err)"
mapswitched $W/drive/mixcmp.err reelcmp IN; at512 $D0
verdict "mt setblk 512, then reelcmp of the drive and its image: the same; the drive at 512 again"
both mixcat reelcat -o f1 IN 1
status mixcat 0; mapswitched $W/drive/mixcat.err reelcat IN; grep -vxF "$l" $W/drive/mixcat.err > $W/err.tmp
cp $W/err.tmp $W/drive/mixcat.err; same mixcat; at512 $D0
verdict "mt setblk 512, then reelcat of file 1: its blocks as on the image; the drive at 512 again"
run drive mixcatf reelcat --fixed-block -o f0 IN 0
! grep -q 'was set to fixed blocks' $W/drive/mixcatf.err || why "the mode was switched with --fixed-block"
echo "reelcat --fixed-block of file 0 in 512-byte mode: $(tail -1 $W/drive/mixcatf.out); $(head -3 $W/drive/mixcatf.err | tr '\n' ' ')" >> $W/note
at512 $D0
verdict "reelcat --fixed-block: the drive's mode kept"
setblk $D0 0

# --- reelbag: the mode, and the drive named in the bag with what it counted ---------
# bagged TAG STATUS: reelbag's run TAG made its bag (TAG/bag) with STATUS, the
# drive's facts a tag file of both tag manifests, and its own check passes
bagged() {
  b=$W/drive/$1/bag
  grep -qx "exit status $2" $W/drive/$1.out || why "reelbag: $(tail -1 $W/drive/$1.out), expected $2: $(cat $W/drive/$1.err)"
  for m in tagmanifest-sha256.txt tagmanifest-sha512.txt; do
    for f in drive.json report.html; do grep -q "  $f\$" $b/$m || why "$m does not list $f"; done
  done
  reelbag --check $b > $W/chk.out 2>&1 || why "reelbag --check: $(cat $W/chk.out)"
}
# info TAG LABEL: that field of the bag's bag-info.txt
info() { sed -n "s/^$2: //p" $W/drive/$1/bag/bag-info.txt; }
put_drive $W/mixed.tap $D0; setblk $D0 512
run drive mixbag reelbag IN bag
bagged mixbag 0; mapswitched $W/drive/mixbag.err reelbag IN; at512 $D0
[ "$(lay $W/drive/mixbag/bag/data/tape.tap)" = "$(lay $W/mixed.tap)" ] ||
  why "the bag's image: $(lay $W/drive/mixbag/bag/data/tape.tap), expected $(lay $W/mixed.tap)"
[ "$(info mixbag Capture-Drive-Block-Size)" = "512 (read in variable blocks)" ] ||
  why "Capture-Drive-Block-Size: $(info mixbag Capture-Drive-Block-Size)"
verdict "mt setblk 512, then reelbag: the image holds every block as the tape does; the drive at 512 again"
put_drive $W/long.tap $D0; setblk $D0 512
termst=4; term termb reelbag $D0 bag; termst=
at512 $D0
verdict "reelbag stopped by SIGTERM in the middle: the drive at 512 again"
setblk $D0 0

put_drive $W/cnt.tap $D0
run drive cntb reelbag -r 3 IN bag
bagged cntb 2
set -- $(ops_of $W/drive/cntb.ops 5 8)
j=$W/drive/cntb/bag/drive.json
for k in "read_errors bytes_processed $2" "read_errors uncorrected $3" "read_errors corrected $4" \
         "read_errors rereads $5" "sequential bytes_read $2" "st read_cnt $1"; do
  set -- $k
  [ "$(dif $j $1 $2)" = "$3" ] || why "drive.json's $1 $2: $(dif $j $1 $2), the emulation counted $3"
done
set -- $(ops_of $W/drive/cntb.ops 5 8)
for k in "Capture-Drive-Vendor=IET" "Capture-Drive-Product=VIRTUAL-TAPE" "Capture-Drive-Serial=beaf11" \
         "Capture-Drive-Read-Errors-Corrected=$4" "Capture-Drive-Read-Errors-Uncorrected=$3" \
         "Capture-Drive-Read-Retries=$5" "Capture-Drive-Facts=drive.json"; do
  [ "$(info cntb ${k%%=*})" = "${k#*=}" ] || why "bag-info's ${k%%=*}: $(info cntb ${k%%=*}), expected ${k#*=}"
done
grep -q " drive: Serial number: beaf11\$" $W/drive/cntb/bag/capture.log || why "the log does not name the drive"
[ "$(fact Drive $W/drive/cntb/bag/report.html)" = "IET VIRTUAL-TAPE 0001" ] || why "the page does not name the drive"
verdict "reelbag -r 3 of a reel with bad and marginal blocks: the bag names the drive, and what it counted is what the emulation counted"

put_drive $W/alert.tap $D0
run drive alb reelbag --stop-on-alert IN bag
bagged alb 3
grep -qx "reelbag: IN: the drive raised TapeAlert 5, Read failure, at the file mark after file 1" $W/drive/alb.err ||
  why "the flag is not named at the mark after file 1: $(cat $W/drive/alb.err)"
[ "$(info alb Capture-Drive-TapeAlert)" = "5 Read failure" ] || why "Capture-Drive-TapeAlert: $(info alb Capture-Drive-TapeAlert)"
[ "$(lay $W/drive/alb/bag/data/tape.tap)" = "800 FM 700 600 650 FM" ] || why "the bag's image: $(lay $W/drive/alb/bag/data/tape.tap)"
rest $D0 "500 FM FM"
verdict "reelbag --stop-on-alert: a complete bag of the files before the flag's mark, status 3, the tape after the mark"

# --- reelrescue: the mode switched for the rescue, and its page of OUT --------------
put_drive $W/marg.tap $D0; setblk $D0 512; mt -f $D0 rewind
rm -f $W/rescf.tap $W/rescf.html
(cd $W && timeout $TLIM reelrescue -r 3 --html $W/rescf.html -o $W/rescf.tap $W/marg0.tap $D0 > $W/rescf.out 2> $W/rescf.err
  echo "exit status $?" >> $W/rescf.out)
grep -qx "exit status 2" $W/rescf.out || why "$(tail -1 $W/rescf.out), expected exit status 2: $(cat $W/rescf.err)"
mapswitched $W/rescf.err reelrescue $D0; at512 $D0
cmp $W/marg3.tap $W/rescf.tap > /dev/null 2>&1 || why "rescued: $(lay $W/rescf.tap), expected $(lay $W/marg3.tap)"
for k in "Bad blocks of the capture=5" "Recovered by the rescue=3" "Still bad=2" "Drive=IET VIRTUAL-TAPE 0001" \
         "Block mode=fixed blocks of 512 bytes at the open; variable blocks for this run, and set back at the end"; do
  [ "$(fact "${k%%=*}" $W/rescf.html)" = "${k#*=}" ] || why "the page's ${k%%=*}: $(fact "${k%%=*}" $W/rescf.html), expected ${k#*=}"
done
[ "$(grep -c '^<g class="reread"' $W/rescf.html)" = 3 ] || why "$(grep -c '^<g class="reread"' $W/rescf.html) marks of blocks recovered, expected 3"
verdict "mt setblk 512, then reelrescue -r 3 --html against the drive: OUT as in variable mode, the drive at 512 again, the page marks the 3 blocks recovered and names the drive"
setblk $D0 0

# --- every page read here, decoded by sg_logs as well ---------------------------------
if command -v sg_logs > /dev/null; then
  mt -f $D0 rewind; put_drive $W/alert.tap $D0; mt -f $D0 rewind
  drivefacts --read --pages $W/pg $D0 > /dev/null 2> $W/al.err || why "drivefacts: $(cat $W/al.err)"
  n=0
  for h in $W/pg/*.hex; do
    n=$((n + 1))
    sg_logs --in=$h --pdt=1 --brief 2> /dev/null | grep '^  ' | sort > $W/sg.out
    sort ${h%.hex}.txt > $W/our.out
    cmp $W/sg.out $W/our.out > /dev/null || why "${h##*/}: sg_logs: $(tr '\n' ';' < $W/sg.out) here: $(tr '\n' ';' < $W/our.out)"
  done
  grep -qx '  Read failure: 1' $W/pg/mark2-2e.txt || why "the page read at the second mark holds no read failure"
  echo "$n pages compared" >> $W/note
  verdict "every log page read from the drive: sg_logs decodes the same counters and flags"
else
  skip "every log page read from the drive: sg_logs decodes the same" "no sg_logs on the host"
fi
# === end of what the drive says =================================================
