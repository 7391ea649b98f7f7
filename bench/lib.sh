# shellcheck shell=bash
# Variables set here are read by the sourcing script, and bench_name and bench_tools come from it.
# shellcheck disable=SC2034,SC2154
# Shared by the benchmark scripts (sourced, not run): the private network namespace, the
# temporary work directory, waiting for a server to answer, stopping processes by pid, and
# reading CPU time and wrk reports.
#
# The sourcing script sets bench_name, bench_tools and client_cpu, then calls bench_enter "$@".

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() {
  echo "$bench_name: $*" >&2
  exit 1
}

# Waits until a server answers plain HTTP on port $1, trying $2 times $3 seconds apart.
await_answer() {
  local port=$1 tries=$2 pause=$3
  for _ in $(seq "$tries"); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep "$pause"
  done
  die "the server on port $port did not start"
}

# Stops process $1 and waits for it to end.
stop_and_wait() {
  kill "$1"
  wait "$1" 2>/dev/null || true
}

# Re-enters the calling script in a private network namespace so the fixed ports (and 443, where
# our server also listens) never clash with the host, then prepares the work directory.
bench_enter() {
  if [[ -z "${RP_BENCH_IN_NETNS:-}" ]]; then
    [[ $(id -u) -eq 0 ]] || die "run as root (it needs a private network namespace)"
    local binary
    binary=$(readlink -f "${1:-$here/build-bench/reverse_proxy}") || die "no binary"
    exec unshare --net env RP_BENCH_IN_NETNS=1 bash "$0" "$binary"
  fi
  binary=$1
  [[ -x "$binary" ]] || die "$binary is not an executable; build it first"
  local tool
  for tool in taskset curl ip pgrep "${bench_tools[@]}"; do
    command -v "$tool" >/dev/null || die "$tool is missing"
  done
  (($(nproc) >= 2)) || die "needs at least 2 CPUs"

  ip link set lo up
  work=$(mktemp -d /tmp/rp-bench.XXXXXX)
  chmod 711 "$work" # the nginx workers run unprivileged and must reach their files
  pids=()
  client_pid=
  clock_ticks=$(getconf CLK_TCK)
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_cleanup() {
  local pid
  if [[ -n "$client_pid" ]]; then
    kill "$client_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}" $client_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# CPU ticks (user + system) used so far by a process and its children (an nginx worker).
# /proc/PID/stat already sums the figures of all threads of a process.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Ticks that CPUs spent busy (user, nice, system, interrupts), from /proc/stat; the CPUs given
# by number. The kernel charges loopback delivery to whichever CPU sends a packet, so the two
# CPUs of a run together show what an answer costs the machine.
cpus_busy_ticks() {
  local total=0 cpu
  for cpu in "$@"; do
    total=$((total + $(awk -v c="cpu$cpu" '$1 == c { print $2 + $3 + $4 + $7 + $8 }' /proc/stat)))
  done
  echo "$total"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# One wrk run with keep-alive from the client CPU, its report written to a file.
run_wrk() {
  local port=$1 path=$2 connections=$3 seconds=$4 out=$5
  taskset -c "$client_cpu" timeout $((seconds + 20)) wrk -t1 -c"$connections" -d"${seconds}s" \
    --latency "http://127.0.0.1:$port$path" >"$out" &
  client_pid=$!
  wait "$client_pid" || die "wrk failed on port $port"
  client_pid=
}

# Prints "req_per_s mb_per_s p99_us socket_errors requests non_2xx_3xx" from one wrk report;
# MB/s in 10^6 bytes per second (wrk writes transfer rates in binary units).
parse_wrk() {
  awk '
    function scaled(v) {
      if (v ~ /TB$/) { sub(/TB$/, "", v); return v * 1024 ^ 4 }
      if (v ~ /GB$/) { sub(/GB$/, "", v); return v * 1024 ^ 3 }
      if (v ~ /MB$/) { sub(/MB$/, "", v); return v * 1024 ^ 2 }
      if (v ~ /KB$/) { sub(/KB$/, "", v); return v * 1024 }
      sub(/B$/, "", v)
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    /Transfer\/sec:/ { mbps = scaled($2) / 1e6 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v * 1000 }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000000 }
    }
    /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    / requests in / { requests = $1 }
    /Non-2xx or 3xx responses:/ { not_ok = $5 }
    END { printf "%s %s %s %d %d %d\n", rps, mbps, p99, errors, requests, not_ok }
  ' "$1"
}
