#!/usr/bin/env bash
# pip installs the Python module into a fresh venv that sees the system's packages, from a copy
# of the module's folder (the build leaves its files there), without downloading anything; the
# installed module then loads the library and answers.
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "$src" "$scratch/python"
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
PIP_NO_INDEX=1 "$scratch/venv/bin/pip" install -q --no-build-isolation --no-deps "$scratch/python"
cd "$scratch"
version=$("$scratch/venv/bin/python" -c 'import tarvo, sys; print(tarvo.__file__.startswith(sys.prefix), tarvo.version())')
test "$version" = "True 0.3.5" || { echo "the installed module answered: $version"; exit 1; }
echo "pip installed the module: $version"
