#!/usr/bin/env bash
# Memory held per idle connection, ours next to nginx: each server answers one request on each
# of N connections, which then stay open and idle (ours also after forwarding that request);
# the figure is the growth of the server's resident memory divided by N. Then, for ours, N TLS
# connections whose handshake waits: silent, after the first byte of a record, and inside a
# record; and, for both, N plain requests left unfinished: inside the head, and inside a body
# forwarded to a backend that never answers.
#
# Usage (as root): bench/idle.sh [path-to-binary]   (N from IDLE_CONNECTIONS, default 5000)
# Both servers run with one worker on CPU 1, logging to a file; the connections come from one
# Python process on CPU 0. Each measurement gets a fresh server, so memory that one measurement
# freed does not hide what the next one takes.
set -euo pipefail

bench_name=idle.sh
bench_tools=(nginx python3)

ours_port=8081
nginx_port=8082
backend_port=9000
connections=${IDLE_CONNECTIONS:-5000}
server_cpu=1
client_cpu=0

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
ulimit -n $((connections * 2 + 1024))

write_nginx_config() {
  local dir=$1
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $((connections * 2 + 1024));
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events {
    worker_connections $((connections * 2 + 1024));
}
http {
    access_log $dir/logs/access.log;
    keepalive_timeout 600s;
    keepalive_requests 100000;
    client_header_timeout 600s;
    client_body_timeout 600s;
    proxy_send_timeout 600s;
    proxy_read_timeout 600s;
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
        # The slow-body row's path, forwarded as ours forwards it: the body streamed upstream as
        # it comes, not buffered first.
        location /slow {
            proxy_pass http://127.0.0.1:$backend_port;
            proxy_http_version 1.1;
            proxy_request_buffering off;
        }
    }
}
CONF
}

rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

socket_count() {
  find "/proc/$1/fd" -lname 'socket:*' | wc -l
}

# Waits (at most a minute) until process $1 holds $2 sockets: the connections are accepted.
await_sockets() {
  local pid=$1 wanted=$2
  for _ in $(seq 600); do
    (($(socket_count "$pid") >= wanted)) && return
    sleep 0.1
  done
  die "process $pid did not accept all connections"
}

# Prints the KiB of resident memory that `connections` connections in state $3 (a mode of
# idle_clients.py) add to process $2, listening on port $1. Each connection holds $4 sockets in
# the server (default 1; 2 while a forward has its upstream connection open). For the modes that
# leave a request unfinished it also prints the figure less the bytes each connection sent.
measure() {
  local port=$1 pid=$2 mode=$3 sockets_each=${4:-1} before after sockets scheme=https
  [[ $mode == plain || $mode == slow-* ]] && scheme=http
  for _ in 1 2 3; do
    curl -sk -o /dev/null "$scheme://127.0.0.1:$port/warm"
  done
  before=$(rss_kib "$pid")
  sockets=$(socket_count "$pid")
  coproc clients { taskset -c "$client_cpu" /usr/bin/python3 "$here/bench/idle_clients.py" "$port" \
    "$connections" "$mode"; }
  client_pid=$clients_PID
  local line sent
  read -r line sent <&"${clients[0]}" || die "the clients did not get ready on port $port"
  [[ "$line" == ready ]] || die "unexpected client output: $line"
  await_sockets "$pid" $((sockets + connections * sockets_each))
  sleep 1
  after=$(rss_kib "$pid")
  exec {clients[1]}>&-
  wait "$client_pid" || true
  client_pid=
  awk -v b="$before" -v a="$after" -v n="$connections" -v sent="$sent" 'BEGIN {
    printf "%d KiB -> %d KiB, %.2f KiB per connection", b, a, (a - b) / n
    if (sent != "") printf ", %.2f beyond the %d bytes sent", (a - b) / n - sent / 1024, sent
    printf "\n"
  }'
}

