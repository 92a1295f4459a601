#!/usr/bin/env bash
# Runs the Halyard deliverable end to end: it extracts its application next to
# itself (build/bin), runs it with our arguments and erases it again.
set -euo pipefail
build_dir=${1:-build}
launcher="$build_dir/bin/Halyard"

echo "== $launcher carries:"
"$build_dir/bin/nestbox-pack" --list "$launcher"
echo
echo "== running: $launcher status --verbose 'two words'"
"$launcher" status --verbose 'two words'
status=$?
echo
echo "== Halyard ended with status $status; working directories left behind:"
# The last run hands the erasure of its directory (moved aside to
# Halyard.data.gone_N) to a process of its own and ends at once.
for _ in $(seq 50); do
  pgrep -x nestbox-erase >/dev/null || break
  sleep 0.1
done
ls -d "$build_dir"/bin/Halyard.data* 2>/dev/null || echo "(none: the last run erased it)"
echo "(the launcher's own messages went to the system log, identity kolvonestbox)"
