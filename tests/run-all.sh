#!/usr/bin/env bash
# Builds reeltools and runs every test, in phases: the unit and
# end-to-end tests, the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets side by side for a bounded
# time each, the Debian package, the README's quick start in a fresh minimal
# Debian root, and the real-drive tests in a QEMU guest.  Installs what a
# fresh Debian machine lacks first (as root, from the machine's package
# sources).
#
# The phases run in three lanes side by side (the tests, then the same under
# the sanitizers; the fuzz targets, then the package; the quick start, then
# the drive), and every phase runs, whatever the one before it did.  Its
# output streams as it comes, each line after the phase's name in brackets,
# and is kept in build/run-all/NAME.log.  The run ends with one summary of
# every phase and the line "phases: N passed, N failed"; the exit status is
# 0 only when every phase passed.
#
# Environment: JOBS (parallel jobs, default: all cores), FUZZ_SECONDS
# (each fuzz target's time, default 60), SKIP_DRIVE=1 to leave out the QEMU
# guest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

. tests/packages.sh
install_missing run-all $reeltools_build_packages libgtest-dev clang
# The compression of the image formats; the tests' compressors and the
# independent AWS and HET implementation they check against (Hercules);
# the archivers whose archives the contents recogniser is tried on (cpio,
# dump on an ext2 image that mke2fs makes) and file, which it is checked
# against.
install_missing run-all gzip bzip2 xz-utils zstd hercules cpio dump e2fsprogs file
# The capture report's pages in chromium, against tidy.
install_missing run-all $reeltools_page_packages
# sg_logs, the independent decoder of the drives' log pages (on the host and in the drive guest).
install_missing run-all sg3-utils
# strace: the tests' faults injected into system calls (a failed fsync, a
# read held back while a signal comes); without it those cases are skipped.
install_missing run-all strace
# The fuzzers' runtime libraries, of the clang that is installed.
install_missing run-all "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
# What the package check, the quick start and the drive tests install for
# themselves, installed here once: their lanes run side by side, and two
# installs at once would fight over apt's lock.
install_missing run-all dpkg-dev file lintian debootstrap
if [ "${SKIP_DRIVE:-0}" != 1 ]; then install_missing run-all qemu-system-x86; fi

logs=build/run-all
rm -rf "$logs"
mkdir -p "$logs"

