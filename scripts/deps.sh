# Sourced by the scripts: installs the Debian packages a build needs, only when they are missing,
# so that a prepared machine pays nothing.

tarvo_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update && "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# libcli11-dev parses the tarvo command's arguments; libfuse3-dev and fuse3 make tarvo-fs.
TARVO_BASE_PACKAGES=(cmake make g++ pkg-config libusb-dev nlohmann-json3-dev libcli11-dev libfuse3-dev
  fuse3)
# umtp-responder is the independent device-side stack of the interop suite (tests/interop);
# groff-base and man-db render the manuals in the install test.
TARVO_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  clang-format-14 umtp-responder groff-base man-db python3 python3-pytest python3-venv python3-pip
  python3-setuptools)

# The Debian packages of scripts/package-test.
TARVO_PACKAGE_PACKAGES=(dpkg-dev debhelper fakeroot)

tarvo_jobs() {
  nproc 2>/dev/null || echo 2
}
