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

bench_name=not_found.sh
bench_tools=(wrk nginx)

ours_port=8081
nginx_port=8082
url_path=/some/path
rounds=3
warmup_seconds=2
measure_seconds=10
connections=64
server_cpu=1
client_cpu=0

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
ours_pid=
nginx_pid=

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

measure() {
  local name=$1 port=$2 pid=$3 round=$4 report="$work/wrk-$1-$4.txt"
  local ticks cpu_us rps p99 errors requests not_ok
  run_wrk "$port" "$url_path" "$connections" "$warmup_seconds" /dev/null
  ticks=$(cpu_ticks "$pid")
  run_wrk "$port" "$url_path" "$connections" "$measure_seconds" "$report"
  ticks=$(($(cpu_ticks "$pid") - ticks))
  read -r rps _ p99 errors requests not_ok < <(parse_wrk "$report")
  ((requests > 0)) || die "no requests completed on port $port"
  ((not_ok == requests)) || echo "  warning: $name gave $((requests - not_ok)) 2xx/3xx answers" >&2
  cpu_us=$(awk -v t="$ticks" -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { print t * 1e6 / hz / n }')
  printf '  round %d  %-6s %8.0f req/s  p99 %8.0f us  cpu %5.1f us/req  socket errors %d\n' \
    "$round" "$name" "$rps" "$p99" "$cpu_us" "$errors"
  echo "$rps $p99 $cpu_us" >>"$work/results-$name"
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
