#!/usr/bin/env bash
# `make bench`: measures how close a deliverable's run comes to the machine's
# limit, beside what users would pick instead. Builds the workloads, packs
# each one four ways (nestbox, the reference extractor, tar, tar.gz), runs
# every command in one session inside a private mount namespace, then prints
# the table of medians and ratios and writes it to BUILD/bench/results.md.
#
# Usage: bench/run.sh [BUILD_DIR]
# Knobs (environment): BENCH_ROUNDS (10), BENCH_RUNS (5 timed runs per command
# and round), BENCH_WORKLOADS ("W40 W10k Wtiny"), BENCH_PLACES ("disk tmpfs
# xfs btrfs"; xfs and btrfs are loop mounts made inside the namespace, left
# out with the reason where loop devices or the mkfs programs are missing),
# BENCH_READAHEAD_KB (unset: the XFS and btrfs places keep the readahead they
# come with; a number of KiB sets theirs, for instance 128, the kernel's
# default for a disk that asks for nothing else), BENCH_PACK (the packer to
# measure; default BUILD_DIR/bin/nestbox-pack), BENCH_BASELINE (a revision of
# this repository: its launcher is built and measured beside, for the rows
# that compare a fresh run through a pipe with an earlier launcher's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${BENCH_ROUNDS:-10}
runs=${BENCH_RUNS:-5}
workloads=${BENCH_WORKLOADS:-W40 W10k Wtiny}
places=${BENCH_PLACES:-disk tmpfs xfs btrfs}
if [[ ! ${BENCH_READAHEAD_KB:-0} =~ ^[0-9]+$ ]]; then
  echo "bench: BENCH_READAHEAD_KB must be a number of KiB" >&2
  exit 1
fi
work=$build/bench
scratch=$work/scratch
pack=${BENCH_PACK:-$build/bin/nestbox-pack}
baseline=${BENCH_BASELINE:-}
cc=${CC:-cc}

