#!/usr/bin/env bash
# Waits until nothing of an earlier command is left in a place: no working
# directory of a deliverable, none moved aside and still being erased by the
# detached process that a run leaves to finish its erasure, no tree of the
# reference or the shell launcher. A session runs it between groups of
# commands, and hyperfine before each fresh run, so that a run never shares
# the processors with the erasure of the one before it.
#
# Usage: settled.sh BASE
set -euo pipefail
base=$1
for ((i = 0; i < 3000; ++i)); do
  left=
  for d in "$base"/nb/*.data* "$base"/nba/*.data* "$base"/nbz/*.data* "$base"/old/*.data* \
    "$base"/py/*.data* "$base"/pyz/*.data* "$base"/ref/*.ref "$base"/tar/*.x; do
    if [[ -e $d ]]; then
      left=$d
      break
    fi
  done
  [[ -n $left ]] || exit 0
  sleep 0.01
done
echo "settled.sh: $left is left over from an earlier run" >&2
exit 1
