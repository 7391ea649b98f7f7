#!/usr/bin/env bash
# HTTP/2 over TLS 1.3: throughput, tail latency and CPU cost of two jobs, forwarding a small GET
# to one fast backend over pooled upstream connections and answering a 1 KiB static file, by our
# server, nginx and h2o, all three logging every request to a file.
#
# Usage (as root): [RP_BENCH_SECONDS=N] bench/h2.sh [path-to-binary]
# The servers share CPU 1 and are loaded one at a time; h2load and the nginx backend share CPU 0.
# Each measurement is one h2load run of 16 connections with 4 streams each, a 2 s warm-up and
# 10 s (or N) of measurement; three rounds per job, the order reversed every other round.
set -euo pipefail

bench_name=h2.sh
forward_path=/quillbrook/v1/hello
static_file=1k.bin
rounds=3
warmup_seconds=2
measure_seconds=${RP_BENCH_SECONDS:-10}
connections=16
streams=4

# shellcheck source-path=SCRIPTDIR source=proxies.sh
source "$(dirname "$0")/proxies.sh"
# Of proxies.sh only the backend and the helpers are used: no HAProxy, and the three servers
# below listen for TLS on their own ports.
bench_tools=(h2load openssl nginx)
servers=(ours nginx h2o)
ours_port=443
nginx_port=8443
h2o_port=8444
bench_enter "$@"
command -v h2o >/dev/null || die "h2o is missing; install it with: apt-get install -y h2o"

www=$work/www
tls=$work/tls

make_files() {
  mkdir -p "$www" "$tls"
  chmod 755 "$www"
  head -c 1024 /dev/urandom >"$www/$static_file"
  chmod 644 "$www/$static_file"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null ||
    die "openssl cannot make a certificate"
}

# Our server forwards the gateway's paths and serves its working directory for every other path,
# so one instance does both jobs; it writes its own certificate files into that directory. It
# keeps an idle upstream connection for every stream in flight, as nginx below may (by default it
# keeps 2, and opens a new upstream connection for most forwards: forward.sh measures that).
start_ours() {
  mkdir -p "$work/ours"
  (cd "$www" && RP_MODE=release RP_UPSTREAM_IDLE_PER_HOST=$((connections * streams)) \
    exec taskset -c "$proxy_cpu" "$binary" -port 8081 -backend= -root=on \
    "-gateway=127.0.0.1:$backend_port" >"$work/ours/access.log" 2>"$work/ours/error.log") &
  pids+=("$!")
  ours_pid=$!
}

# nginx 1.22 offers TLS 1.3 only when told to. keepalive_requests is raised so that no server
# closes a client connection during a run; the upstream keeps an idle connection for every
# stream h2load keeps in flight.
start_nginx() {
  local dir=$work/nginx
  write_nginx_config "$dir" "    include /etc/nginx/mime.types;
    access_log $dir/logs/access.log;
    sendfile on;
    keepalive_requests 1000000;
    upstream backend {
        server 127.0.0.1:$backend_port;
        keepalive $((connections * streams));
    }
    server {
        listen 127.0.0.1:$nginx_port ssl http2;
        ssl_protocols TLSv1.3;
        ssl_certificate $tls/cert.pem;
        ssl_certificate_key $tls/key.pem;
        root $www;
        location /quillbrook/v1/ {
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
        }
    }"
  spawn "$proxy_cpu" "$dir/stderr.log" nginx -c "$dir/nginx.conf" -p "$dir/"
  nginx_pid=$last_pid
}

# h2o keeps idle upstream connections for proxy.timeout.keepalive milliseconds (2 s by default),
# raised so that they outlive the pauses between runs. OCSP stapling is off: a self-signed
# certificate names no responder. No pid file: h2o started as root drops to
# an unprivileged user before writing it.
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
  ssl:
    certificate-file: $tls/cert.pem
    key-file: $tls/key.pem
    minimum-version: TLSv1.3
    ocsp-update-interval: 0
