#!/usr/bin/env bash
# The README's throughput figures on one and on two pinned cores: the jsonl decode of
# canfd_gen_vcd's mixed captures (100,000 and 400,000 frames, seed 7) with the default
# thread count, beside edge_scan_floor, which only parses the file and stores its edges
# on one thread. Each figure is the median, minimum and maximum of RUNS runs, the
# decode's and the floor's runs alternating; peak resident memory from /usr/bin/time.
#
#   bench/throughput.sh [BUILD_DIR]        (default: build)
# Environment:
#   RUNS=5               runs of each program
#   ONE_CORE=3           the core of the one-core rows (taskset -c)
#   TWO_CORES=3,4        the cores of the two-core rows
#   FRAMES="100000 400000"
#   WORK=DIR             where the captures are written (default: a new temporary
#                        folder, removed at the end; 280 MB per 100,000 frames)
#   DECODE_ARGS="..."    more options for canfd decode (e.g. --threads 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
one_core=${ONE_CORE:-3}
two_cores=${TWO_CORES:-3,4}
frames_list=${FRAMES:-100000 400000}
read -r -a decode_args <<<"${DECODE_ARGS:-}"
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

if [ "$(id -u)" -eq 0 ] && ! [ -x /usr/bin/time ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
fi
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }
cmake --build "$build" --target canfd canfd_gen_vcd edge_scan_floor >/dev/null

# Runs a command once; appends "seconds KiB" to the file named first. The wall time is
# taken around it in nanoseconds (/usr/bin/time's own has two decimals).
run_once() {
  local into=$1 report start end
  shift
  report=$(mktemp)
  start=$(date +%s%N)
  /usr/bin/time -o "$report" -f '%M' "$@" >/dev/null 2>/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v kib="$(tail -n 1 "$report")" \
    'BEGIN { printf "%.4f %d\n", ns / 1e9, kib }' >>"$into"
  rm -f "$report"
}

# "median min max peak_KiB" of a file of "seconds KiB" lines (the peak is the median's).
summary() {
  sort -n "$1" | awk '{ t[NR] = $1; m[NR] = $2 }
    END { k = int((NR + 1) / 2); printf "%.3f %.3f %.3f %d\n", t[k], t[1], t[NR], m[k] }'
}

row() {
  local cores=$1 name=$2 stats=$3 floor=${4:-}
  read -r median low high peak <<<"$stats"
  awk -v c="$cores" -v n="$name" -v md="$median" -v lo="$low" -v hi="$high" -v p="$peak" \
    -v f="$floor" 'BEGIN { printf "  %-9s %-20s %7.3f s %7.3f s %7.3f s %8.0f MiB", c, n, md, lo,
                          hi, p / 1024
                          if (f != "") printf " %8.2f", md / f
                          printf "\n" }'
}

echo "canfd decode ... --format jsonl (default threads) against edge_scan_floor (one thread)," \
  "$runs runs each, alternating"
for frames in $frames_list; do
  capture="$work/mixed-$frames.vcd"
  [ -s "$capture" ] || "$build/canfd_gen_vcd" "$capture" --frames "$frames" --seed 7 2>/dev/null
  edges=$("$build/edge_scan_floor" "$capture" --sample-rate 40000000 | awk '{ print $2 }')
  echo "$frames frames, $(du -m "$capture" | cut -f1) MB, $edges edges:"
  printf '  %-9s %-20s %9s %9s %9s %12s %8s\n' cores program median min max "peak RSS" \
    "/ floor"
  for cores in "$one_core" "$two_cores"; do
    decoded=$(mktemp)
    scanned=$(mktemp)
    for _ in $(seq "$runs"); do
      run_once "$decoded" taskset -c "$cores" "$build/canfd" decode "$capture" \
        --sample-rate 40000000 --header-rate 1000000 --data-rate 4000000 --format jsonl \
        --no-progress "${decode_args[@]}"
      run_once "$scanned" taskset -c "${cores%%,*}" "$build/edge_scan_floor" "$capture" \
        --sample-rate 40000000
    done
    floor_stats=$(summary "$scanned")
    floor_median=${floor_stats%% *}
    row "$cores" "canfd decode jsonl" "$(summary "$decoded")" "$floor_median"
    row "${cores%%,*}" "edge_scan_floor" "$floor_stats"
    rm -f "$decoded" "$scanned"
  done
  [ -n "${WORK:-}" ] || rm -f "$capture"
done
