#!/usr/bin/env bash
# A long run of mixed traffic against the sanitizer build, checked answer by answer, watching the
# server's resident memory, heap in use and open descriptors; it fails on a wrong answer, a
# sanitizer report (leaks included, checked when the server is stopped), descriptors or heap in
# use that do not return to where they were at rest, or resident memory that keeps growing after
# the warm-up.
#
# Usage (as root): bench/soak.sh [path-to-binary] [seconds]
#   binary:  default build-asan/reverse_proxy (an ASan + UBSan build; another build runs
#            without the sanitizer checks)
#   seconds: how long the traffic runs, default 1800; also SOAK_SECONDS
#   SOAK_OUT: where the directory of results (samples.csv, summaries, logs) is kept, default /tmp
#
# Our server must forward to a backend in one role and serve files in the other, and both
# listen on 443, so two instances run, each in a network namespace of its own: "forward" (backend
# and gateway upstreams) in the namespace the script enters, "files" (a served directory) in a
# second one held open by a sleeping process.
set -euo pipefail

bench_name=soak.sh
bench_tools=(nsenter unshare gcc ldd)

port=8081
backend_port=9001
gateway_port=9002
sample_seconds=10
settle_seconds=5
first_round_seconds=20
rss_growth_limit_percent=10
# ASan holds this much freed memory before it reuses any of it, so a sanitized process may grow
# by it with no leak; its heap in use at rest is what shows one.
quarantine_mib=64
heap_growth_limit_kib=1024

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
if [[ -z "${RP_BENCH_IN_NETNS:-}" ]]; then
  SOAK_SECONDS=${2:-${SOAK_SECONDS:-1800}}
  SOAK_OUT=$(readlink -f "${SOAK_OUT:-/tmp}")
  export SOAK_SECONDS SOAK_OUT
fi
[[ "$SOAK_SECONDS" =~ ^[0-9]+$ ]] || die "seconds must be a whole number, not $SOAK_SECONDS"
bench_enter "${1:-$here/build-asan/reverse_proxy}"

python=/usr/bin/python3
logs=$work/logs
results=$SOAK_OUT/rp-soak-$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs" "$work/state" "$work/forward" "$work/www" "$results"
csv=$results/samples.csv
failures=()

sanitized=
asan_runtime=$(ldd "$binary" | awk '/libasan/ { print $3 }')
if [[ -n "$asan_runtime" ]]; then
  sanitized=1
  gcc -O2 -shared -fPIC -o "$work/preload.so" "$here/bench/soak_preload.c" -lpthread
fi

keep_results() {
  cp "$logs"/*.err "$logs"/*.log "$logs"/upstream.json "$work"/state/summary-*.json \
    "$results/" 2>/dev/null || true
  cp "$logs"/asan-* "$logs"/ubsan-* "$results/" 2>/dev/null || true
}
trap 'keep_results; bench_cleanup' EXIT

# The second namespace, for the files instance and its client.
unshare --net sleep infinity &
holder=$!
pids+=("$holder")
for _ in $(seq 50); do
  [[ $(readlink "/proc/$holder/ns/net") != $(readlink /proc/self/ns/net) ]] && break
  sleep 0.1
done
in_files_ns() {
  nsenter --target "$holder" --net -- "$@"
}
in_files_ns ip link set lo up

# Starts the instance of role $1 ("files" in the second namespace) in directory $2, with the
# options that follow; sets server_pid. Sanitizer reports go to files in the log directory; with
# the sanitizers, SIGTERM runs the leak check and SIGUSR2 writes the heap in use
# (soak_preload.c).
start_server() {
  local role=$1 dir=$2
  shift 2
  local -a enter=() env=(RP_MODE=release)
  [[ $role == files ]] && enter=(nsenter --target "$holder" --net --)
  if [[ -n "$sanitized" ]]; then
    env+=("ASAN_OPTIONS=detect_leaks=1:log_path=$logs/asan-$role:quarantine_size_mb=$quarantine_mib"
      "UBSAN_OPTIONS=print_stacktrace=1:log_path=$logs/ubsan-$role"
      "SOAK_HEAP_FILE=$logs/heap-$role" "LD_PRELOAD=$asan_runtime $work/preload.so")
  fi
  (cd "$dir" && exec "${enter[@]}" env "${env[@]}" "$binary" -port "$port" "$@" \
    >"$logs/$role.out" 2>"$logs/$role.err") &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 600); do
    "${enter[@]}" curl -s -o /dev/null "http://127.0.0.1:$port/" &&
      "${enter[@]}" curl -sk -o /dev/null "https://127.0.0.1/" && return
    kill -0 "$server_pid" 2>/dev/null || die "the $role instance exited; see $logs/$role.err"
    sleep 0.1
  done
  die "the $role instance did not start"
}

rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

fd_count() {
  find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l
}

fd_list() {
  local fd
  for fd in "/proc/$1/fd"/*; do
    printf '%s -> %s\n' "${fd##*/}" "$(readlink "$fd" || true)"
  done | sort -n
}

