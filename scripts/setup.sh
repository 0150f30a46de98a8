#!/usr/bin/env bash
# Prepares a fresh machine: Debian packages, the checkout's virtual environment
# (.venv) with the pinned build and test tools, and kestrelvid installed into it.
# Installs what is missing; what it cannot do it says in one line on standard
# error, and exits non-zero. .venv is made with the python3 of the PATH (on a
# plain Debian, /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."

# The output of apt-get and pip, kept when it explains a failure.
log=$(mktemp)
trap '(($?)) || rm -f "$log"' EXIT
fail() {
  echo "scripts/setup.sh: $*" >&2
  exit 1
}
# The line of a failed tool's output that says why: apt's "E:" or pip's
# "ERROR:" line, else its last line.
why() { echo "$({ grep -m 1 -E '^(E|ERROR):' "$log" || tail -n 1 "$log"; } | tr -d '\r') (all of it in $log)"; }

command -v dpkg-query >/dev/null ||
  fail "no dpkg-query: not a Debian system; install the packages of scripts/debian-packages.txt (or their like) yourself"

# A line is a package, or package=version where the tests depend on one
# version's behaviour.
missing=()
while read -r package; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  name=${package%%=*}
  want=${package#"$name"}
  # dpkg-query fails for a package it has never heard of: that is "missing".
  have=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null) || have=
  [[ "$have" == "install ok installed "* && ( -z "$want" || "=${have##* }" == "$want" ) ]] || missing+=("$package")
done <scripts/debian-packages.txt

if ((${#missing[@]})); then
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || fail "cannot install ${missing[*]}: not root and no sudo"
    as_root=(sudo)
  fi
  echo "installing Debian packages: ${missing[*]}"
  # Packages of another architecture (name:arm64) need it known to dpkg first.
  foreign=()
  for package in "${missing[@]}"; do
    name=${package%%=*}
    [[ $name == *:* ]] && foreign+=("${name##*:}")
  done
  if ((${#foreign[@]})); then
    known=$(dpkg --print-foreign-architectures) || fail "dpkg cannot list its architectures"
    for arch in $(printf '%s\n' "${foreign[@]}" | sort -u); do
      [[ $'\n'$known$'\n' == *$'\n'$arch$'\n'* ]] ||
        "${as_root[@]}" dpkg --add-architecture "$arch" || fail "dpkg cannot add the architecture $arch"
    done
  fi
  "${as_root[@]}" apt-get update -qq >"$log" 2>&1 || fail "apt-get update failed: $(why)"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    "${missing[@]}" >"$log" 2>&1 || fail "apt-get could not install ${missing[*]}: $(why)"
fi

if [[ ! -x .venv/bin/python ]]; then
  python=$(command -v python3) || fail "no python3 on the PATH"
  echo "making .venv with $python ($("$python" --version 2>&1))"
  "$python" -m venv .venv >"$log" 2>&1 || fail "$python could not make .venv: $(why)"
fi
pip() { .venv/bin/python -m pip "$@" >"$log" 2>&1; }
pip install -q --upgrade pip || fail "pip could not upgrade itself in .venv: $(why)"
pip install -q -r scripts/requirements-dev.txt ||
  fail "pip could not install scripts/requirements-dev.txt into .venv: $(why)"
pip install -q . || fail "pip could not build and install kestrelvid into .venv: $(why)"