if [[ $work =~ [[:space:]\'\"] ]]; then
  echo "bench: the build directory's path must not hold blanks or quotes" >&2
  exit 1
fi
if [[ ! -x $pack ]]; then
  echo "bench: $pack is missing; build first (make)" >&2
  exit 1
fi
# require PROGRAM: installed from Debian's package of the same name when
# missing and run as root.
require() {
  command -v "$1" >/dev/null && return 0
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    apt-get install -y "$1" >/dev/null ||
      { apt-get update >/dev/null && apt-get install -y "$1" >/dev/null; }
  else
    echo "bench: $1 is missing (Debian: apt-get install $1)" >&2
    exit 1
  fi
}
require hyperfine
# The compressed column, where the packer can compress: measured beside
# `tar -c | zstd -19` of the same tree.
compress=
if "$pack" --help 2>&1 | grep -q -- '--compress'; then
  compress=yes
  require zstd
fi
# Root mounts directly; anyone else gets the same powers in a user namespace.
namespace=(unshare --mount --propagation private)
[[ $(id -u) == 0 ]] || namespace=(unshare --user --map-root-user --mount --propagation private)

echo "bench: building the workloads" >&2
rm -rf "$work/raw" "$work/deliverables" "$scratch"
mkdir -p "$work/tools" "$work/raw" "$scratch"
CC=$cc "$here/workloads/build.sh" "$work"
"$cc" -O2 -Wall -Wextra -o "$work/tools/reference-stub" "$here/reference/extract.c"
"$cc" -O2 -Wall -Wextra -o "$work/tools/reference-pack" "$here/reference/pack.c"
"$cc" -O2 -Wall -Wextra -o "$work/tools/write-probe" "$here/write_size/probe.c"
"$cc" -O2 -Wall -Wextra -o "$work/tools/wrapper" "$here/reference/wrapper.c"

# W400, for the launcher's memory while its child runs and for the packing
# rows: the holding entry and four files of 100 MiB of code-like bytes.
mkdir -p "$work/apps/W400"
cp "$work/apps/Wtiny/Wtiny" "$work/apps/W400/W400"
for i in 1 2 3 4; do
  "$work/tools/generate" blob code $((100 * 1024 * 1024)) "$((400 + i))" "$work/apps/W400/part$i"
done

if [[ -n $baseline ]]; then
  baseline_pack=$("$here/baseline.sh" "$baseline" "$work")
  echo "$(git -C "$here/.." rev-parse --short "$baseline^{commit}")" >"$work/raw/baseline.txt"
fi

# zstd_size DIR: the bytes of `tar -c DIR | zstd -19`, the yardstick of the
# compressed column.
zstd_size() {
  tar -c --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$1" . |
    zstd -19 -q -c | wc -c
}

echo "bench: packing" >&2
mkdir -p "$work/deliverables/nestbox" "$work/deliverables/aligned" \
  "$work/deliverables/reference" "$work/deliverables/tar" "$work/deliverables/compressed" \
  "$work/deliverables/baseline" "$work/deliverables/memory"
"$pack" --entry W400 --output "$work/deliverables/memory/W400" "$work/apps/W400" >/dev/null
for w in $workloads; do
  if [[ -n $compress ]]; then
    "$pack" --compress --entry "$w" --output "$work/deliverables/compressed/$w" \
      "$work/apps/$w" >/dev/null
  fi
  if [[ -n $baseline ]]; then
    "$baseline_pack" --entry "$w" --output "$work/deliverables/baseline/$w" "$work/apps/$w" >/dev/null
  fi
  "$pack" --entry "$w" --output "$work/deliverables/nestbox/$w" "$work/apps/$w" >/dev/null
  "$pack" --align --entry "$w" --output "$work/deliverables/aligned/$w" "$work/apps/$w" >/dev/null
  echo "$w $(stat -c %s "$work/deliverables/nestbox/$w") $(stat -c %s "$work/deliverables/aligned/$w")" \
    "$(find "$work/apps/$w" -type f -size +4095c | wc -l)" >>"$work/raw/aligned.txt"
  "$work/tools/reference-pack" "$work/tools/reference-stub" "$w" \
    "$work/apps/$w" "$work/deliverables/reference/$w"
  tar -cf "$work/deliverables/tar/$w.tar" --sort=name --owner=0 --group=0 \
    --numeric-owner --mtime=@0 -C "$work/apps/$w" .
  gzip -n -c "$work/deliverables/tar/$w.tar" >"$work/deliverables/tar/$w.tar.gz"
  echo "$w $(du -sb "$work/apps/$w" | cut -f1) $(find "$work/apps/$w" -type f | wc -l)" \
    "$(stat -c %s "$work/deliverables/nestbox/$w")" \
    "$(stat -c %s "$work/deliverables/tar/$w.tar.gz")" >>"$work/raw/workloads.txt"
done

# The README's Python recipe, where this machine has Python 3.11: its
# compiled modules carried with their times, so that a run uses them as
# they are. Measured held (reuse) against the system's own Python.
if [[ -x /usr/bin/python3.11 && -f /usr/lib/python3.11/os.py ]]; then
  rm -rf "$work/apps/Wpython"
  mkdir -p "$work/apps/Wpython/bin" "$work/apps/Wpython/lib" "$work/deliverables/python"
  cp -a /usr/bin/python3.11 "$work/apps/Wpython/bin/"
  cp -a /usr/lib/python3.11 "$work/apps/Wpython/lib/"
  "$pack" --collect-libs --entry bin/python3.11 --output "$work/deliverables/python/Wpython" \
    --exclude test --exclude 'config-3.11-*' "$work/apps/Wpython" >/dev/null
  if [[ -n $compress ]]; then
    mkdir -p "$work/deliverables/python-compressed"
    "$pack" --compress --collect-libs --entry bin/python3.11 \
      --output "$work/deliverables/python-compressed/Wpython" \
      --exclude test --exclude 'config-3.11-*' "$work/apps/Wpython" >/dev/null
  fi
fi

# Sizes of the compressed column: the deliverable, launcher included, beside
# tar | zstd -19 of the tree it carries (for Python, of the packed tree: the
# collected libraries are in the deliverable, so tar gets them too).
if [[ -n $compress ]]; then
  for w in $workloads; do
    echo "$w $(stat -c %s "$work/deliverables/nestbox/$w")" \
      "$(stat -c %s "$work/deliverables/compressed/$w") $(zstd_size "$work/apps/$w")" \
      >>"$work/raw/compressed.txt"
  done
  if [[ -e $work/deliverables/python-compressed/Wpython ]]; then
    tree=$work/scratch/python-tree
    rm -rf "$tree"
    "$pack" --extract "$work/deliverables/python/Wpython" "$tree" >/dev/null
    echo "Wpython $(stat -c %s "$work/deliverables/python/Wpython")" \
      "$(stat -c %s "$work/deliverables/python-compressed/Wpython") $(zstd_size "$tree")" \
      >>"$work/raw/compressed.txt"
    rm -rf "$tree"
  fi
fi

echo "bench: packing beside tar -cf" >&2
"$here/packing.sh" "$pack" "$work" "$runs"

# The disk case must run on the file system that holds the host's /tmp.
if [[ $(stat -c %d "$scratch") != $(stat -c %d /tmp) ]]; then
  echo "bench: note: $scratch and /tmp are on different file systems;" \
    "the disk rows measure $(stat -f -c %T "$scratch")" >&2
fi

{
  echo "date=$(date -u +%Y-%m-%dT%H:%MZ)"
  echo "nproc=$(nproc)"
  echo "cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "memory=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel=$(uname -r)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "hyperfine=$(hyperfine --version | awk '{ print $2 }')"
  echo "revision=$(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$here/.." diff --quiet HEAD 2>/dev/null || echo +changes)"
  echo "pack=$pack"
  echo "rounds=$rounds"
  echo "runs=$runs"
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$work/raw/machine.txt"

echo "bench: measuring ($rounds rounds of $runs runs per command)" >&2
status=0
"${namespace[@]}" "$here/session.sh" "$work" "$scratch" "$rounds" "$runs" \
  "$workloads" "$places" "${BENCH_READAHEAD_KB:-}" || status=$?
echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/raw/machine.txt"
rm -rf "$scratch"
[[ $status == 0 ]] || exit "$status"

python3 "$here/summarize.py" "$work/raw" "$work/results.md"
echo "bench: results written to $work/results.md" >&2
