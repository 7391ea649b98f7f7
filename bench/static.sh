#!/usr/bin/env bash
# Throughput and CPU cost of static files: a 1 KiB and a 1 MiB file served by our server
# (-root on), nginx and h2o from the same directory, all three logging every request to a file.
#
# Usage (as root): [RP_BENCH_LARGE_CONNECTIONS=N] bench/static.sh [path-to-binary]
# The servers share CPU 1 and are loaded one at a time; wrk runs on CPU 0 over plain HTTP with
# keep-alive. Each measurement is a 2 s warm-up followed by 10 s: 64 connections for the small
# file, 64 (or N) for the large one; three rounds per file, the order of the servers reversed
# every other round. Besides req/s and MB/s it reports the server's CPU time per request (from
# /proc), which stays meaningful when other work on the machine steals CPU from the run.
set -euo pipefail

bench_name=static.sh
bench_tools=(wrk nginx)

ours_port=8081
nginx_port=8082
h2o_port=8083
servers=(ours nginx h2o)
small_file=1k.bin
large_file=1m.bin
rounds=3
warmup_seconds=2
measure_seconds=10
small_connections=64
large_connections=${RP_BENCH_LARGE_CONNECTIONS:-64}
server_cpu=1
client_cpu=0

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
command -v h2o >/dev/null || die "h2o is missing; install it with: apt-get install -y h2o"

www=$work/www

# Random bytes, so no server can gain from compression; ".bin" is in every server's type table.
make_files() {
  mkdir -p "$www"
  chmod 755 "$www"
  head -c 1024 /dev/urandom >"$www/$small_file"
  head -c $((1024 * 1024)) /dev/urandom >"$www/$large_file"
  chmod 644 "$www/$small_file" "$www/$large_file"
}

# Our server serves its working directory; its certificate files land there too.
start_ours() {
  mkdir -p "$work/ours"
  (cd "$www" && RP_MODE=release exec taskset -c "$server_cpu" "$binary" -port "$ours_port" \
    -backend= -root=on >"$work/ours/access.log" 2>"$work/ours/error.log") &
  ours_pid=$!
  pids+=("$ours_pid")
}

# keepalive_requests is raised so that nginx, like the other two, never closes a client
# connection during a run.
start_nginx() {
  local dir=$work/nginx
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
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $dir/logs/access.log;
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $www;
    }
}
EOF
  nginx -t -q -c "$dir/nginx.conf" -p "$dir/" || die "nginx rejects its config"
  taskset -c "$server_cpu" nginx -c "$dir/nginx.conf" -p "$dir/" 2>"$dir/stderr.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# No pid file: h2o writes it after dropping to an unprivileged user, who may not write here.
start_h2o() {
  local dir=$work/h2o
  mkdir -p "$dir"
  cat >"$dir/h2o.conf" <<EOF
num-threads: 1
error-log: $dir/error.log
access-log: $dir/access.log
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  default:
    paths:
      /:
        file.dir: $www
EOF
  h2o -t -c "$dir/h2o.conf" >/dev/null || die "h2o rejects its config"
  taskset -c "$server_cpu" h2o -c "$dir/h2o.conf" >"$dir/stdout.log" 2>"$dir/stderr.log" &
  h2o_pid=$!
  pids+=("$h2o_pid")
}

port_of() {
  case $1 in
    ours) echo "$ours_port" ;;
    nginx) echo "$nginx_port" ;;
    h2o) echo "$h2o_port" ;;
  esac
}

pid_of() {
  case $1 in
    ours) echo "$ours_pid" ;;
    nginx) echo "$nginx_pid" ;;
    h2o) echo "$h2o_pid" ;;
  esac
}

access_log_of() {
  case $1 in
    ours) echo "$work/ours/access.log" ;;
    nginx) echo "$work/nginx/logs/access.log" ;;
    h2o) echo "$work/h2o/access.log" ;;
  esac
}

# Waits until the server answers both files whole (the key generation of our server takes a
# moment), then prints the media type it gives them.
await_files() {
  local name=$1 port answer file
  port=$(port_of "$name")
  for file in "$small_file" "$large_file"; do
    for _ in $(seq 100); do
      answer=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' \
        "http://127.0.0.1:$port/$file" || true)
      [[ "$answer" == "200 $(stat -c %s "$www/$file")" ]] && break
      sleep 0.1
    done
    [[ "$answer" == "200 $(stat -c %s "$www/$file")" ]] ||
      die "$name does not serve /$file whole (status and size: ${answer:-none})"
  done
  printf '  %-6s %s\n' "$name" "$(curl -s -o /dev/null -w '%{content_type}' \
    "http://127.0.0.1:$port/$small_file")"
}

