#!/bin/sh
# Runs canfd under a resource limit and checks that it ends as it must: done, with the
# output of a run without the limit, or (where `may-fail` allows it) one line on
# standard error and exit status 1 (out of memory) or 2 (refused before it began).
# Never a signal, never a hang (bounded by timeout).
#   under_limit.sh processes|memory LIMIT must-succeed|may-fail CANFD ARGS...
# LIMIT counts processes (threads included), or bytes of address space.
# A process limit binds only an unprivileged user: as root the run is made as nobody.
set -u
kind=$1 limit=$2 outcome=$3 canfd=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 777 "$work"

"$canfd" "$@" >"$work/expected.out" 2>"$work/expected.err" ||
  { echo "the run without a limit failed:"; cat "$work/expected.err"; exit 1; }

case $kind in
processes)
  run_as=""
  if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null || { echo "setpriv is missing: skipped"; exit 77; }
    run_as="setpriv --reuid=65534 --regid=65534 --clear-groups"
  fi
  timeout 300 $run_as prlimit --nproc="$limit" "$canfd" "$@" \
    >"$work/limited.out" 2>"$work/limited.err"
  ;;
memory)
  timeout 300 prlimit --as="$limit" "$canfd" "$@" >"$work/limited.out" 2>"$work/limited.err"
  ;;
*)
  echo "unknown limit $kind"
  exit 1
  ;;
esac
status=$?

if [ $status -eq 0 ]; then
  cmp -s "$work/expected.out" "$work/limited.out" ||
    { echo "$kind $limit: exit 0 with other output"; exit 1; }
  exit 0
fi
if { [ $status -eq 1 ] || [ $status -eq 2 ]; } && [ "$outcome" = may-fail ] && [ "$(wc -l <"$work/limited.err")" -eq 1 ] &&
  grep -q '^canfd: error: ' "$work/limited.err"; then
  exit 0
fi
echo "$kind $limit: exit status $status, standard error:"
head -c 2000 "$work/limited.err"
exit 1
