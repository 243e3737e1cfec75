# Sourced by the test scripts: install_missing TAG PACKAGE... installs with
# apt-get, from the machine's package sources, those of the Debian packages
# that are not installed, saying so in a line that starts with TAG; without
# root it stops the script with a reason instead.
install_missing() {
  local tag=$1 pkg need=()
  shift
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  [ ${#need[@]} -gt 0 ] || return 0
  echo "$tag: installing ${need[*]}"
  if [ "$(id -u)" != 0 ]; then
    echo "$tag: installing needs root (or install these packages first)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

# What the build of every program needs on Debian: the compiler, CMake,
# reelmap's libcrypto and JSON header, and the compression libraries of the
# image formats.  The README's quick start installs these first.
reeltools_build_packages="cmake make g++ pkg-config libssl-dev nlohmann-json3-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev"

# What the tests of the capture report need: a real browser to load the
# pages in (headless), an independent HTML validator, and the PNG library
# that decodes the browser's screenshots.
reeltools_page_packages="chromium tidy libpng-dev"
