#!/usr/bin/env bash
# Runs every fuzz target for SECONDS from its committed seed corpus.
#   fuzz/run.sh FUZZ_BUILD_DIR SECONDS
# New inputs and any crash go into FUZZ_BUILD_DIR/runs/TARGET/, never into
# the committed corpus; each target works in a scratch folder there too.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
seconds=${2:-60}
corpus_root=$(cd "$(dirname "$0")/corpus" && pwd)

status=0
# target:seed folder; the fallback walk starts from the walk's seeds.
for pair in extract:extract extract_fallback:extract deliverable:deliverable elf:elf; do
  target=${pair%%:*}
  seeds=${pair#*:}
  run_dir="$build_dir/runs/$target"
  mkdir -p "$run_dir/corpus" "$run_dir/artifacts"
  echo "== fuzzing $target for ${seconds}s (seeds: fuzz/corpus/$seeds)"
  # A crash, a leak, a sanitizer report, a hang (-timeout) or running out of
  # memory ends the run with a non-zero status and leaves the input in
  # artifacts/.
  if ! (cd "$run_dir" && "$build_dir/fuzz/nestbox_${target}_fuzzer" \
          -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
          -print_final_stats=1 -artifact_prefix="$run_dir/artifacts/" \
          "$run_dir/corpus" "$corpus_root/$seeds" 2>"$run_dir/log"); then
    status=1
    tail -n 40 "$run_dir/log"
    echo "== $target: FAILED; the input is in $run_dir/artifacts/"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$run_dir/log" || true
  fi
done
exit "$status"
