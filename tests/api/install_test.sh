#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a program against it twice: with
# pkg-config and with the CMake package. Then a C++ test program against the installed virtual
# device, as an application developer would build one.
set -euo pipefail
build=$1 src=$2 cc=$3 flags=$4 cxx=$5 libdir=$6 version=$7
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# The programs for people, the example tools under tarvo- names and their manuals come along.
for f in bin/tarvo bin/tarvo-fs bin/tarvo-vusb-run bin/tarvo-foldersweep bin/tarvo-plmake \
  bin/tarvo-plshow bin/tarvo-trackprobe; do
  test -x "$prefix/$f" || { echo "missing $f"; exit 1; }
done
for f in foldersweep plmake plshow trackprobe; do
  test ! -e "$prefix/bin/$f" || { echo "bin/$f is installed under its build-tree name"; exit 1; }
done
test "$("$prefix/bin/tarvo" --version)" = "tarvo $version (library $version)" ||
  { echo "tarvo --version"; exit 1; }
# The manuals render without a warning, and man shows each by its name.
for m in tarvo tarvo-fs tarvo-foldersweep tarvo-plmake tarvo-plshow tarvo-trackprobe; do
  page=$prefix/share/man/man1/$m.1
  test -f "$page" || { echo "missing the $m manual"; exit 1; }
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    test -z "$warnings" || { echo "$m.1: $warnings"; exit 1; }
  fi
  if command -v man >/dev/null; then
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^ *$m - " || { echo "man cannot show $m.1"; exit 1; }
  fi
done
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# The pkg-config files name the prefix the install went to and the configured libdir, and the
# library's version.
for pc in tarvo tarvo-vusb; do
  test "$(pkg-config --modversion $pc)" = "$version" || { echo "$pc.pc: wrong version"; exit 1; }
  test "$(pkg-config --variable=prefix $pc)" = "$prefix" || { echo "$pc.pc: wrong prefix"; exit 1; }
  test "$(pkg-config --variable=libdir $pc)" = "$prefix/$libdir" ||
    { echo "$pc.pc: wrong libdir"; exit 1; }
done
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$scratch/pc-consumer" "$src/consumer.c" $(pkg-config --cflags --libs tarvo) \
  -Wl,-rpath,"$prefix/$libdir"
"$scratch/pc-consumer"
CC=$cc CFLAGS=$flags LDFLAGS=$flags cmake -S "$src" -B "$scratch/cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer"
# The example programs are installed as sources with a Makefile that builds them all.
cp -r "$prefix/share/doc/tarvo/examples" "$scratch/examples"
make -s -C "$scratch/examples" CC="$cc" CFLAGS="$flags -w" LDFLAGS="$flags" >/dev/null
test -x "$scratch/examples/list-and-fetch" -a -x "$scratch/examples/trackprobe" ||
  { echo "the installed examples did not build"; exit 1; }
# The CMake package is the library's version; 8, the ABI number that earlier packages gave as
# their version, is granted too (the consumer above asks for it). Another series is refused.
for want in "0.3 ok" "$version ok" "8.0 ok" "0.3.99 no" "0.4 no" "1 no" "9 no"; do
  read -r v expect <<<"$want"
  mkdir -p "$scratch/find"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(find_check NONE)\nfind_package(tarvo %s QUIET PATHS "%s" NO_DEFAULT_PATH)\nif(tarvo_FOUND)\n  message(STATUS "found ${tarvo_VERSION}")\nendif()\n' \
    "$v" "$prefix" >"$scratch/find/CMakeLists.txt"
  got=$(cmake -S "$scratch/find" -B "$scratch/find/build" 2>&1 | grep -o 'found .*' || true)
  rm -rf "$scratch/find"
  if [[ $expect == ok ]]; then
    test "$got" = "found $version" || { echo "find_package(tarvo $v): $got"; exit 1; }
  else
    test -z "$got" || { echo "find_package(tarvo $v) should fail: $got"; exit 1; }
  fi
done
# The virtual device's header and library stand in for libusb under the installed library.
test -f "$prefix/include/tarvo-vusb/vusb.h" || { echo "missing vusb.h"; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags -o "$scratch/vusb-consumer" "$src/vusb_consumer.cpp" \
  $(pkg-config --cflags --libs tarvo-vusb tarvo) -Wl,-rpath,"$prefix/$libdir"
"$scratch/vusb-consumer"
# Installed programs find the installed library wherever the prefix is, without LD_LIBRARY_PATH
# or ldconfig: moved elsewhere, they still run against the virtual device.
moved=$scratch/moved
mv "$prefix" "$moved"
scenario=$(cd "$src/../../.." && pwd)/vusb/scenarios/demo-player.json
out=$(env -u LD_LIBRARY_PATH "$moved/bin/tarvo-vusb-run" "$scenario" -- "$moved/bin/tarvo" info)
grep -q "Virtual Player" <<<"$out" || { echo "installed tarvo did not run: $out"; exit 1; }
out=$(env -u LD_LIBRARY_PATH "$moved/bin/tarvo-vusb-run" "$scenario" -- \
  "$moved/bin/tarvo-trackprobe" 4)
grep -q "^Yes$" <<<"$out" || { echo "installed tarvo-trackprobe did not run: $out"; exit 1; }
echo "pkg-config, CMake and virtual-device consumers built and ran"
