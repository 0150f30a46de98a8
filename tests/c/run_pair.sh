#!/usr/bin/env bash
# Runs the C publisher and the C receiver as two processes on this host and
# passes only when both do. Every step is bounded: the publisher waits at most
# 15 s for the receiver and leaves when it has gone; the receiver gives up
# after 20 s; a publisher still running 10 s after that is killed.
# usage: run_pair.sh PUBLISH RECEIVE FOURCC WIDTH HEIGHT STRIDE_PAD COLOR_FORMAT
set -u
publish=$1 receive=$2 fourcc=$3 width=$4 height=$5 pad=$6 colorFormat=$7
name="kestrel-c-$fourcc-${width}x$height-$$"

"$publish" --name "$name" --fourcc "$fourcc" --width "$width" --height "$height" --stride-pad "$pad" \
  --rate 60/1 --frames 3000 --wait-connection 15 --seconds 30 &
publisher=$!

"$receive" --name "$name" --fourcc "$fourcc" --width "$width" --height "$height" \
  --color-format "$colorFormat" --frames 20 --timeout 20
receiverStatus=$?

for _ in $(seq 100); do
  kill -0 "$publisher" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$publisher" 2>/dev/null; then
  echo "run_pair: publisher still running after the receiver left; killing it" >&2
  kill "$publisher"
  wait "$publisher"
  exit 1
fi
wait "$publisher"
publisherStatus=$?
echo "run_pair: receive exited $receiverStatus, publish exited $publisherStatus"
[[ $receiverStatus -eq 0 && $publisherStatus -eq 0 ]]
