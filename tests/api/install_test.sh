#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a program against it twice: with
# pkg-config and with the CMake package. Then a C++ test program against the installed virtual
# device, as an application developer would build one.
set -euo pipefail
build=$1 src=$2 cc=$3 flags=$4 cxx=$5 libdir=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# The programs for people and the command's manual come along.
for f in bin/tarvo bin/tarvo-fs bin/tarvo-vusb-run; do
  test -x "$prefix/$f" || { echo "missing $f"; exit 1; }
done
# The manuals render without a warning, and man shows each by its name.
for m in tarvo tarvo-fs; do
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
# The pkg-config files name the prefix the install went to and the configured libdir.
for pc in tarvo tarvo-vusb; do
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
# The virtual device's header and library stand in for libusb under the installed library.
test -f "$prefix/include/tarvo-vusb/vusb.h" || { echo "missing vusb.h"; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags -o "$scratch/vusb-consumer" "$src/vusb_consumer.cpp" \
  $(pkg-config --cflags --libs tarvo-vusb tarvo) -Wl,-rpath,"$prefix/$libdir"
"$scratch/vusb-consumer"
echo "pkg-config, CMake and virtual-device consumers built and ran"
