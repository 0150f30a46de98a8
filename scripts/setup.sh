#!/usr/bin/env bash
# Prepares a fresh machine: Debian packages, the checkout's virtual environment
# (.venv) with the pinned build and test tools, and kestrelvid installed into it.
set -euo pipefail
cd "$(dirname "$0")/.."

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
done < scripts/debian-packages.txt
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

[[ -x .venv/bin/python ]] || python3 -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r scripts/requirements-dev.txt
.venv/bin/python -m pip install -q .
