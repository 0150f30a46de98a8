#!/usr/bin/env bash
# Runs a program and passes only when it exits with STATUS and the first line
# it writes holds TEXT: the first line of standard output for status 0, of
# standard error otherwise.
# usage: expect_exit.sh STATUS TEXT PROGRAM ARGS...
set -u
status=$1 text=$2
shift 2
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
got=$?
stream=$err
[[ $status -eq 0 ]] && stream=$out
line=$(head -n 1 "$stream")
if [[ $got -ne $status || $line != *"$text"* ]]; then
  echo "expect_exit: wanted status $status and \"$text\" in the first line; got status $got" >&2
  echo "--- stdout" >&2; cat "$out" >&2
  echo "--- stderr" >&2; cat "$err" >&2
  exit 1
fi
echo "expect_exit: status $got, $line"
