#!/usr/bin/env bash
# The measuring half of the benchmark, run by run.sh inside a private mount
# namespace: nothing here reaches the host's /tmp, /var/tmp or /dev.
#
# /tmp and /var/tmp are bind mounts of SCRATCH, a directory on the disk file
# system that holds the host's /tmp; /tmp/disk and /tmp/tmpfs (a tmpfs) are
# places where every command runs, and /tmp/xfs and /tmp/btrfs loop mounts of
# image files in SCRATCH when those places are asked for (left out, with the
# reason in raw/skipped.txt, where that cannot be done). Each place gets its
# own copy of every deliverable, since a launcher extracts next to itself.
#
# Usage: session.sh WORK SCRATCH ROUNDS RUNS "WORKLOADS" "PLACES" [READAHEAD_KB]
#
# READAHEAD_KB, when given, becomes the readahead of the XFS and btrfs places
# (their loop device's, or btrfs's own): how much a page fault on a file whose
# pages are not cached reads around it. Loop devices take theirs from the
# machine and btrfs raises its own to at least 4 MiB; an application that runs
# from shared blocks pays for it on its first touches, so it is recorded for
# every place, and this shows what a disk with another setting would give.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
work=$1 scratch=$2 rounds=$3 runs=$4
read -ra workloads <<<"$5"
read -ra places <<<"$6"
readahead_kb=${7:-}
raw=$work/raw

# A /dev of our own: the launcher's system log socket and everything else in
# /dev stay out of reach; the few devices the tools need are bound in.
private_dev() {
  local dev=$scratch/.dev node
  mkdir -p "$dev"
  mount -t tmpfs -o mode=0755,size=1m nestbox-bench-dev "$dev"
  for node in null zero full random urandom; do
    touch "$dev/$node"
    mount --bind "/dev/$node" "$dev/$node"
  done
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
  mount --move "$dev" /dev
}

# A file system with shared extents on a loop device; mount -o loop frees
# the device again when the namespace ends. Needs the host's /dev, so it
# comes before private_dev.
loop_place() {
  local type=$1 image=$scratch/$1.img
  if ! command -v "mkfs.$type" >/dev/null; then
    echo "$type: mkfs.$type is missing (Debian: apt-get install ${type}progs)" >>"$raw/skipped.txt"
    return 1
  fi
  truncate -s 4g "$image"
  if ! "mkfs.$type" -q -f "$image" >/dev/null 2>&1; then
    echo "$type: mkfs.$type failed" >>"$raw/skipped.txt"
    return 1
  fi
  mkdir -p "/tmp/$type"
  if ! mount -t "$type" -o loop "$image" "/tmp/$type" 2>>"$raw/skipped.txt"; then
    echo "$type: no loop mount here (loop devices, privileges)" >>"$raw/skipped.txt"
    return 1
  fi
}

# The readahead setting that serves reads of files under a mount point: btrfs
# has its own, any other file system its block device's (a partition's is
# its disk's). Prints "none" for a tmpfs, which reads nothing ahead, and
# nothing where no setting can be found (an overlay, say).
readahead_setting() {
  local mounted=$1 uuid device setting=
  case $(findmnt -no FSTYPE -T "$mounted") in
    tmpfs) echo none && return 0 ;;
    btrfs)
      uuid=$(findmnt -no UUID -T "$mounted") || uuid=
      [[ -z $uuid ]] || setting=/sys/fs/btrfs/$uuid/bdi/read_ahead_kb
      ;;
    *)
      device=$(mountpoint -d "$(findmnt -no TARGET -T "$mounted")") || device=
      if [[ -e /sys/class/bdi/$device ]]; then
        setting=/sys/class/bdi/$device/read_ahead_kb
      elif [[ -e /sys/dev/block/$device/partition ]]; then
        setting=/sys/dev/block/$device/../queue/read_ahead_kb
      fi
      ;;
  esac
  [[ -z $setting || ! -f $setting ]] || echo "$setting"
}

# What BENCH_READAHEAD_KB changed goes back at the end, however the session
# ends: a loop device may keep its setting for whoever attaches it next.
declare -A readahead_before
restore_readahead() {
  local place
  for place in "${!readahead_before[@]}"; do
    echo "${readahead_before[$place]}" >"${readahead_settings[$place]}" 2>/dev/null || true
  done
}

mount --bind "$scratch" /tmp
mount --bind "$scratch" /var/tmp
rm -f "$raw/skipped.txt"
kept=()
for place in "${places[@]}"; do
  case $place in
    xfs | btrfs) loop_place "$place" || continue ;;
    disk) mkdir -p /tmp/disk ;;
    tmpfs) mkdir -p /tmp/tmpfs && mount -t tmpfs -o mode=0755,size=4g nestbox-bench /tmp/tmpfs ;;
  esac
  kept+=("$place")
