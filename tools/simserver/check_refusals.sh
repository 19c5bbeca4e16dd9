#!/bin/sh
# The program refuses an unknown argument, device type or option code before it
# listens: exit status 2 and a line that names what it refused.
#   check_refusals.sh <vorlix-simserver>
set -u
server=$1
status=0
check() {
  expected=$1
  shift
  output=$("$server" "$@" 2>&1 < /dev/null)
  code=$?
  case "$output" in
    *"$expected"*) ;;
    *) echo "$*: the message '$output' does not say '$expected'" >&2; status=1 ;;
  esac
  [ "$code" -eq 2 ] || { echo "$*: exit status $code, not 2" >&2; status=1; }
}
check "unknown type 'NOPE'" --port 0 --device dev1:NOPE
check "unknown option 'AGW'" --port 0 --device dev1:VeskLI:AGW
check "unknown argument '--no-such-option'" --port 0 --no-such-option
check "needs N" --port
check "is not acceptable" --port 0 --undecodable-vector-block /dev1/demods/0/sample:1:bogus
check "is not acceptable" --port 0 --wrong-type-frame /dev1/demods/0/sample:0:7
exit $status