# Starts our server in a fresh directory, forwarding to the backend address $1 (default none);
# sets ours_pid once it answers.
start_ours() {
  local dir
  dir=$(mktemp -d "$work/ours.XXXXXX")
  (cd "$dir" && RP_MODE=release exec taskset -c "$server_cpu" "$binary" \
    -port "$ours_port" -backend="${1:-}" >access.log 2>error.log) &
  ours_pid=$!
  pids+=("$ours_pid")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$ours_port/" &&
      curl -sk -o /dev/null "https://127.0.0.1/" && return
    sleep 0.1
  done
  die "our server did not start"
}

stop_ours() {
  kill "$ours_pid"
  wait "$ours_pid" || true
}

# A backend that answers a request without a body at once, and closes, so that the warm-up
# leaves no idle upstream connection in the server's count of sockets; a forwarded body it reads
# and drops without ever answering, so every forward stays open. On CPU 0 with the clients.
start_holding_backend() {
  cat >"$work/hold_backend.py" <<'EOF'
import asyncio
import sys


def announces_body(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"transfer-encoding" or (name == b"content-length" and int(value) > 0):
            return True
    return False


async def serve(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        if announces_body(head):
            while await reader.read(65536):
                pass
        else:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await server.serve_forever()


asyncio.run(main())
EOF
  taskset -c "$client_cpu" /usr/bin/python3 "$work/hold_backend.py" "$backend_port" \
    2>"$work/hold_backend.log" &
  pids+=($!)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$backend_port") 2>/dev/null && return
    sleep 0.1
  done
  die "the holding backend did not start"
}

# Starts nginx afresh, as ours is for each row; sets nginx_pid and nginx_worker.
start_nginx() {
  taskset -c "$server_cpu" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" \
    2>"$work/nginx/stderr.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
    sleep 0.1
  done
  nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
  [[ -n "$nginx_worker" ]] || die "no nginx worker"
}

stop_nginx() {
  kill "$nginx_pid"
  wait "$nginx_pid" || true
}

write_nginx_config "$work/nginx"
nginx -t -q -c "$work/nginx/nginx.conf" -p "$work/nginx/" || die "nginx rejects its config"

echo "binary: $binary; $connections connections per row"
echo "idle keep-alive connections after one request each:"
start_ours
printf '  %-24s %s\n' "ours plain" "$(measure "$ours_port" "$ours_pid" plain)"
stop_ours
start_holding_backend
start_ours "127.0.0.1:$backend_port"
printf '  %-24s %s\n' "ours plain, forwarded" "$(measure "$ours_port" "$ours_pid" plain)"
stop_ours
start_nginx
printf '  %-24s %s\n' "nginx plain" "$(measure "$nginx_port" "$nginx_worker" plain)"
stop_nginx
start_ours
printf '  %-24s %s\n' "ours TLS" "$(measure 443 "$ours_pid" tls)"
stop_ours
start_ours
printf '  %-24s %s\n' "ours HTTP/2" "$(measure 443 "$ours_pid" h2)"
stop_ours
echo "TLS handshakes waiting for the client:"
for mode in tls-silent tls-byte tls-partial; do
  start_ours
  printf '  %-24s %s\n' "ours $mode" "$(measure 443 "$ours_pid" "$mode")"
  stop_ours
done
echo "plain requests left unfinished:"
start_ours
printf '  %-24s %s\n' "ours slow-head" "$(measure "$ours_port" "$ours_pid" slow-head)"
stop_ours
start_ours "127.0.0.1:$backend_port"
printf '  %-24s %s\n' "ours slow-body" "$(measure "$ours_port" "$ours_pid" slow-body 2)"
stop_ours
start_nginx
printf '  %-24s %s\n' "nginx slow-head" "$(measure "$nginx_port" "$nginx_worker" slow-head)"
stop_nginx
start_nginx
printf '  %-24s %s\n' "nginx slow-body" "$(measure "$nginx_port" "$nginx_worker" slow-body 2)"
stop_nginx
