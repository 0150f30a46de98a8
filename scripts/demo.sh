#!/usr/bin/env bash
# The main job: publish a test pattern in one process, receive it in another.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python scripts/demo.py "$@"
