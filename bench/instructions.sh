#!/usr/bin/env bash
# Instructions per request of our server on its three main paths: the "not found" answer (no
# backend), a 1 KiB static file, and a forward to a keep-alive backend, counted by callgrind, so
# the figures do not move with the load of the machine.
#
# Usage (as root): bench/instructions.sh [path-to-binary]   (default: build-bench/reverse_proxy)
# The server runs under `valgrind --tool=callgrind`, pinned to one CPU. One client sends a
# warm-up of sequential keep-alive requests; then the counters are zeroed, the measured requests
# sent, and the counters dumped (`callgrind_control`), so start-up and warm-up are left out. The
# figure covers everything the server does for a request in user space, on every thread: parse,
# route, answer, access log, the upstream side, the wait for the next request. System calls
# count as one instruction each. With RP_BENCH_ANNOTATE=1 it also prints, per path, the
# functions with the most instructions (inclusive, `callgrind_annotate --inclusive=yes`);
# with RP_BENCH_OUT=DIR it keeps each path's dump there as PATH-NAME.callgrind.
# Runtime about 2 minutes.
set -euo pipefail

bench_name=instructions.sh
bench_tools=(valgrind callgrind_control callgrind_annotate python3 nginx)
requests=${RP_BENCH_REQUESTS:-500}
warmup=50

# shellcheck source-path=SCRIPTDIR source=proxies.sh
source "$(dirname "$0")/proxies.sh"
bench_enter "$@"

# Starts our server in $1 with the given options, under callgrind.
start_traced() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && RP_MODE=release exec taskset -c "$proxy_cpu" valgrind --tool=callgrind \
    --callgrind-out-file="$dir/callgrind.out" "$binary" -port "$ours_port" "$@" \
    >access.log 2>error.log) &
  ours_pid=$!
  pids+=("$ours_pid")
  await_answer "$ours_port" 600 0.2
}

# Prints the instructions per request for `path` on the running server, from callgrind's
# dump of the measured requests (the newest callgrind.out file in $dir).
measure() {
  local dir=$1 path=$2
  python3 "$here/bench/sequential_client.py" "$ours_port" "$path" "$warmup"
  callgrind_control -z "$ours_pid" >/dev/null
  python3 "$here/bench/sequential_client.py" "$ours_port" "$path" "$requests"
  callgrind_control -d "$ours_pid" >/dev/null
  awk -v n="$requests" '$1 == "summary:" || $1 == "totals:" { total = $2 }
    END { printf "%12.0f\n", total / n }' "$(newest_dump "$dir")"
}

newest_dump() {
  find "$1" -maxdepth 1 -name 'callgrind.out*' -printf '%T@ %p\n' | sort -n | tail -1 | cut -d' ' -f2
}

report() {
  local name=$1 dir=$2 path=$3
  shift 3
  start_traced "$dir" "$@"
  printf '%-12s %s\n' "$name" "$(measure "$dir" "$path")"
  if [[ -n "${RP_BENCH_ANNOTATE:-}" ]]; then
    callgrind_annotate --inclusive=yes "$(newest_dump "$dir")" | sed -n '1,60p' | sed 's/^/    /'
  fi
  if [[ -n "${RP_BENCH_OUT:-}" ]]; then
    cp "$(newest_dump "$dir")" "$RP_BENCH_OUT/$name.callgrind"
  fi
  stop_and_wait "$ours_pid"
}

start_backend
await_body "$backend_port" /

printf '%-12s %12s\n' path "instr/req"
report not-found "$work/not-found" /some/path -backend=

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
report file-1k "$work/www" /1k.bin -backend= -root=on

report forward "$work/forward" / "-backend=127.0.0.1:$backend_port"
