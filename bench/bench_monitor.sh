#!/usr/bin/env bash
# The idle cost of "velmora monitor --every 1" against the simulated meter
# (a process of its own, on loopback) over a stretch of time, beside
# "sleep" over the same stretch: CPU share of one core and resident memory
# of each, read from /proc just before the end.
#
#   bench/bench_monitor.sh [build dir] [seconds]   (defaults build and 60)
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
port=$(( 20000 + RANDOM % 20000 ))
ticks=$(getconf CLK_TCK)

"$build/sim/velmora-meter-sim" --model 6 --address 127.0.0.1 --port "$port" --no-discovery >/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
sleep 0.5

"$build/src/cli/velmora" monitor --host "127.0.0.1:$port" --every 1 --out /dev/null &
monitor=$!
sleep "$seconds" &
sleeper=$!

sleep $(( seconds - 1 ))
report() { # name pid
  local stat cpu rss
  stat=$(cut -d' ' -f14,15 "/proc/$2/stat")
  cpu=$(( ${stat% *} + ${stat#* } ))
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$2/status")
  awk -v n="$1" -v c="$cpu" -v t="$ticks" -v s="$((seconds - 1))" -v r="$rss" \
    'BEGIN { printf "%-28s CPU %.2f %% of one core over %d s, resident %.1f MB\n", n, 100 * c / t / s, s, r / 1024 }'
}
report "velmora monitor --every 1" $monitor
report "sleep" $sleeper
kill -TERM $monitor
wait $monitor
wait $sleeper
