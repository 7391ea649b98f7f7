#!/usr/bin/env bash
# Heap allocations and system calls per request of our server on its three main paths: the
# "not found" answer (no backend), a 1 KiB static file, and a forward to a keep-alive backend.
#
# Usage (as root): bench/counts.sh [path-to-binary]   (default: build-bench/reverse_proxy)
# One client sends a fixed number of sequential requests on one keep-alive connection after a
# warm-up. Allocations come from a preload counter (alloc_counter.c, built here), read before
# and after through SIGUSR2; system calls from `strace -c -f` attached for the measured requests
# only. The counts include everything a request costs: both I/O threads, the access log, the
# upstream side, and the wait for the next request (epoll_wait, also shown apart). Runtime
# about 40 s.
set -euo pipefail

bench_name=counts.sh
bench_tools=(strace gcc python3 nginx)
requests=2000
warmup=200

# shellcheck source-path=SCRIPTDIR source=proxies.sh
source "$(dirname "$0")/proxies.sh"
bench_enter "$@"

counter=$work/alloc_counter.so
gcc -O2 -shared -fPIC -fexceptions -o "$counter" "$here/bench/alloc_counter.c" -ldl

# Sequential keep-alive requests: bench/sequential_client.py PORT PATH COUNT.
client() {
  python3 "$here/bench/sequential_client.py" "$@"
}

lines_of() {
  if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi
}

# The counter's total so far, appended to $work/allocs by the server on SIGUSR2.
allocations_now() {
  local before
  before=$(lines_of "$work/allocs")
  kill -USR2 "$1"
  for _ in $(seq 50); do
    (($(lines_of "$work/allocs") > before)) && break
    sleep 0.02
  done
  tail -1 "$work/allocs"
}

# Starts our server in $1 with the given options, under the allocation counter.
start_counted() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && RP_MODE=release ALLOC_COUNT_FILE="$work/allocs" LD_PRELOAD="$counter" \
    exec "$binary" -port "$ours_port" "$@" >access.log 2>error.log) &
  ours_pid=$!
  pids+=("$ours_pid")
  await_answer "$ours_port" 100 0.1
}

# Prints "allocations syscalls" per request for `path` on the running server.
measure() {
  local path=$1 a0 a1
  client "$ours_port" "$path" "$warmup"
  a0=$(allocations_now "$ours_pid")
  strace -c -f -q -p "$ours_pid" -o "$work/strace.txt" &
  local tracer=$!
  sleep 0.5
  client "$ours_port" "$path" "$requests"
  kill -INT "$tracer"
  wait "$tracer" || true
  a1=$(allocations_now "$ours_pid")
  local calls waits
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
  waits=$(awk '$NF == "epoll_wait" { print $4 }' "$work/strace.txt")
  # The two SIGUSR2 deliveries and strace's own stop are not the server's work; they fall
  # outside the window or add less than one call in a thousand requests.
  awk -v a=$((a1 - a0)) -v s="$calls" -v w="${waits:-0}" -v n="$requests" \
    'BEGIN { printf "%10.1f %10.1f %10.1f\n", a / n, s / n, w / n }'
  cp "$work/strace.txt" "$work/strace-last.txt"
}

report() {
  printf '%-12s %s' "$1" "$(measure "$2")"
  echo
  echo "  top system calls:"
  awk 'NR > 2 && $NF != "total" && $1 ~ /^[0-9.]+$/ { printf "    %-16s %8.2f\n", $NF, $4 / n }' \
    n="$requests" "$work/strace-last.txt" | sort -k2 -g -r | head -10
}

start_backend
await_body "$backend_port" /

printf '%-12s %10s %10s %10s\n' path "allocs/req" "calls/req" "waits/req"
start_counted "$work/not-found" -backend=
report not-found /some/path
stop_and_wait "$ours_pid"

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
start_counted "$work/www" -backend= -root=on
report file-1k /1k.bin
stop_and_wait "$ours_pid"

start_counted "$work/forward" "-backend=127.0.0.1:$backend_port"
report forward /
stop_and_wait "$ours_pid"
