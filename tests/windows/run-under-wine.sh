#!/bin/sh
# Runs a Windows test program under Wine and passes on its output and exit status. The output
# goes through a file: Wine's own background processes inherit the program's standard streams
# and outlive it, so a pipe would stay open and CTest would wait for it to the time-out.
# Usage: run-under-wine.sh WINE64 PROGRAM.exe [ARGS...]
wine="$1"
shift
log="$(mktemp)"
"$wine" "$@" >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
exit "$status"