done
places=("${kept[@]}")
# Found while the host's /dev is there: btrfs's UUID comes from it.
declare -A readahead_settings
trap restore_readahead EXIT
for place in "${places[@]}"; do
  setting=$(readahead_setting "/tmp/$place")
  readahead_settings[$place]=$setting
  case $place in xfs | btrfs) ;; *) continue ;; esac
  [[ -n $readahead_kb ]] || continue
  if [[ -z $setting || ! -w $setting ]]; then
    echo "$place: readahead left as it was (no setting found to make it $readahead_kb KiB)" >>"$raw/skipped.txt"
    continue
  fi
  readahead_before[$place]=$(cat "$setting")
  echo "$readahead_kb" >"$setting"
done
private_dev

for place in "${places[@]}"; do
  base=/tmp/$place
  mkdir -p "$base/nb" "$base/nba" "$base/nbz" "$base/old" "$base/ref" "$base/tar" \
    "$base/direct" "$base/hold"
  for w in "${workloads[@]}"; do
    cp "$work/deliverables/nestbox/$w" "$base/nb/$w"
    for variant in compressed:nbz baseline:old; do
      from=$work/deliverables/${variant%%:*}/$w
      [[ ! -e $from ]] || cp "$from" "$base/${variant#*:}/$w"
    done
    cp "$work/deliverables/aligned/$w" "$base/nba/$w"
    cp "$work/deliverables/reference/$w" "$base/ref/$w"
    cp "$work/deliverables/tar/$w.tar" "$work/deliverables/tar/$w.tar.gz" "$base/tar/"
    cp -a "$work/apps/$w" "$base/direct/$w"
  done
done
# Written back now, not in the middle of a measurement.
for place in "${places[@]}"; do sync -f "/tmp/$place"; done

{
  for place in "${places[@]}"; do
    setting=${readahead_settings[$place]}
    case $setting in
      none | '') readahead=${setting:-unknown} ;;
      *) readahead=$(cat "$setting" 2>/dev/null || echo unknown) ;;
    esac
    echo "place=$place fs=$(findmnt -no FSTYPE -T "/tmp/$place") source=$(findmnt -no SOURCE -T "/tmp/$place") readahead_kb=$readahead"
  done
} >"$raw/places.txt"

# The launcher's memory while its child runs, read from its status while the
# entry holds the working directory: a fresh run (it extracted), then a
# second run beside it (it verified). W400 carries 400 MiB, on the first
# place only.
# read_memory LAUNCHER HOLD_DIR WORKLOAD RUN: one line of raw/memory.txt.
read_memory() {
  local launcher=$1 hold=$2 pid
  pid=$(cat "$hold/ready")
  if [[ $(readlink "/proc/$pid/exe") != "$launcher" ]]; then
    echo "session.sh: process $pid is not the launcher of $3" >&2
    exit 1
  fi
  awk -v w="$3" -v run="$4" '/^(RssAnon|RssFile|VmHWM|VmRSS):/ { v[$1] = $2 }
    END { print w, run, v["RssAnon:"], v["RssFile:"], v["VmRSS:"], v["VmHWM:"] }' \
    "/proc/$pid/status" >>"$raw/memory.txt"
}
memory_workloads=("${workloads[@]}")
if [[ -e $work/deliverables/memory/W400 ]]; then
  cp "$work/deliverables/memory/W400" "/tmp/${places[0]}/nb/W400"
  memory_workloads+=(W400)
fi
for w in "${memory_workloads[@]}"; do
  launcher=/tmp/${places[0]}/nb/$w
  hold=/tmp/${places[0]}/hold/$w
  "$here/hold.sh" start "$launcher" "$hold"
  read_memory "$launcher" "$hold" "$w" fresh
  "$here/hold.sh" start "$launcher" "$hold.reuse"
  read_memory "$launcher" "$hold.reuse" "$w" reuse
  "$here/hold.sh" stop "$hold.reuse"
  "$here/hold.sh" stop "$hold"
done
rm -f "/tmp/${places[0]}/nb/W400"

no_working_directory() {
  "$here/settled.sh" "$1" || exit 1
}

# What a shell-script launcher does: unpack into a private directory, run,
# erase.
shell_launcher() {
  local base=$1 w=$2 option=$3 suffix=$4
  local x=$base/tar/$w.x
  echo "sh -c 'mkdir -m 700 $x && tar $option $base/tar/$w$suffix -C $x &&" \
    "LD_LIBRARY_PATH=$x $x/$w && rm -rf $x'"
}

bench() {
  local json=$1
  shift
  hyperfine -N --style basic --warmup 1 --runs "$runs" \
    --export-json "$json" "$@" >>"$raw/hyperfine.log" 2>&1 || {
    echo "session.sh: hyperfine failed; see $raw/hyperfine.log" >&2
    exit 1
  }
}