# phase NAME CMD...: runs CMD (a command or a function below) with its output
# logged in $logs/NAME.log and streamed, each line after "[NAME] ", and
# leaves for the summary in $logs/NAME.result whether it passed, how long
# it took and its figures: the last line it printed of ctest's closing line,
# "N passed, N failed", or "summary: ...".
phase() {
  local name=$1 log rc t0 figures
  shift
  log=$logs/${name// /-}.log
  printf '== %s: started\n' "$name"
  t0=$(date +%s)
  set +e
  (set -e; "$@") 2>&1 | tee "$log" | sed -u "s/^/[$name] /"
  rc=${PIPESTATUS[0]}
  set -e
  figures=$({ grep -E 'tests passed, [0-9]+ tests failed out of|^[0-9]+ passed, [0-9]+ failed|^summary: ' "$log" ||
    true; } | tail -n 1 | sed 's/^summary: //')
  if [ "$rc" = 0 ]; then
    printf '%-18s ok      %4d s  %s\n' "$name" $(($(date +%s) - t0)) "$figures" >"$logs/${name// /-}.result"
  else
    printf '%-18s FAILED  %4d s  %s(status %d, log in %s)\n' "$name" $(($(date +%s) - t0)) \
      "${figures:+$figures }" "$rc" "$log" >"$logs/${name// /-}.result"
  fi
  printf '== %s: %s\n' "$name" "$([ "$rc" = 0 ] && echo passed || echo FAILED)"
}

# skip NAME WHY: a phase left out, named in the summary.
skip() { printf '%-18s skipped         %s\n' "$1" "$2" >"$logs/${1// /-}.result"; }

# tests DIR CMAKE-OPTIONS...: configure and build in DIR, run its tests.
tests() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DREELTOOLS_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

# The fuzz targets and their committed seed corpora, which stay as they are,
# and flags of a target's own.  The image readers take no allocation above
# 64 MiB: memory that grows with a hostile input is a finding there (the
# sanitizer's quarantine alone takes 256 MiB of the 2 GiB a run may hold).
fuzz_targets=(
  "image_fuzz              tests/fuzz/corpus         -malloc_limit_mb=64"
  "formats_fuzz            tests/fuzz/corpus         -malloc_limit_mb=64"
  "st_fuzz                 tests/fuzz/st-corpus"
  "engine_reelcopy_fuzz    tests/fuzz/engine-corpus"
  "engine_reeldump_fuzz    tests/fuzz/engine-corpus"
  "reelmap_fuzz            tests/fuzz/reelmap-corpus -malloc_limit_mb=64"
  "bag_check_fuzz          tests/fuzz/bag-corpus"
  "options_reelcopy_fuzz   tests/fuzz/options-corpus"
  "options_reeldump_fuzz   tests/fuzz/options-corpus"
  "options_reelmap_fuzz    tests/fuzz/options-corpus"
  "options_bandclimb_fuzz  tests/fuzz/options-corpus"
)

# fuzz_one TARGET SEEDS [FLAGS...]: runs the libFuzzer target TARGET for
# FUZZ_SECONDS from SEEDS, with its own flags; new inputs go to
# build-fuzz/corpus-TARGET, findings to build-fuzz/findings-TARGET/, its
# output to build-fuzz/findings-TARGET.out.  A target that outlives its time
# by a minute is stopped.
fuzz_one() {
  local target=$1 seeds=$2 corpus=build-fuzz/corpus-$1 findings=build-fuzz/findings-$1
  shift 2
  mkdir -p "$corpus" "$findings"
  timeout -k 10 $((fuzz_seconds + 60)) "build-fuzz/tests/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 \
    -rss_limit_mb=2048 "$@" -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" \
    >"$findings.out" 2>&1
}

# retime TARGET: true when the target failed only by timeouts and each of
# them, run again alone, takes less than the fuzzers' limit; such an input
# is moved out of the findings to build-fuzz/slow-TARGET/.
retime() {
  local target=$1 dir=build-fuzz/findings-$1 f t0
  [ -n "$(find "$dir" -type f)" ] || return 1
  [ -z "$(find "$dir" -type f ! -name 'timeout-*')" ] || return 1
  for f in "$dir"/timeout-*; do
    t0=$(date +%s)
    if ! timeout -k 10 60 "build-fuzz/tests/fuzz/$target" -timeout=10 -rss_limit_mb=2048 "$f" \
      >"$f.again" 2>&1; then
      echo "$target: $(basename "$f") times out again on its own"
      return 1
    fi
    echo "$target: $(basename "$f") ran in $(($(date +%s) - t0)) s on its own: the timeout was the machine's load"
    mkdir -p "build-fuzz/slow-$target"
    mv "$f" "$f.again" "build-fuzz/slow-$target/"
  done
}

# fuzz: builds every fuzz target and runs them at the same time (each is
# one process; at most JOBS at once), FUZZ_SECONDS each.  Prints each
# target's executions, coverage (libFuzzer's cov and ft) and findings, the
# end of the output of a target that failed, and a summary of them all.
fuzz() {
  local entry target seeds flags names=() pids=() rcs=() i rc=0 runs cov findings total=0 line
  for entry in "${fuzz_targets[@]}"; do
    read -r target seeds flags <<<"$entry"
    names+=("$target")
  done
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DREELTOOLS_FUZZ=ON -DREELTOOLS_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target "${names[@]}"
  for entry in "${fuzz_targets[@]}"; do
    read -r target seeds flags <<<"$entry"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "fuzzing $target for $fuzz_seconds s"
    # shellcheck disable=SC2086 # the flags are words of their own
    fuzz_one "$target" "$seeds" $flags &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    rcs[i]=0
    wait "${pids[i]}" || rcs[i]=$?
  done
  # A timeout found while every lane kept the cores busy is run again on
  # its own, once all the targets have stopped: one that then runs in time
  # was the machine's load, and is said but not a failure; one that times
  # out again is a hang, and a crash or a leak is always a finding.
  for i in "${!names[@]}"; do
    retime "${names[i]}" || continue
    rcs[i]=0
  done
  line=""
  for i in "${!names[@]}"; do
    target=${names[i]}
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/findings-$target.out" | tail -n 1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "build-fuzz/findings-$target.out" | tail -n 1)
    findings=$(find "build-fuzz/findings-$target" -type f | wc -l)
    total=$((total + findings))
    printf '%-22s %10s runs  %-20s %d findings (status %d)\n' "$target" "${runs:-no}" "${cov:-cov: ? ft: ?}" \
      "$findings" "${rcs[i]}"
    if [ "${rcs[i]}" != 0 ]; then
      rc=1
      tail -n 40 "build-fuzz/findings-$target.out" | sed "s/^/  $target: /"
    fi
    line+="${line:+, }$target ${runs:-no} runs"
  done
  echo "summary: $total findings; $line"
  return "$rc"
}

# The phases in three lanes side by side, each lane's phases one after the
# other: none of them shares a build directory or a scratch file with
# another, and most of each phase's time is a build or a guest that a core
# or two keep busy, so side by side they end in about the time of the
# longest lane.
t_all=$(date +%s)
order=()
lane_a() {
  phase "tests" tests build
  phase "sanitizer tests" tests build-sanitize -DREELTOOLS_SANITIZE=ON
}
lane_b() {
  phase "fuzz" fuzz
  phase "package" bash tests/package/check.sh
}
lane_c() {
  phase "quick start" bash tests/quickstart/run.sh
  if [ "${SKIP_DRIVE:-0}" != 1 ]; then
    phase "drive" bash tests/drive/run.sh
  else
    skip "drive" "SKIP_DRIVE=1"
  fi
}
order=("tests" "sanitizer tests" "fuzz" "package" "quick start" "drive")
lane_a &
pa=$!
lane_b &
pb=$!
lane_c &
pc=$!
wait "$pa" "$pb" "$pc" || true

npass=0
nfail=0
# A failed phase's own words again, last, where a reader of only the end of
# the output (a CI page) sees them: ctest's list of failed tests, or the end
# of a fuzz target's report with its finding.
for name in "${order[@]}"; do
  result=$logs/${name// /-}.result
  log=$logs/${name// /-}.log
  if [ -f "$result" ] && grep -q '^.\{18\} ok ' "$result"; then continue; fi
  [ -f "$log" ] || continue
  printf '\n== %s FAILED; the end of its log:\n' "$name"
  if grep -q 'The following tests FAILED' "$log"; then
    sed -n '/The following tests FAILED/,$p' "$log" | head -n 40
  else
    tail -n 60 "$log"
  fi
done
printf '\n== summary\n'
for name in "${order[@]}"; do
  result=$logs/${name// /-}.result
  if [ ! -f "$result" ]; then
    printf '%-18s FAILED          (no result: the lane stopped before it)\n' "$name"
    nfail=$((nfail + 1))
    continue
  fi
  cat "$result"
  if grep -q '^.\{18\} ok ' "$result"; then npass=$((npass + 1)); elif grep -q '^.\{18\} FAILED ' "$result"; then
    nfail=$((nfail + 1))
  fi
done
echo "all phases: $(($(date +%s) - t_all)) s"
echo "phases: $npass passed, $nfail failed"
[ "$nfail" = 0 ]
