#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a program against it twice: with
# pkg-config and with the CMake package.
set -euo pipefail
build=$1 src=$2 cc=$3 flags=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# The programs for people and the command's manual come along.
for f in bin/tarvo bin/tarvo-fs; do test -x "$scratch/prefix/$f" || { echo "missing $f"; exit 1; }; done
test -f "$scratch/prefix/share/man/man1/tarvo.1" || { echo "missing the tarvo manual"; exit 1; }
export PKG_CONFIG_PATH=$scratch/prefix/lib/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$scratch/pc-consumer" "$src/consumer.c" $(pkg-config --cflags --libs tarvo) \
  -Wl,-rpath,"$scratch/prefix/lib"
"$scratch/pc-consumer"
CC=$cc CFLAGS=$flags LDFLAGS=$flags cmake -S "$src" -B "$scratch/cmake" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer"
echo "pkg-config and CMake consumers built and ran"