# One warm-up and one measured run against a server; every request wrk completed is added to
# the server's count, to be set against its access log at the end.
measure() {
  local name=$1 size=$2 path=$3 connections=$4 round=$5
  local port pid report="$work/wrk-$1-$2-$5.txt" warmup="$work/warmup-$1-$2-$5.txt"
  local ticks machine_ticks cpu_us machine_us busy rps mbps p99 errors requests not_ok
  local warm_requests
  port=$(port_of "$name")
  pid=$(pid_of "$name")
  run_wrk "$port" "$path" "$connections" "$warmup_seconds" "$warmup"
  ticks=$(cpu_ticks "$pid")
  machine_ticks=$(cpus_busy_ticks "$server_cpu" "$client_cpu")
  run_wrk "$port" "$path" "$connections" "$measure_seconds" "$report"
  ticks=$(($(cpu_ticks "$pid") - ticks))
  machine_ticks=$(($(cpus_busy_ticks "$server_cpu" "$client_cpu") - machine_ticks))
  read -r rps mbps p99 errors requests not_ok < <(parse_wrk "$report")
  ((requests > 0)) || die "no requests completed on port $port"
  ((not_ok == 0)) || echo "  warning: $name gave $not_ok answers other than 2xx/3xx" >&2
  read -r _ _ _ _ warm_requests _ < <(parse_wrk "$warmup")
  echo $((warm_requests + requests)) >>"$work/requests-$name"
  cpu_us=$(awk -v t="$ticks" -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { print t * 1e6 / hz / n }')
  machine_us=$(awk -v t="$machine_ticks" -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { print t * 1e6 / hz / n }')
  busy=$(awk -v t="$ticks" -v hz="$clock_ticks" -v s="$measure_seconds" \
    'BEGIN { print 100 * t / hz / s }')
  printf '  round %d  %-5s %8.0f req/s  %7.1f MB/s  p99 %7.0f us  cpu %6.1f us/req' \
    "$round" "$name" "$rps" "$mbps" "$p99" "$cpu_us"
  printf '  both cpus %6.1f us/req  cpu busy %3.0f%%  socket errors %d\n' "$machine_us" "$busy" \
    "$errors"
  echo "$rps $mbps $p99 $cpu_us $machine_us" >>"$work/results-$name-$size"
}

column_median() {
  cut -d' ' -f"$3" "$work/results-$1-$2" | median
}

summarise() {
  local size=$1 name other
  printf '%-6s %14s %14s %14s %16s %18s\n' server "req/s (median)" "MB/s (median)" \
    "p99 (median)" "cpu/req (median)" "both cpus/req (med)"
  for name in "${servers[@]}"; do
    printf '%-6s %14.0f %14.1f %11.0f us %13.1f us %15.1f us\n' "$name" \
      "$(column_median "$name" "$size" 1)" "$(column_median "$name" "$size" 2)" \
      "$(column_median "$name" "$size" 3)" "$(column_median "$name" "$size" 4)" \
      "$(column_median "$name" "$size" 5)"
  done
  for other in nginx h2o; do
    awk -v other="$other" \
      -v a="$(column_median ours "$size" 1)" -v b="$(column_median "$other" "$size" 1)" \
      -v c="$(column_median ours "$size" 2)" -v d="$(column_median "$other" "$size" 2)" \
      -v e="$(column_median ours "$size" 4)" -v f="$(column_median "$other" "$size" 4)" \
      -v g="$(column_median ours "$size" 5)" -v h="$(column_median "$other" "$size" 5)" \
      'BEGIN { printf "ours/%s: req/s %.2f, MB/s %.2f, cpu/req %.2f, both cpus/req %.2f\n",
               other, a / b, c / d, e / f, g / h }'
  done
}

# Our server writes two lines per request (the path, then the access-log line), the others one.
log_check() {
  local name lines requests
  echo "access-log lines per request completed by wrk (ours writes two per request):"
  for name in "${servers[@]}"; do
    lines=$(wc -l <"$(access_log_of "$name")")
    requests=$(awk '{ n += $1 } END { print n }' "$work/requests-$name")
    awk -v name="$name" -v l="$lines" -v r="$requests" \
      'BEGIN { printf "  %-6s %.3f (%d lines, %d requests)\n", name, l / r, l, r }'
  done
}

run_size() {
  local size=$1 path=$2 connections=$3 round name order
  echo
  echo "$size file: wrk -t1 -c$connections, ${warmup_seconds}s warm-up + ${measure_seconds}s," \
    "GET $path"
  for round in $(seq "$rounds"); do
    order=("${servers[@]}")
    if ((round % 2 == 0)); then
      order=(h2o nginx ours)
    fi
    for name in "${order[@]}"; do
      measure "$name" "$size" "$path" "$connections" "$round"
    done
  done
  echo
  summarise "$size"
}

make_files
start_ours
start_nginx
start_h2o
echo "binary: $binary"
echo "servers on CPU $server_cpu, wrk on CPU $client_cpu; media type of /$small_file:"
for name in "${servers[@]}"; do
  await_files "$name"
done
run_size 1KiB "/$small_file" "$small_connections"
run_size 1MiB "/$large_file" "$large_connections"
echo
log_check
