#!/usr/bin/env bash
# Usage: scripts/bluezoo-venv.sh BUILD_DIR
# Makes BUILD_DIR/bluezoo-venv, a Python virtual environment holding the pinned BlueZoo of
# tests/support/bluezoo-requirements.txt, unless one made from the same requirements is there.
# On failure nothing is left half-made, so the tests that need it skip with a reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: bluezoo-venv.sh BUILD_DIR}
requirements=$root/tests/support/bluezoo-requirements.txt
venv=$build/bluezoo-venv
stamp=$venv/requirements.stamp

if [ -x "$venv/bin/python" ] && cmp -s "$requirements" "$stamp"; then
  exit 0
fi

mkdir -p "$build"
rm -rf "$venv"
# Made in place (a virtual environment does not survive a move); removed again on failure.
trap 'status=$?; [ $status -eq 0 ] || rm -rf "$venv"' EXIT
python3 -m venv "$venv"
# Exact pins without dependency resolution, then a check that the pins are complete.
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-input --no-deps \
  -r "$requirements"
"$venv/bin/python" -m pip check --disable-pip-version-check >/dev/null
"$venv/bin/python" -c "import bluezoo.bluezoo"
cp "$requirements" "$stamp"
echo "BlueZoo environment ready in $venv"
