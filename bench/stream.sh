#!/usr/bin/env bash
# Streaming of one large answer: a 1 GiB file from the nginx backend downloaded straight from
# the backend and through each proxy (our server, nginx, HAProxy). Reports the download speed,
# the proxy's CPU time for the transfer, and its peak resident memory.
#
# Usage (as root): bench/stream.sh [path-to-binary]
# The proxies run on CPU 1; curl and the backend share CPU 0. The file is sparse, so it costs no
# disk space; one unmeasured download puts it in the page cache. Three rounds, the order
# reversed every other round, one download per proxy and round; medians at the end.
set -euo pipefail

bench_name=stream.sh
bench_tools=(truncate)
file_size=1G
file_path=/files/big.bin
curl_time_limit=600
rounds=3

# shellcheck source-path=SCRIPTDIR source=proxies.sh
source "$(dirname "$0")/proxies.sh"
bench_enter "$@"

# Peak resident set of a process in KiB; for nginx, of its worker (the master only waits).
peak_rss_kib() {
  local pid=$1 worker
  worker=$(pgrep -P "$pid" | head -1 || true)
  awk '/^VmHWM:/ { print $2 }' "/proc/${worker:-$pid}/status"
}

download() {
  local port=$1 out=$2
  taskset -c "$client_cpu" curl -s -o /dev/null --max-time "$curl_time_limit" \
    -w '%{http_code} %{size_download} %{speed_download}\n' \
    "http://127.0.0.1:$port$file_path" >"$out" &
  client_pid=$!
  wait "$client_pid" || die "curl failed on port $port"
  client_pid=
}

measure() {
  local name=$1 round=$2 port pid ticks before after status size speed cpu_s
  port=$(port_of "$name")
  pid=$(pid_of "$name")
  before=$(peak_rss_kib "$pid")
  ticks=$(cpu_ticks "$pid")
  download "$port" "$work/curl-$name.txt"
  ticks=$(($(cpu_ticks "$pid") - ticks))
  after=$(peak_rss_kib "$pid")
  read -r status size speed <"$work/curl-$name.txt"
  [[ "$status" == 200 ]] || die "$name answered $status"
  ((size == expected_size)) || die "$name sent $size bytes, expected $expected_size"
  cpu_s=$(awk -v t="$ticks" -v hz="$clock_ticks" 'BEGIN { print t / hz }')
  printf '  round %d  %-8s %7.1f MB/s  cpu %5.2f s  peak RSS %7d KiB before, %7d KiB after\n' \
    "$round" "$name" "$(awk -v s="$speed" 'BEGIN { print s / 1e6 }')" "$cpu_s" "$before" "$after"
  echo "$speed $cpu_s $after" >>"$work/results-$name"
}

start_all
truncate -s "$file_size" "$work/backend/www/files/big.bin"
expected_size=$(stat -c %s "$work/backend/www/files/big.bin")

download "$backend_port" /dev/null

echo "binary: $binary"
echo "GET $file_path ($expected_size bytes), curl and backend on CPU $client_cpu, proxies on CPU $proxy_cpu"
echo "(direct: straight from the backend; its cpu and RSS are the backend's)"
names=(direct "${proxies[@]}")
for round in $(seq "$rounds"); do
  order=("${names[@]}")
  if ((round % 2 == 0)); then
    order=(haproxy nginx ours direct)
  fi
  for name in "${order[@]}"; do
    measure "$name" "$round"
  done
done
if grep -q "buffered to a temporary file" "$work/nginx/logs/error.log"; then
  echo "note: nginx buffered part of the answer to a temporary file"
fi

column_median() {
  cut -d' ' -f"$2" "$work/results-$1" | median
}

echo
printf '%-8s %14s %16s %14s\n' name "MB/s (median)" "cpu s (median)" "peak RSS"
for name in "${names[@]}"; do
  printf '%-8s %14.1f %16.2f %10d KiB\n' "$name" \
    "$(awk -v s="$(column_median "$name" 1)" 'BEGIN { print s / 1e6 }')" \
    "$(column_median "$name" 2)" "$(awk '$3 > m { m = $3 } END { print m }' "$work/results-$name")"
done
for other in nginx haproxy; do
  awk -v other="$other" -v a="$(column_median ours 1)" -v b="$(column_median "$other" 1)" \
    -v c="$(column_median ours 2)" -v d="$(column_median "$other" 2)" \
    'BEGIN { printf "ours/%s: speed %.2f, cpu %.2f\n", other, a / b, c / d }'
done
