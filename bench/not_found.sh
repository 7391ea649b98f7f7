#!/usr/bin/env bash
# Throughput and tail latency of the "not found" answer (no backend configured), side by side
# with nginx returning a fixed 404, both logging every request to a file.
#
# Usage (as root): bench/not_found.sh [path-to-binary]
# Both servers share CPU 1 and are loaded one at a time; wrk runs on CPU 0. Each measurement is
# a 2 s warm-up followed by 10 s with 64 connections; three rounds in alternating order.
# Besides req/s and p99 it reports the server's CPU time per request (from /proc), which stays
# meaningful when other work on the machine steals CPU from the run.
set -euo pipefail

ours_port=8081
nginx_port=8082
url_path=/some/path
rounds=3
warmup_seconds=2
measure_seconds=10
connections=64
server_cpu=1
client_cpu=0

here=$(cd "$(dirname "$0")/.." && pwd)

die() {
  echo "not_found.sh: $*" >&2
  exit 1
}

# Re-enter in a private network namespace so the fixed ports (and 443) never clash with the host.
if [[ -z "${RP_BENCH_IN_NETNS:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root (it needs a private network namespace)"
  binary=$(readlink -f "${1:-$here/build-bench/reverse_proxy}") || die "no binary"
  exec unshare --net env RP_BENCH_IN_NETNS=1 bash "$0" "$binary"
fi

binary=$1
[[ -x "$binary" ]] || die "$binary is not an executable; build it first"
for tool in wrk nginx taskset curl ip; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
(($(nproc) >= 2)) || die "needs at least 2 CPUs"

ip link set lo up

work=$(mktemp -d /tmp/rp-bench.XXXXXX)
pids=()
wrk_pid=
ours_pid=
nginx_pid=
clock_ticks=$(getconf CLK_TCK)

cleanup() {
  local pid
  if [[ -n "$wrk_pid" ]]; then
    kill "$wrk_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}" $wrk_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

write_nginx_config() {
  local dir=$1
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events {
    worker_connections 1024;
}
http {
    access_log $dir/logs/access.log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        default_type text/plain;
        location / {
            return 404 "not found\n";
        }
    }
}
EOF
}

start_ours() {
  mkdir -p "$work/ours"
  (cd "$work/ours" && RP_MODE=release exec taskset -c "$server_cpu" "$binary" \
    -port "$ours_port" -backend= >access.log 2>error.log) &
  ours_pid=$!
  pids+=("$ours_pid")
}

start_nginx() {
  write_nginx_config "$work/nginx"
  nginx -t -q -c "$work/nginx/nginx.conf" -p "$work/nginx/" || die "nginx rejects its config"
  taskset -c "$server_cpu" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" \
    2>"$work/nginx/stderr.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# Waits until the port answers 404 (the key generation of our server takes a moment).
await_404() {
  local port=$1 status
  for _ in $(seq 100); do
    status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$url_path" || true)
    [[ "$status" == 404 ]] && return 0
    sleep 0.1
  done
  die "nothing answers 404 on port $port (last status: ${status:-none})"
}

run_wrk() {
  local port=$1 seconds=$2 out=$3
  taskset -c "$client_cpu" timeout $((seconds + 20)) wrk -t1 -c"$connections" -d"${seconds}s" \
    --latency "http://127.0.0.1:$port$url_path" >"$out" &
  wrk_pid=$!
  wait "$wrk_pid" || die "wrk failed on port $port"
  wrk_pid=
}

# CPU ticks (user + system) used so far by a process and its children (the nginx worker).
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Prints "req_per_s p99_us socket_errors requests non_2xx_3xx" from one wrk report.
parse_wrk() {
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v * 1000 }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000000 }
    }
    /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    / requests in / { requests = $1 }
    /Non-2xx or 3xx responses:/ { not_ok = $5 }
    END { printf "%s %s %d %d %d\n", rps, p99, errors, requests, not_ok }
  ' "$1"
}

measure() {
  local name=$1 port=$2 pid=$3 round=$4 report="$work/wrk-$1-$4.txt"
  local ticks cpu_us rps p99 errors requests not_ok
  run_wrk "$port" "$warmup_seconds" /dev/null
  ticks=$(cpu_ticks "$pid")
  run_wrk "$port" "$measure_seconds" "$report"
  ticks=$(($(cpu_ticks "$pid") - ticks))
  read -r rps p99 errors requests not_ok < <(parse_wrk "$report")
  ((requests > 0)) || die "no requests completed on port $port"
  ((not_ok == requests)) || echo "  warning: $name gave $((requests - not_ok)) 2xx/3xx answers" >&2
  cpu_us=$(awk -v t="$ticks" -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { print t * 1e6 / hz / n }')
  printf '  round %d  %-6s %8.0f req/s  p99 %8.0f us  cpu %5.1f us/req  socket errors %d\n' \
    "$round" "$name" "$rps" "$p99" "$cpu_us" "$errors"
  echo "$rps $p99 $cpu_us" >>"$work/results-$name"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

start_ours
start_nginx
await_404 "$ours_port"
await_404 "$nginx_port"

echo "binary: $binary"
echo "wrk: -t1 -c$connections, ${warmup_seconds}s warm-up + ${measure_seconds}s, GET $url_path"
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    measure ours "$ours_port" "$ours_pid" "$round"
    measure nginx "$nginx_port" "$nginx_pid" "$round"
  else
    measure nginx "$nginx_port" "$nginx_pid" "$round"
    measure ours "$ours_port" "$ours_pid" "$round"
  fi
done

column_median() {
  cut -d' ' -f"$2" "$work/results-$1" | median
}

echo
printf '%-8s %14s %14s %16s\n' server "req/s (median)" "p99 (median)" "cpu/req (median)"
for name in ours nginx; do
  printf '%-8s %14.0f %11.0f us %13.1f us\n' "$name" "$(column_median "$name" 1)" \
    "$(column_median "$name" 2)" "$(column_median "$name" 3)"
done
awk -v a="$(column_median ours 1)" -v b="$(column_median nginx 1)" \
  -v c="$(column_median ours 2)" -v d="$(column_median nginx 2)" \
  -v e="$(column_median ours 3)" -v f="$(column_median nginx 3)" \
  'BEGIN { printf "ours/nginx: req/s %.2f, p99 %.2f, cpu/req %.2f\n", a / b, c / d, e / f }'
