#!/bin/sh
# Runs a Windows test program under Wine and passes on its output and exit status. The output
# goes through a file: Wine's own background processes inherit the program's standard streams
# and outlive it, so a pipe would stay open and CTest would wait for it to the time-out.
# Usage: run-under-wine.sh WINE64 PROGRAM.exe [ARGS...]
wine="$1"
shift
log="$(mktemp)"
# Now and then Wine's loader ends at once with an error status and not one byte of output,
# before the program's main runs (seen once in several hundred runs under load). A test program
# always prints before it tests anything, so an empty log means it never started: try again,
# at most twice. A program that started and failed is never run again.
attempt=1
while :; do
  "$wine" "$@" >"$log" 2>&1
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$log" ] || [ "$attempt" -ge 3 ]; then break; fi
  echo "run-under-wine: Wine ended with status $status before the program printed anything; trying again" >&2
  attempt=$((attempt + 1))
  sleep 1
done
cat "$log"
rm -f "$log"
exit "$status"
