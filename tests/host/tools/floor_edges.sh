#!/usr/bin/env bash
# The edge scan floor stores the edges canfd reads: on a capture from canfd_gen_vcd, its
# count is the generator's and canfd detect's, its last edge and the sum of all those
# that awk finds in the file's lines; the same capture with a second 1-bit
# signal declared first, a vector, comments, x values and changes sharing a line gives
# the same count and checksum when the signal is named, and canfd reads that count too.
#   floor_edges.sh GEN_VCD CANFD FLOOR WORK_DIR
set -euo pipefail
gen=$1 canfd=$2 floor=$3 work=$4
mkdir -p "$work"
plain="$work/floor_plain.vcd"
busy="$work/floor_busy.vcd"
generated=$("$gen" "$plain" --frames 3000 --seed 11 2>&1 | sed -n 's/.* \([0-9]*\) edges,.*/\1/p')

awk '
  /^\$var wire 1 ! CAN_RX/ {
    print "$var wire 1 \" OTHER $end"
    print "$var wire 4 % NIBBLE $end"
  }
  /^#/ && seen {
    n++
    if (n % 7 == 0) { print "$comment a note: 0! 1! 0! $end" }
    if (n % 5 == 0) { printf "%s 1\" ", $0; getline; print $0; next }
    print
    print (n % 2 ? "0\"" : "1\"")
    if (n % 11 == 0) { print "b" (n % 2 ? "1010" : "0101") " %" }
    if (n % 13 == 0) { print "x!" }
    next
  }
  /^\$enddefinitions/ { seen = 1 }
  { print }
' "$plain" > "$busy"

field() { sed -nE "s/(^|.* )$1 ([0-9a-f]+).*/\2/p"; }
plain_out=$("$floor" "$plain" --sample-rate 40000000)
busy_out=$("$floor" "$busy" --signal canfd.CAN_RX --sample-rate 40000000)
other_out=$("$floor" "$busy" --sample-rate 40000000)
detected=$("$canfd" detect "$plain" --sample-rate 40000000 --no-progress --format json |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["edges"])')
busy_detected=$("$canfd" detect "$busy" --channel CAN_RX --sample-rate 40000000 --no-progress \
  --format json 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)["edges"])')

# The plain file's lines are "#time" and "<level>!": the edges at 40 MHz from 1 ns ticks.
read -r awk_last awk_sum < <(awk '
  /^#/ { t = substr($0, 2) + 0; next }
  /^[01]!$/ { v = substr($0, 1, 1); if (known && v != level) { s = int((t + 12) / 25); sum += s; last = s }
              level = v; known = 1 }
  END { printf "%.0f %.0f\n", last, sum }' "$plain")

fail=0
check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: '$2' against '$3'" >&2
    fail=1
  fi
}
count=$(field edges <<<"$plain_out")
check "edges against the generator's" "$count" "$generated"
check "edges against canfd detect" "$count" "$detected"
check "last edge against awk's" "$(field last <<<"$plain_out")" "$awk_last"
check "sum of the edges against awk's" "$(field sum <<<"$plain_out")" "$awk_sum"
check "edges of the busy file" "$(field edges <<<"$busy_out")" "$count"
check "checksum of the busy file" "$(field checksum <<<"$busy_out")" "$(field checksum <<<"$plain_out")"
check "canfd detect on the busy file" "$busy_detected" "$count"
# Unnamed, the first 1-bit signal is taken: OTHER, which changes at every time stamp.
if [ "$(field edges <<<"$other_out")" = "$count" ]; then
  echo "FAIL: the first signal of the busy file gave CAN_RX's edges" >&2
  fail=1
fi
echo "plain: $plain_out"
echo "busy:  $busy_out"
exit $fail
