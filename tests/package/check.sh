#!/usr/bin/env bash
# Builds the Debian package of the suite and checks it: its contents
# (dpkg-deb -c), its dependencies, every program run from the package
# unpacked into a scratch directory (dpkg-deb -x) on the sample tape, and
# lintian, which must report no error.  Installs what it needs when missing.
#
#   tests/package/check.sh [BUILD_DIR]     (default build-package)
#
# The package is built as Debian builds its own, with dpkg-buildflags'
# preprocessor, compiler and linker flags and all hardening (fortified
# functions, -z now), and stripped.
# lintian tags kept, all of them informational (I:):
#   binary-has-unneeded-section .comment   CPack strips with plain strip
#
# Ends with "package: ok", or a reason and exit status 1.
set -euo pipefail
cd "$(dirname "$0")/../.."
B=${1:-build-package}
jobs=${JOBS:-8}

fail() { echo "package: $*"; exit 1; }

. tests/packages.sh
install_missing package dpkg-dev file lintian

rm -rf "$B"
mkdir -p "$B"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=None -DREELTOOLS_TESTS=OFF >"$B/check.log" 2>&1 || fail "configure failed (see $B/check.log)"
grep -q 'reelmap: skipped' "$B/check.log" && fail "reelmap is not built: $(grep 'reelmap: skipped' "$B/check.log")"
cmake --build "$B" -j "$jobs" >>"$B/check.log" 2>&1 || fail "build failed (see $B/check.log)"
! grep -n 'warning:' "$B/check.log" || fail "the build warns"
(cd "$B" && cpack -G DEB) >>"$B/check.log" 2>&1 || fail "cpack failed (see $B/check.log)"
# The version CMake took from the project, as the programs print it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$B/CMakeCache.txt")
deb=$B/reeltools_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
echo "package: $deb"

# Contents: every file where it belongs, and nothing else.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$B/contents"
sort >"$B/expected" <<'EOF'
usr/bin/bandclimb
usr/bin/reelbag
usr/bin/reelcat
usr/bin/reelcmp
usr/bin/reelcopy
usr/bin/reeldump
usr/bin/reelmap
usr/bin/reelrescue
usr/libexec/reeltools/test
usr/share/doc/reeltools/changelog.gz
usr/share/doc/reeltools/copyright
usr/share/man/man1/bandclimb.1.gz
usr/share/man/man1/reelbag.1.gz
usr/share/man/man1/reelcat.1.gz
usr/share/man/man1/reelcmp.1.gz
usr/share/man/man1/reelcopy.1.gz
usr/share/man/man1/reeldump.1.gz
usr/share/man/man1/reelmap.1.gz
usr/share/man/man1/reelrescue.1.gz
EOF
diff -u "$B/expected" "$B/contents" || fail "contents differ (--- expected, +++ package)"
for page in bandclimb reelbag reelcat reelcmp reelcopy reeldump reelmap reelrescue; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/man/man1/$page.1.gz" | gzip -t ||
    fail "$page.1.gz is no gzip file"
done
deps=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libssl3 zlib1g libbz2-1.0 liblzma5 libzstd1; do
  case ", $deps" in *", $lib "*|*", $lib,"*) ;; *) fail "Depends lacks $lib: $deps" ;; esac
done

# Every program, run from the unpacked package on the sample tape.
X=$B/unpacked
rm -rf "$X"
dpkg-deb -x "$deb" "$X"
S=$(pwd)/examples/sample.tap
mkdir -p "$X/run"
(cd "$X/run" && ../usr/bin/reeldump "$S") >"$B/reeldump.out" || fail "reeldump: exit status $?"
grep -q '^reeldump: EOM encountered$' "$B/reeldump.out" || fail "reeldump: $(cat "$B/reeldump.out")"
"$X/usr/bin/reelcopy" "$S" >"$B/reelcopy.out" || fail "reelcopy: exit status $?"
grep -q '^reelcopy: File   2 completed,       3152 bytes (1 records)$' "$B/reelcopy.out" ||
  fail "reelcopy: $(cat "$B/reelcopy.out")"
"$X/usr/bin/reelmap" -c "$S" >"$B/reelmap.out" || fail "reelmap: exit status $?"
awk '$1 == "file" { print substr($8, 1, 64) "  file_" n++ }' "$B/reelmap.out" >"$X/run/sums"
[ "$(wc -l <"$X/run/sums")" = 3 ] || fail "reelmap: $(cat "$B/reelmap.out")"
(cd "$X/run" && sha256sum --quiet -c sums) || fail "reelmap -c differs from sha256sum of reeldump's files"
[ "$("$X/usr/bin/reelmap" --version)" = "reelmap (reeltools) $version" ] || fail "reelmap --version"
"$X/usr/bin/reelrescue" -o "$X/run/rescued.tap" "$S" "$S" >"$B/reelrescue.out" || fail "reelrescue: exit status $?"
cmp -s "$S" "$X/run/rescued.tap" || fail "reelrescue of the sample against itself is not the sample"
(cd "$X/run" && ../usr/bin/reelbag "$S" bag >/dev/null && ../usr/bin/reelbag --check bag >/dev/null) ||
  fail "reelbag: exit status $?"
(cd "$X/run/bag" && sha512sum --quiet -c manifest-sha512.txt) || fail "reelbag: the bag fails sha512sum -c"
"$X/usr/bin/reelcmp" "$S" "$X/run/bag/data/tape.tap" >"$B/reelcmp.out" || fail "reelcmp: exit status $?"
"$X/usr/bin/reelcat" --raw "$S" 2 | cmp -s - "$X/run/file_2" || fail "reelcat --raw differs from reeldump's file_2"
printf '\n\n\n\n\nn\n' | "$X/usr/bin/bandclimb" >"$B/bandclimb.out" || fail "bandclimb: exit status $?"
[ -s "$B/bandclimb.out" ] || fail "bandclimb printed nothing"
[ "$("$X/usr/libexec/reeltools/test")" = "  1  2  3" ] || fail "test: $("$X/usr/libexec/reeltools/test")"

# lintian: no error and no warning.
lintian --fail-on error,warning "$deb" >"$B/lintian.out" 2>&1 || {
  cat "$B/lintian.out"
  fail "lintian failed"
}
grep -E '^[EW]: ' "$B/lintian.out" && fail "lintian reports the lines above"
echo "package: ok"