for ((round = 1; round <= rounds; ++round)); do
  # Alternate the order of the places so that neither always goes first.
  order=("${places[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#places[@]} - 1; i >= 0; --i)); do order+=("${places[i]}"); done
  fi
  for place in "${order[@]}"; do
    base=/tmp/$place
    for w in "${workloads[@]}"; do
      echo "round $round/$rounds: $w on $place" >&2
      tag=$raw/$round.$place.$w
      nb=$base/nb/$w
      no_working_directory "$base"
      # Through a pipe that is read to its end, as `out=$(./App)` reads it:
      # the run ends for its caller when the last holder of the pipe's
      # write end does.
      piped=(-n fresh-pipe "sh -c '$nb | cat'")
      [[ ! -e $base/old/$w ]] || piped+=(-n baseline-pipe "sh -c '$base/old/$w | cat'")
      [[ ! -e $base/nbz/$w ]] || piped+=(-n fresh-compressed "$base/nbz/$w")
      bench "$tag.main.json" --prepare "$here/settled.sh $base" \
        -n fresh "$nb" \
        -n fresh-aligned "$base/nba/$w" \
        -n reference "$base/ref/$w" \
        -n tar "$(shell_launcher "$base" "$w" -xf .tar)" \
        -n targz "$(shell_launcher "$base" "$w" -xzf .tar.gz)" \
        "${piped[@]}"
      no_working_directory "$base"
      if [[ -e $base/nbz/$w ]]; then
        bench "$tag.zreuse.json" \
          --setup "$here/hold.sh start $base/nbz/$w $base/hold/$w.z" \
          --cleanup "$here/hold.sh stop $base/hold/$w.z" \
          -n reuse-compressed "$base/nbz/$w"
        no_working_directory "$base"
      fi
      # du -s walks the same held directory with one status query per
      # entry: what verifying it may cost at most.
      bench "$tag.reuse.json" \
        --setup "$here/hold.sh start $nb $base/hold/$w" \
        --cleanup "$here/hold.sh stop $base/hold/$w" \
        -n reuse "$nb" \
        -n du "du -s $nb.data"
      no_working_directory "$base"
      NESTBOX_UNTAR=1 bench "$tag.untar.json" \
        --prepare "sh -c 'rm -rf $nb.data* $base/nba/$w.data*'" \
        --cleanup "sh -c 'rm -rf $nb.data* $base/nba/$w.data*'" \
        -n untar "$nb" \
        -n untar-aligned "$base/nba/$w"
      LD_LIBRARY_PATH=$base/direct/$w bench "$tag.direct.json" \
        -n direct "$base/direct/$w/$w" \
        -n wrapper "$work/tools/wrapper $base/direct/$w/$w"
    done
    # How the launcher's write size plays out: the W40 deliverable's bytes
    # copied out of a mapping of it, as the launcher copies out of its image.
    if [[ -e $base/nb/W40 ]]; then
      probe=()
      for size in 256k:262144 1m:1048576 4m:4194304 whole:0; do
        for mode in plain mapped; do
          probe+=(-n "write-${size%%:*}-$mode"
            "$work/tools/write-probe ${size#*:} $mode $base/nb/W40 $base/probe.out")
        done
      done
      bench "$raw/$round.$place.W40.write.json" "${probe[@]}"
    fi
    # The Python recipe beside a held run of it, against the system's Python.
    python=$work/deliverables/python/Wpython
    if [[ -e $python && $place == "${places[0]}" ]]; then
      echo "round $round/$rounds: the Python recipe on $place" >&2
      mkdir -p "$base/py"
      [[ -e $base/py/Wpython ]] || cp "$python" "$base/py/Wpython"
      imports="-c 'import json, decimal, sqlite3, ssl'"
      bench "$raw/$round.$place.Wpython.python.json" \
        --setup "$here/hold.sh start $base/py/Wpython $base/hold/Wpython $here/hold.py" \
        --cleanup "$here/hold.sh stop $base/hold/Wpython" \
        -n python-reuse "$base/py/Wpython $imports" \
        -n python-system "/usr/bin/python3.11 $imports"
      # Fresh runs of it, and where the packer compresses, the same recipe
      # compressed, fresh and beside a held run of its own.
      no_working_directory "$base"
      fresh=(-n python-fresh "$base/py/Wpython $imports")
      compressed=$work/deliverables/python-compressed/Wpython
      if [[ -e $compressed ]]; then
        mkdir -p "$base/pyz"
        [[ -e $base/pyz/Wpython ]] || cp "$compressed" "$base/pyz/Wpython"
        fresh+=(-n python-fresh-compressed "$base/pyz/Wpython $imports")
      fi
      bench "$raw/$round.$place.Wpython.fresh.json" --prepare "$here/settled.sh $base" \
        "${fresh[@]}"
      no_working_directory "$base"
      if [[ -e $compressed ]]; then
        bench "$raw/$round.$place.Wpython.zreuse.json" \
          --setup "$here/hold.sh start $base/pyz/Wpython $base/hold/Wpython.z $here/hold.py" \
          --cleanup "$here/hold.sh stop $base/hold/Wpython.z" \
          -n python-reuse-compressed "$base/pyz/Wpython $imports"
        no_working_directory "$base"
      fi
    fi
  done
done

for place in "${places[@]}"; do rm -rf "/tmp/$place"/*; done
restore_readahead
for place in "${places[@]}"; do
  case $place in xfs | btrfs) umount "/tmp/$place" && rm -f "$scratch/$place.img" ;; esac
done
