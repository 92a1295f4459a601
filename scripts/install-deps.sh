#!/usr/bin/env bash
# Installs the Debian packages that building, testing, sanitizing, fuzzing and
# packaging nestbox need: the one list that `make` and CI use. Quick and silent
# when everything is there already.
#   scripts/install-deps.sh           install what is missing
#   scripts/install-deps.sh --list    print the list (for the README, by hand)
set -euo pipefail

packages=(
  g++ cmake ninja-build make         # the build
  libzstd-dev zstd                   # zstd, linked in statically; its program
                                     # for the benchmark and the fuzz seeds
  libgtest-dev libgmock-dev          # the tests
  binutils strace util-linux openssl # programs the tests drive
  elfutils                           # eu-elflint, which checks written deliverables
  dpkg lintian                       # the kit's Debian package and its check
  clang libclang-rt-dev              # libFuzzer and the sanitizer runtimes
  jq curl python3                    # real programs that the packing tests pack,
  git imagemagick                    # with the README's recipes
  xfsprogs btrfs-progs e2fsprogs     # loop-mounted file systems with shared extents
  perl libssl-dev                    # the OpenSSL FIPS module built for the tests, and
                                     # the application that uses it
)

if [[ ${1:-} == --list ]]; then
  echo "${packages[*]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: no dpkg-query here; install by hand: ${packages[*]}" >&2
  exit 1
fi

# One query for all: a package that dpkg does not know is simply not printed.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
  | awk '$NF == "installed" && $(NF-1) == "ok" { sub(/:.*/, "", $1); print $1 }') || true
missing=()
for package in "${packages[@]}"; do
  grep -qxF "$package" <<<"$installed" || missing+=("$package")
done
((${#missing[@]})) || exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: not root and no sudo: install them as root, e.g." >&2
  echo "  apt-get install ${missing[*]}" >&2
  echo "install-deps: or set NESTBOX_SKIP_DEPS=1 to build without this check." >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