answers_so_far() {
  local total=0 lane n
  for lane in forward files; do
    n=$(cat "$work/state/progress-$lane" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}

# KiB of heap the program of role $1 has allocated and not freed, from soak_preload.c; empty
# without the sanitizers.
heap_kib() {
  local file=$logs/heap-$1 allocated _
  [[ -n "$sanitized" ]] || return 0
  rm -f "$file"
  kill -USR2 "${server[$1]}"
  for _ in $(seq 100); do
    if [[ -s "$file" ]]; then
      read -r allocated _ <"$file"
      echo $((allocated / 1024))
      return
    fi
    sleep 0.02
  done
}

# One sample of both instances: printed and appended to the CSV.
sample() {
  local phase=$1 elapsed=$2 line role
  line="$elapsed,$phase"
  for role in forward files; do
    kill -0 "${server[$role]}" 2>/dev/null || return 1
    line+=",$(rss_kib "${server[$role]}"),$(heap_kib "$role"),$(fd_count "${server[$role]}")"
  done
  line+=",$(answers_so_far)"
  echo "$line" >>"$csv"
  line=${line//,,/,-,}
  print_row "${line//,/ }"
}

print_row() {
  # shellcheck disable=SC2086 # the row's fields, split on purpose
  printf '%7s %-5s %12s %10s %5s %12s %10s %5s %9s\n' $1
}

# Sends the upstreams' idle connections away, so that the forward instance's pool empties, and
# waits for things to settle.
rest() {
  kill -USR1 "$upstream_pid"
  sleep "$settle_seconds"
}

run_lane() {
  local lane=$1 seconds=$2
  shift 2
  if [[ $lane == files ]]; then
    in_files_ns "$python" "$here/bench/soak_traffic.py" files "$seconds" "$port" "$work/state" \
      --files "$work/www" "$@"
  else
    "$python" "$here/bench/soak_traffic.py" forward "$seconds" "$port" "$work/state" "$@"
  fi
}

echo "binary: $binary ($([[ -n $sanitized ]] && echo "sanitizers on" || echo "no sanitizers"))"
echo "traffic for $SOAK_SECONDS s; results kept in $results"

"$python" "$here/bench/soak_upstream.py" "$logs/upstream.json" "backend=$backend_port" \
  "gateway=$gateway_port" >"$logs/upstream.log" 2>&1 &
upstream_pid=$!
pids+=("$upstream_pid")
"$python" "$here/bench/soak_traffic.py" make-files "$work/www"

declare -A server
start_server forward "$work/forward" "-backend=127.0.0.1:$backend_port" \
  "-gateway=127.0.0.1:$gateway_port"
server[forward]=$server_pid
start_server files "$work/www" -root=on -backend=
server[files]=$server_pid

echo "elapsed_s,phase,forward_rss_kib,forward_heap_kib,forward_fds,files_rss_kib,files_heap_kib,\
files_fds,answers" >"$csv"
echo "per instance: resident memory, heap in use (both KiB) and descriptors"
print_row "elapsed phase forward:RSS heap fds files:RSS heap fds answers"
sample start 0

# One operation of every kind first, so that whatever the process opens once, at first use,
# is open before the descriptors at rest are counted.
for lane in forward files; do
  if ! run_lane "$lane" 0 --once >"$logs/preflight-$lane.log" 2>&1; then
    cp "$work/state/summary-$lane.json" "$logs/preflight-summary-$lane.log"
    failures+=("the $lane lane's first operations failed: $(grep -h -A3 '"first_errors": \[$' \
      "$logs/preflight-summary-$lane.log" | grep -v -e first_errors -e '^ *\]' | head -3 |
      tr -s ' \n' ' ')")
  fi
done
# A first round of load makes what every I/O thread keeps for good (its heap arena, its spare
# buffers), so that the figures at rest compare like with like: a process with many I/O threads
# keeps more of that, not more for the traffic it served.
run_lane forward "$first_round_seconds" >"$logs/first-round-forward.log" 2>&1 &
first_forward=$!
run_lane files "$first_round_seconds" >"$logs/first-round-files.log" 2>&1 &
first_files=$!
wait "$first_forward" || failures+=("the forward lane's first round had errors")
wait "$first_files" || failures+=("the files lane's first round had errors")
rest
sample rest 0
declare -A rest_fds
rest_fds[forward]=$(fd_count "${server[forward]}")
rest_fds[files]=$(fd_count "${server[files]}")
fd_list "${server[forward]}" >"$logs/fds-rest-forward.log"
fd_list "${server[files]}" >"$logs/fds-rest-files.log"

run_lane forward "$SOAK_SECONDS" >"$logs/traffic-forward.log" 2>&1 &
forward_driver=$!
run_lane files "$SOAK_SECONDS" >"$logs/traffic-files.log" 2>&1 &
files_driver=$!
pids+=("$forward_driver" "$files_driver")
start=$EPOCHREALTIME
next=$sample_seconds
while kill -0 "$forward_driver" 2>/dev/null || kill -0 "$files_driver" 2>/dev/null; do
  now=$(awk -v s="$start" -v n="$EPOCHREALTIME" 'BEGIN { print n - s }')
  if awk -v now="$now" -v next_at="$next" 'BEGIN { exit !(now >= next_at) }'; then
    sample load "$next" || { failures+=("an instance exited during the traffic"); break; }
    next=$((next + sample_seconds))
  fi
  sleep 0.2
done
driver_status=0
wait "$forward_driver" || driver_status=1
wait "$files_driver" || driver_status=1
((driver_status == 0)) || failures+=("the traffic had errors (see the summaries below)")

sleep "$settle_seconds"
rest
end_elapsed=$(awk -v s="$start" -v n="$EPOCHREALTIME" 'BEGIN { printf "%d", n - s }')
sample end "$end_elapsed" || failures+=("an instance exited after the traffic")

echo
echo "answers by kind (each checked; errors are wrong statuses, bytes or closes, or time-outs):"
"$python" - "$work/state" <<'EOF'
import json, sys
for lane in ("forward", "files"):
    try:
        summary = json.load(open(f"{sys.argv[1]}/summary-{lane}.json"))
    except OSError:
        print(f"  {lane}: no summary")
        continue
    for kind, t in summary.items():
        statuses = " ".join(f"{k}:{v}" for k, v in sorted(t["statuses"].items()))
        notes = "; ".join(f"{k} {v}" for k, v in sorted(t["notes"].items()))
        print(f"  {lane:8} {kind:20} ops {t['ops']:6} answers {t['answers']:7} "
              f"errors {t['errors']:3}  [{statuses}]" + (f"  ({notes})" if notes else ""))
        for message in t["first_errors"]:
            print(f"      ! {message}")
EOF

# Descriptors: at rest after the traffic as at rest before it, to the one.
for role in forward files; do
  pid=${server[$role]}
  [[ -d /proc/$pid ]] || continue
  end_fds=$(fd_count "$pid")
  echo "$role descriptors: $(fd_count "$pid") at the end, ${rest_fds[$role]} at rest before"
  if ((end_fds != rest_fds[$role])); then
    fd_list "$pid" >"$logs/fds-end-$role.log"
    failures+=("$role: $end_fds descriptors at the end against ${rest_fds[$role]} before: $(
      diff "$logs/fds-rest-$role.log" "$logs/fds-end-$role.log" | grep '^[<>]' | head -20 |
        tr '\n' ';')")
  fi
done

# Heap in use at rest, after the traffic against before it.
if [[ -n "$sanitized" ]]; then
  for column in 4 7; do
    role=$([[ $column == 4 ]] && echo forward || echo files)
    read -r before after < <(awk -F, -v c="$column" '$2 == "rest" { b = $c } $2 == "end" { a = $c }
      END { print b, a }' "$csv")
    if [[ -z "$before" || -z "$after" ]]; then
      failures+=("$role: no figure of the heap in use at rest")
      continue
    fi
    answers=$(cat "$work/state/progress-$role")
    echo "$role heap in use at rest: $before KiB before the traffic, $after KiB after" \
      "($(awk -v b="$before" -v a="$after" -v n="$answers" \
        'BEGIN { printf "%+d KiB, %+.1f bytes per answer of its %d", a - b, (a - b) * 1024 / n, n }'))"
    if ((after - before > heap_growth_limit_kib)); then
      failures+=("$role: the heap in use at rest grew by $((after - before)) KiB over the" \
        "traffic (limit $heap_growth_limit_kib KiB)")
    fi
  done
fi

# Resident memory after the warm-up: the median of the last fifth of the samples under load
# against that of the first fifth (medians, since a sample may catch large answers in flight),
# and the trend over all of them by least squares.
rss_trend() {
  awk -F, -v c="$1" -v w="$warmup" '
    function median(from, to,   i, j, m, x, a) {
      m = 0
      for (i = from; i <= to; i++) a[++m] = v[i]
      for (i = 2; i <= m; i++) {
        x = a[i]
        for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
        a[j + 1] = x
      }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    $2 == "load" && $1 >= w { n++; t[n] = $1; v[n] = $c; if ($c > peak) peak = $c }
    $2 == "end" { last = $c }
    END {
      if (n < 2 || last == "") exit 1
      k = int((n + 4) / 5)
      first = median(1, k)
      final = median(n - k + 1, n)
      for (i = 1; i <= n; i++) { mt += t[i] / n; mv += v[i] / n }
      for (i = 1; i <= n; i++) { num += (t[i] - mt) * (v[i] - mv); den += (t[i] - mt) ^ 2 }
      printf "%d %d %.1f %+.0f %d %d\n", first, final, (final - first) * 100 / first,
        num / den * 60, peak, last
    }' "$csv"
}
warmup=$((SOAK_SECONDS >= 240 ? 60 : SOAK_SECONDS / 4))
for column in 3 6; do
  role=$([[ $column == 3 ]] && echo forward || echo files)
  if ! read -r first final growth slope peak last < <(rss_trend "$column"); then
    failures+=("$role: too few samples after the warm-up for a memory trend")
    continue
  fi
  echo "$role RSS after the ${warmup} s warm-up: median $first KiB in the first fifth, $final KiB" \
    "in the last ($growth %), trend $slope KiB a minute, peak $peak KiB, $last KiB at rest at" \
    "the end"
  allowance_kib=$((first * rss_growth_limit_percent / 100))
  [[ -n "$sanitized" ]] && allowance_kib=$((allowance_kib + quarantine_mib * 1024))
  if ((final - first > allowance_kib)); then
    failures+=("$role: resident memory grew by $((final - first)) KiB ($growth %) after the" \
      "warm-up (limit $allowance_kib KiB: $rss_growth_limit_percent %$([[ -n "$sanitized" ]] &&
        echo " and the $quarantine_mib MiB quarantine"))")
  fi
done

# Stop: with the sanitizers, SIGTERM runs the leak check, whose status says if it found any.
for role in forward files; do
  pid=${server[$role]}
  kill -TERM "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  if [[ -n "$sanitized" ]]; then
    case $status in
      0) echo "$role: leak check at SIGTERM found nothing" ;;
      23) failures+=("$role: the leak check at SIGTERM found leaks") ;;
      *) failures+=("$role: exit status $status after SIGTERM, not the leak check's") ;;
    esac
  fi
  echo "$role: $(grep -c '^\[RP\]' "$logs/$role.out" || true) access-log lines;" \
    "$(wc -l <"$logs/$role.err") lines on standard error, of which" \
    "$(grep -c 'panic recovered' "$logs/$role.err" || true) recovered failures," \
    "$(grep -c 'proxy error' "$logs/$role.err" || true) proxy errors," \
    "$(grep -c 'TLS handshake error' "$logs/$role.err" || true) failed TLS handshakes"
