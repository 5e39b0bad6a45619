#!/usr/bin/env bash
# Installs what the browser test needs, doing nothing that is already done: Debian's
# chromium and the font the page is drawn in (as root; otherwise it names them), and
# playwright-core, pinned by package-lock.json, into node_modules beside this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/deps.sh
source "$here/../../scripts/deps.sh"
canfd_install_deps chromium fonts-dejavu-core

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed for the browser test" >&2
  exit 1
fi
if ! (cd "$here" && npm ls --silent playwright-core >/dev/null 2>&1); then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
