#!/bin/sh
# Starts the simulated data server on an ephemeral port, runs a program with
# 127.0.0.1 and that port as its arguments, stops the server and ends with the
# program's status.
#   with_simserver.sh <vorlix-simserver> <program> [arguments after host and port...]
set -eu
server=$1
program=$2
shift 2

output=$(mktemp)
"$server" --port 0 > "$output" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -f "$output"' EXIT

port=""
tries=0
while [ -z "$port" ] && [ $tries -lt 100 ]; do
  port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$output")
  [ -n "$port" ] || { sleep 0.1; tries=$((tries + 1)); }
done
if [ -z "$port" ]; then
  echo "the simulated data server did not start" >&2
  exit 1
fi

"$program" 127.0.0.1 "$port" "$@"