done
kill -TERM "$upstream_pid"
wait "$upstream_pid" || true
if [[ -n "$sanitized" ]]; then
  reports=$(grep -l -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' \
    "$logs"/asan-* "$logs"/ubsan-* "$logs"/forward.err "$logs"/files.err 2>/dev/null || true)
  [[ -z "$reports" ]] || failures+=("sanitizer reports in: $reports")
fi
bad=$("$python" -c 'import json, sys
print(json.load(open(sys.argv[1]))["counts"].get("bad requests", 0))' "$logs/upstream.json" \
  2>/dev/null || echo "no count")
[[ "$bad" == 0 ]] || failures+=("the upstreams read $bad malformed requests: see upstream.json")

keep_results
echo
echo "samples: $csv"
if ((${#failures[@]})); then
  echo "FAILED:"
  printf '  - %s\n' "${failures[@]}"
  exit 1
fi
echo "PASSED: every answer right, descriptors back to where they were, resident memory within" \
  "$rss_growth_limit_percent % of its level after the warm-up$([[ -n $sanitized ]] &&
    echo " and the $quarantine_mib MiB quarantine")," \
  "$([[ -n $sanitized ]] && echo "heap in use at rest within $heap_growth_limit_kib KiB of where it" \
    "was, no sanitizer report, no leak" || echo "no sanitizers in this build")"