proxy.timeout.keepalive: 60000
hosts:
  default:
    paths:
      /quillbrook/v1:
        proxy.reverse.url: http://127.0.0.1:$backend_port/quillbrook/v1
      /:
        file.dir: $www
EOF
  h2o -t -c "$dir/h2o.conf" >/dev/null || die "h2o rejects its config"
  spawn "$proxy_cpu" "$dir/stderr.log" h2o -c "$dir/h2o.conf"
  h2o_pid=$last_pid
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

path_of() {
  case $1 in
    forward) echo "$forward_path" ;;
    static) echo "/$static_file" ;;
  esac
}

# Access-log lines so far: ours writes a path line and an access-log line (which names no
# protocol) per request, the others one line naming the request's protocol.
logged_requests() {
  local pattern=' HTTP/2'
  if [[ $1 == ours ]]; then
    pattern='^\[RP\] '
  fi
  grep -c "$pattern" "$(access_log_of "$1")" || true
}

# Waits until the server answers both jobs whole over HTTP/2 (the key generation of our server
# takes a moment at start).
await_jobs() {
  local name=$1 port answer job expected
  port=$(port_of "$name")
  for job in forward static; do
    expected="200 2 $(if [[ $job == forward ]]; then echo 12; else echo 1024; fi)"
    for _ in $(seq 100); do
      answer=$(curl -sk --http2 -o /dev/null -w '%{http_code} %{http_version} %{size_download}' \
        "https://127.0.0.1:$port$(path_of "$job")" || true)
      [[ "$answer" == "$expected" ]] && break
      sleep 0.1
    done
    [[ "$answer" == "$expected" ]] ||
      die "$name does not answer the $job job over HTTP/2 (status, version, size: ${answer:-none})"
  done
}

# One h2load run; its report and the time of each request of the measured period go to files.
run_h2load() {
  local port=$1 path=$2 out=$3 times=$4
  taskset -c "$client_cpu" timeout $((warmup_seconds + measure_seconds + 30)) h2load \
    -c"$connections" -m"$streams" -D "$measure_seconds" --warm-up-time="$warmup_seconds" \
    --log-file="$times" "https://127.0.0.1:$port$path" >"$out" &
  client_pid=$!
  wait "$client_pid" || die "h2load failed on port $port"
  client_pid=
}

# Prints "req_per_s succeeded not_2xx max_us tls_version protocol" from one h2load report; req/s
# and the request times cover the measured period only.
parse_h2load() {
  awk '
    function us(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
      sub(/s$/, "", v)
      return v * 1000000
    }
    /^finished in/ { rps = $4 }
    /^requests:/ { succeeded = $8 }
    /^status codes:/ { not_ok = $5 + $7 + $9 }
    /^time for request:/ { max = us($5) }
    /^TLS Protocol:/ { tls = $3 }
    /^Application protocol:/ { proto = $3 }
    END { printf "%s %d %d %s %s %s\n", rps, succeeded, not_ok, max, tls, proto }
  ' "$1"
}

# The 99th percentile (nearest rank) of the request times in an h2load log file, in µs.
p99_us() {
  cut -f3 "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR * 0.99 + 0.99)] }'
}

