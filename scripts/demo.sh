#!/usr/bin/env bash
# The main job: publish a test pattern in one process, receive it in another.
# Sets the machine up first (scripts/setup.sh), unless .venv already holds
# the extension built from this very checkout: setup builds it again each
# time, which takes longer than the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

# The checkout's state: its commit and every change to tracked files. Empty
# outside git, where setup always runs.
checkout_state() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  { git rev-parse HEAD && git diff HEAD --binary; } | sha256sum | cut -d' ' -f1
}

stamp=.venv/kestrelvid-demo-built-from
state=$(checkout_state)
if [[ -n "$state" && -x .venv/bin/python && "$(cat "$stamp" 2>/dev/null)" == "$state" ]] &&
  .venv/bin/python -c 'import kestrelvid' 2>/dev/null; then
  echo "demo: kestrelvid in .venv is built from this checkout; no setup needed"
else
  echo "demo: setting up (Debian packages, .venv, building kestrelvid: a minute or two)..."
  scripts/setup.sh
  [[ -z "$state" ]] || echo "$state" >"$stamp"
fi
exec .venv/bin/python scripts/demo.py "$@"
