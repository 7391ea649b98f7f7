#!/usr/bin/env bash
# Throughput, tail latency and CPU cost of forwarding small requests to one fast backend over
# pooled keep-alive upstream connections: our server next to nginx and HAProxy as proxies, all
# three logging every request to a file.
#
# Usage (as root): [RP_BENCH_CONNECTIONS=N] bench/forward.sh [path-to-binary]
# The proxies share CPU 1 and are loaded one at a time; wrk and the nginx backend share CPU 0.
# Each measurement is a 2 s warm-up followed by 10 s with 64 connections (or N); three rounds,
# the order of the proxies reversed every other round.
set -euo pipefail

bench_name=forward.sh
bench_tools=(wrk)
url_path=/some/path
rounds=3
warmup_seconds=2
measure_seconds=10
connections=${RP_BENCH_CONNECTIONS:-64}

# shellcheck source-path=SCRIPTDIR source=proxies.sh
source "$(dirname "$0")/proxies.sh"
bench_enter "$@"

# One warm-up and one measured run against a proxy. Besides wrk's figures it records the proxy's
# CPU time per request, how busy that kept its CPU, and how many new upstream connections the
# backend accepted during the measured run.
measure() {
  local name=$1 round=$2 port pid report="$work/wrk-$1-$2.txt"
  local ticks accepts cpu_us busy rps p99 errors requests not_ok
  port=$(port_of "$name")
  pid=$(pid_of "$name")
  run_wrk "$port" "$url_path" "$connections" "$warmup_seconds" /dev/null
  ticks=$(cpu_ticks "$pid")
  accepts=$(backend_accepts)
  run_wrk "$port" "$url_path" "$connections" "$measure_seconds" "$report"
  ticks=$(($(cpu_ticks "$pid") - ticks))
  accepts=$(($(backend_accepts) - accepts - 1)) # less the status request itself
  read -r rps _ p99 errors requests not_ok < <(parse_wrk "$report")
  ((requests > 0)) || die "no requests completed on port $port"
  ((not_ok == 0)) || echo "  warning: $name gave $not_ok answers other than 2xx/3xx" >&2
  cpu_us=$(awk -v t="$ticks" -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { print t * 1e6 / hz / n }')
  busy=$(awk -v t="$ticks" -v hz="$clock_ticks" -v s="$measure_seconds" \
    'BEGIN { print 100 * t / hz / s }')
  printf '  round %d  %-8s %8.0f req/s  p99 %8.0f us  cpu %5.1f us/req  cpu busy %3.0f%%' \
    "$round" "$name" "$rps" "$p99" "$cpu_us" "$busy"
  printf '  new upstream conns %d  socket errors %d\n' "$accepts" "$errors"
  echo "$rps $p99 $cpu_us" >>"$work/results-$name"
}

start_all

echo "binary: $binary"
echo "wrk: -t1 -c$connections, ${warmup_seconds}s warm-up + ${measure_seconds}s, GET $url_path"
echo "backend: nginx on CPU $backend_cpu (with wrk); proxies on CPU $proxy_cpu"
for round in $(seq "$rounds"); do
  order=("${proxies[@]}")
  if ((round % 2 == 0)); then
    order=(haproxy nginx ours)
  fi
  for name in "${order[@]}"; do
    measure "$name" "$round"
  done
done

column_median() {
  cut -d' ' -f"$2" "$work/results-$1" | median
}

echo
printf '%-8s %14s %14s %16s\n' proxy "req/s (median)" "p99 (median)" "cpu/req (median)"
for name in "${proxies[@]}"; do
  printf '%-8s %14.0f %11.0f us %13.1f us\n' "$name" "$(column_median "$name" 1)" \
    "$(column_median "$name" 2)" "$(column_median "$name" 3)"
done
for other in nginx haproxy; do
  awk -v other="$other" \
    -v a="$(column_median ours 1)" -v b="$(column_median "$other" 1)" \
    -v c="$(column_median ours 2)" -v d="$(column_median "$other" 2)" \
    -v e="$(column_median ours 3)" -v f="$(column_median "$other" 3)" \
    'BEGIN { printf "ours/%s: req/s %.2f, p99 %.2f, cpu/req %.2f\n", other, a / b, c / d, e / f }'
done