# One h2load run against a server. The CPU time of the whole run (warm-up included) is divided by
# the requests the server logged during it; for the forwarding job it also counts the new
# upstream connections that the backend accepted.
measure() {
  local job=$1 name=$2 round=$3 port pid report="$work/h2load-$1-$2-$3.txt"
  local times="$work/times-$1-$2-$3.tsv" ticks logged accepts rps succeeded not_ok max tls proto
  local p99 cpu_us busy
  port=$(port_of "$name")
  pid=$(pid_of "$name")
  logged=$(logged_requests "$name")
  accepts=$(backend_accepts)
  ticks=$(cpu_ticks "$pid")
  run_h2load "$port" "$(path_of "$job")" "$report" "$times"
  ticks=$(($(cpu_ticks "$pid") - ticks))
  accepts=$(($(backend_accepts) - accepts - 1)) # less the status request itself
  logged=$(($(logged_requests "$name") - logged))
  read -r rps succeeded not_ok max tls proto < <(parse_h2load "$report")
  ((succeeded > 0)) || die "no requests succeeded on port $port"
  [[ "$tls $proto" == "TLSv1.3 h2" ]] || die "$name negotiated $tls and ${proto:-no protocol}"
  ((not_ok == 0)) || echo "  warning: $name gave $not_ok answers other than 2xx" >&2
  p99=$(p99_us "$times")
  cpu_us=$(awk -v t="$ticks" -v hz="$clock_ticks" -v n="$logged" \
    'BEGIN { print t * 1e6 / hz / n }')
  busy=$(awk -v t="$ticks" -v hz="$clock_ticks" -v s="$((warmup_seconds + measure_seconds))" \
    'BEGIN { print 100 * t / hz / s }')
  printf '  round %d  %-5s %8.0f req/s  p99 %7.0f us  max %7.0f us  cpu %5.1f us/req' \
    "$round" "$name" "$rps" "$p99" "$max" "$cpu_us"
  printf '  cpu busy %3.0f%%' "$busy"
  if [[ $job == forward ]]; then
    printf '  new upstream conns %d' "$accepts"
  fi
  printf '\n'
  echo "$rps $p99 $max $cpu_us" >>"$work/results-$job-$name"
}

column_median() {
  cut -d' ' -f"$3" "$work/results-$1-$2" | median
}

summarise() {
  local job=$1 name other
  printf '%-6s %14s %14s %14s %16s\n' server "req/s (median)" "p99 (median)" "max (median)" \
    "cpu/req (median)"
  for name in "${servers[@]}"; do
    printf '%-6s %14.0f %11.0f us %11.0f us %13.1f us\n' "$name" \
      "$(column_median "$job" "$name" 1)" "$(column_median "$job" "$name" 2)" \
      "$(column_median "$job" "$name" 3)" "$(column_median "$job" "$name" 4)"
  done
  for other in nginx h2o; do
    awk -v other="$other" \
      -v a="$(column_median "$job" ours 1)" -v b="$(column_median "$job" "$other" 1)" \
      -v c="$(column_median "$job" ours 2)" -v d="$(column_median "$job" "$other" 2)" \
      -v e="$(column_median "$job" ours 4)" -v f="$(column_median "$job" "$other" 4)" \
      'BEGIN { printf "ours/%s: req/s %.2f, p99 %.2f, cpu/req %.2f\n", other, a / b, c / d,
               e / f }'
  done
}

run_job() {
  local job=$1 round name order
  echo
  echo "$job: GET $(path_of "$job")"
  for round in $(seq "$rounds"); do
    order=("${servers[@]}")
    if ((round % 2 == 0)); then
      order=(h2o nginx ours)
    fi
    for name in "${order[@]}"; do
      measure "$job" "$name" "$round"
    done
  done
  echo
  summarise "$job"
}

make_files
start_backend
start_ours
start_nginx
start_h2o
await_body "$backend_port" /
for name in "${servers[@]}"; do
  await_jobs "$name"
done
echo "binary: $binary"
echo "h2load -c$connections -m$streams, ${warmup_seconds}s warm-up + ${measure_seconds}s," \
  "TLS 1.3; servers on CPU $proxy_cpu, h2load and the backend on CPU $client_cpu"
echo "p99 and max: time for request of the measured period (p99 from h2load's --log-file);" \
  "cpu/req: CPU time of the whole run over the requests the server logged"
run_job forward
run_job static
if [[ -s "$work/ours/error.log" ]]; then
  echo "note: standard error of our server ($(wc -l <"$work/ours/error.log") lines), first lines:"
  head -3 "$work/ours/error.log"
fi
