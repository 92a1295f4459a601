#!/usr/bin/env bash
# Builds the packer (with the launcher it writes into deliverables) of an
# earlier revision of this repository, for rows that compare a launcher
# with its earlier self in one session. Prints the packer's path.
#
# Usage: baseline.sh REVISION WORK
# The build lies in WORK/baseline/REVISION and is kept for later sessions.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
revision=$1
mkdir -p "$2"
work=$(cd "$2" && pwd)
commit=$(git -C "$here/.." rev-parse --verify --short "$revision^{commit}")
dir=$work/baseline/$commit
pack=$dir/src/build/bin/nestbox-pack
# The packer links deliverables with the launcher library beside it.
if [[ ! -x $pack || ! -e $dir/src/build/lib/nestbox/libnestbox_launcher.a ]]; then
  echo "bench: building the packer of $commit for the baseline rows" >&2
  if [[ ! -e $dir/src/CMakeLists.txt ]]; then
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$here/.." archive "$commit" | tar -x -C "$dir/src"
  fi
  (cd "$dir/src" && { [[ -e build/build.ninja ]] || cmake --preset release; } >"$dir/configure.log" 2>&1 &&
    cmake --build build --target nestbox-pack nestbox_launcher -j "${JOBS:-2}" >"$dir/build.log" 2>&1) || {
    echo "bench: the baseline build failed; see $dir/*.log" >&2
    exit 1
  }
fi
echo "$pack"
