#!/usr/bin/env bash
# Builds the wheel and asks auditwheel (pinned in requirements-dev.txt) what
# it needs from the system: only the manylinux policy's own libraries (libc,
# libstdc++, ...) may appear, never a codec or compression library, which
# are linked into libndi statically.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python -m pip wheel . --no-deps -q -w "$out"
report=$(python -m auditwheel show "$out"/*.whl 2>&1)
echo "$report"
if grep -q "external shared libraries are required" <<<"$report"; then
  echo "the wheel needs shared libraries it does not carry" >&2
  exit 1
fi
if python -m zipfile -l "$out"/*.whl | grep -Eq 'lib(jpeg|turbojpeg|z|av[a-z]*)\.so'; then
  echo "the wheel carries a codec library instead of linking it statically" >&2
  exit 1
fi
echo "wheel is self-contained"
