#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: packages already installed are skipped, so a warm machine pays nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache git openssl clang-format
  libssl-dev libsqlite3-dev zlib1g-dev libminizip-dev libxml2-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libicu-dev libgsf-1-dev
  libxml2-utils
  qpdf poppler-utils
  clang libclang-rt-dev
  python3 python3-olefile sqlite3
  valgrind lld
  xfsprogs btrfs-progs bindfs
  tmux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
