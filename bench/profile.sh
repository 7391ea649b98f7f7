#!/usr/bin/env bash
# Where our server spends its CPU on one job: a `perf` profile taken while wrk loads it, as in
# forward.sh (forwarding a small GET to the nginx backend) or static.sh (a 1 KiB file).
#
# Usage (as root): bench/profile.sh forward|file [path-to-binary] [output-directory]
# Our server runs pinned to CPU 1, wrk and the backend on CPU 0, 64 keep-alive connections; after
# a 2 s warm-up, `perf record -g` samples the server for 10 s. The report (self time per symbol, flat,
# down to 0.4 %) and perf.data are kept in the output directory (default: ./profile-<job>); a binary
# with symbols gives readable call chains (the Release build keeps its symbol table).
set -euo pipefail

bench_name=profile.sh
bench_tools=(wrk perf)
job=${RP_PROFILE_JOB:-${1:-}}
if [[ -z "${RP_BENCH_IN_NETNS:-}" ]]; then
  [[ $job == forward || $job == file ]] || {
    echo "usage: $0 forward|file [path-to-binary] [output-directory]" >&2
    exit 2
  }
  out=$(realpath -m "${3:-profile-$job}")
  mkdir -p "$out"
  export RP_PROFILE_JOB=$job RP_PROFILE_OUT=$out
  shift
fi
out=${RP_PROFILE_OUT:-}
warmup_seconds=2
measure_seconds=10

# shellcheck source-path=SCRIPTDIR source=proxies.sh
source "$(dirname "$0")/proxies.sh"
bench_enter "$@"

start_ours_on_files() {
  mkdir -p "$work/ours"
  head -c 1024 /dev/urandom >"$work/ours/1k.bin"
  (cd "$work/ours" && RP_MODE=release exec taskset -c "$proxy_cpu" "$binary" \
    -port "$ours_port" -backend= -root=on >access.log 2>error.log) &
  pids+=("$!")
  ours_pid=$!
}

if [[ $job == forward ]]; then
  start_backend
  start_ours
  url_path=/some/path
else
  start_ours_on_files
  url_path=/1k.bin
fi
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$ours_port$url_path" && break
  sleep 0.1
done

run_wrk "$ours_port" "$url_path" 64 "$warmup_seconds" /dev/null
taskset -c "$client_cpu" wrk -t1 -c64 -d"$((measure_seconds + 2))s" \
  "http://127.0.0.1:$ours_port$url_path" >"$out/wrk.txt" &
client_pid=$!
perf record -q -g -o "$out/perf.data" -p "$ours_pid" -- sleep "$measure_seconds" 2>/dev/null
wait "$client_pid" || die "wrk failed"
client_pid=
perf report -i "$out/perf.data" --no-children --sort symbol --stdio -g none --percent-limit 0.4 \
  2>/dev/null | grep -E '^ +[0-9]' | sed -E 's/ +- +- *$//; s/ +$//' >"$out/report.txt"
echo "job $job: $(grep 'Requests/sec' "$out/wrk.txt")"
cat "$out/report.txt"
echo "profile in $out"
