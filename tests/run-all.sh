#!/usr/bin/env bash
# Builds reeltools and runs every test: the unit and end-to-end tests, the
# same again under AddressSanitizer and UndefinedBehaviorSanitizer, the image
# reader's fuzz target for a bounded time, and the real-drive tests in a QEMU
# guest.  Installs what a fresh Debian machine lacks first.
#
# Environment: JOBS (parallel jobs, default: all cores), FUZZ_SECONDS
# (default 60), SKIP_DRIVE=1 to leave out the QEMU guest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

need=()
for pkg in cmake make g++ libgtest-dev clang libclang-rt-14-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "run-all: installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

step() { printf '\n== %s\n' "$*"; }

step "build and test"
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

step "build and test with -fsanitize=address,undefined"
cmake -S . -B build-sanitize -DREELTOOLS_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize -j "$jobs" --output-on-failure

step "fuzz the image reader for ${FUZZ_SECONDS:-60} s"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DREELTOOLS_FUZZ=ON -DREELTOOLS_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target image_fuzz
# New inputs go to the build tree; the committed seed corpus stays as it is.
mkdir -p build-fuzz/corpus
build-fuzz/tests/fuzz/image_fuzz -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 build-fuzz/corpus tests/fuzz/corpus 2>&1 | tail -n 12

step "fuzz the st adaptation on the fake driver for ${FUZZ_SECONDS:-60} s"
cmake --build build-fuzz -j "$jobs" --target st_fuzz
mkdir -p build-fuzz/st-corpus
build-fuzz/tests/fuzz/st_fuzz -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 build-fuzz/st-corpus tests/fuzz/st-corpus 2>&1 | tail -n 12

if [ "${SKIP_DRIVE:-0}" != 1 ]; then
  step "real tape drives in a QEMU guest"
  bash tests/drive/run.sh
fi
