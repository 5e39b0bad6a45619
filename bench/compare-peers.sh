#!/usr/bin/env bash
# Measures canfd against an independent CAN decoder (sigrok-cli's CAN decoder) on the
# same captures, written by the project's independent test encoder, and prints the
# ratios. Each figure is the median of RUNS runs (default 5) of /usr/bin/time.
#
#   bench/compare-peers.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
work=${WORK:-$(mktemp -d)}

if [ "$(id -u)" -eq 0 ]; then
  for package in sigrok-cli time; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null
  done
fi
command -v sigrok-cli >/dev/null || { echo "sigrok-cli is not installed (apt-get install sigrok-cli)" >&2; exit 1; }
cmake --build "$build" --target canfd canfd_gen_vcd >/dev/null

# Median wall time (s) and peak resident memory (KiB) of a command over $runs runs.
measure() {
  local times=() peaks=() line report
  report=$(mktemp)
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$report" -f '%e %M' "$@" >/dev/null 2>/dev/null
    line=$(tail -n 1 "$report")
    times+=("${line% *}")
    peaks+=("${line#* }")
  done
  rm -f "$report"
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")" \
    "$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")"
}

classic="$work/classic-20k.vcd"
"$build/canfd_gen_vcd" "$classic" --frames 20000 --classic 1 --sample-rate 10000000 \
  --header-rate 500000 --data-rate 500000 --seed 3
read -r ours ours_mem < <(measure "$build/canfd" decode "$classic" --header-rate 500000 --format jsonl)
read -r peer peer_mem < <(RUNS=$runs measure sigrok-cli -I vcd -i "$classic" \
  -P can:can_rx=CAN_RX:nominal_bitrate=500000 -A can)
echo "20,000 classic frames, 500 kbit/s at 10 MHz ($(du -m "$classic" | cut -f1) MB VCD):"
echo "  canfd decode --format jsonl: ${ours} s, ${ours_mem} KiB"
echo "  sigrok-cli CAN decoder:      ${peer} s, ${peer_mem} KiB"
awk -v a="$peer" -v b="$ours" 'BEGIN { printf "  ratio: %.0f times faster\n", a / b }'

echo "mixed classic and FD frames, 1 Mbit/s / 4 Mbit/s at 40 MHz:"
for frames in 10000 100000 400000; do
  mixed="$work/mixed-$frames.vcd"
  "$build/canfd_gen_vcd" "$mixed" --frames "$frames" --seed 7 2>/dev/null
  read -r t m < <(measure "$build/canfd" decode "$mixed" --sample-rate 40000000 \
    --header-rate 1000000 --data-rate 4000000 --format jsonl)
  size=$(du -m "$mixed" | cut -f1)
  awk -v n="$frames" -v t="$t" -v m="$m" -v s="$size" \
    'BEGIN { printf "  %7d frames, %5d MB: %6.2f s, %8.0f frames/s, %6.0f MB/s, peak %7.0f MiB\n", n, s, t, n / t, s / t, m / 1024 }'
  rm -f "$mixed"
done
