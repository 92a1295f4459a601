#!/usr/bin/env bash
# Packing rows: nestbox-pack beside `tar -cf` of the same tree, both writing
# to the same file system, each run RUNS times under /usr/bin/time for its
# wall time and peak resident memory. Workloads: W400 (the holding entry and
# four files of 100 MiB of code-like bytes, made by run.sh) and W10k (from
# workloads/build.sh). Appends "workload tool seconds max-rss-KiB" lines to
# RAW/packing.txt.
#
# Usage: packing.sh PACK WORK RUNS
set -euo pipefail
pack=$1
work=$2
runs=$3
apps=$work/apps
out=$work/scratch/packing
raw=$work/raw/packing.txt
mkdir -p "$out"
: >"$raw"

# measure WORKLOAD TOOL COMMAND...: one line per run.
measure() {
  local workload=$1 tool=$2
  shift 2
  for ((run = 0; run < runs; run++)); do
    rm -f "$out/result"
    /usr/bin/time -f '%e %M' -o "$out/time" "$@" >/dev/null
    echo "$workload $tool $(cat "$out/time")" >>"$raw"
  done
}

for w in W400 W10k; do
  [[ -d $apps/$w ]] || continue
  # One unmeasured pass of each, so both read the tree from the page cache.
  tar -cf "$out/result" -C "$apps/$w" .
  measure "$w" tar tar -cf "$out/result" -C "$apps/$w" .
  measure "$w" nestbox "$pack" --entry "$w" --output "$out/result" "$apps/$w"
done
rm -rf "$out"
