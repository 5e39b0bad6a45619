#!/usr/bin/env bash
# Installs the Debian packages the build needs when run as root, or names the missing
# ones otherwise. Sourced by the other scripts.
set -euo pipefail

CANFD_PACKAGES=(g++ cmake ninja-build pkgconf libgtest-dev libgmock-dev libbenchmark-dev
  libzip-dev nlohmann-json3-dev libcli11-dev libpcap-dev zlib1g-dev
  # The static checks that scripts/test runs.
  clang-tidy
  # Independent readers of the candump, ASC, BLF and TRC logs and pcap files in the host
  # tests.
  python3-can tshark can-utils
  # The independent DBC reader and signal decoder the database tests compare with.
  python3-canmatrix)

canfd_missing_packages() {
  local missing=()
  for package in "${CANFD_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  echo "${missing[@]:-}"
}

canfd_install_deps() {
  local missing
  missing=$(canfd_missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  else
    echo "missing Debian packages: $missing" >&2
    echo "install them with: sudo apt-get install $missing" >&2
    exit 1
  fi
}
