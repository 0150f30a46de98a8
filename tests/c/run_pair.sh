#!/usr/bin/env bash
# Runs a publisher and a receiver as two processes on this host and passes
# only when both do. @NAME@ in the arguments becomes a source name of this run
# alone. Both sides bound themselves (the receiver's --timeout, the
# publisher's wait and frame or time limits); a publisher still running 10 s
# after the receiver has finished is killed and fails the run.
# usage: run_pair.sh PUBLISHER ARGS... ++ RECEIVER ARGS...
set -u
name="kestrel-c-$$-$RANDOM"
publisher=() receiver=() side=publisher
for arg in "$@"; do
  if [[ $arg == ++ ]]; then side=receiver; continue; fi
  arg=${arg//@NAME@/$name}
  if [[ $side == publisher ]]; then publisher+=("$arg"); else receiver+=("$arg"); fi
done

"${publisher[@]}" &
publisherPid=$!
"${receiver[@]}"
receiverStatus=$?

for _ in $(seq 100); do
  kill -0 "$publisherPid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$publisherPid" 2>/dev/null; then
  echo "run_pair: publisher still running 10 s after the receiver finished; killing it" >&2
  kill "$publisherPid"
  wait "$publisherPid"
  exit 1
fi
wait "$publisherPid"
publisherStatus=$?
echo "run_pair: receiver exited $receiverStatus, publisher exited $publisherStatus"
[[ $receiverStatus -eq 0 && $publisherStatus -eq 0 ]]
