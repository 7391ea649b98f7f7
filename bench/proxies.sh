# shellcheck shell=bash
# Variables set here are read by the sourcing script, and bench_name and bench_tools come from it.
# shellcheck disable=SC2034,SC2154
# Shared by forward.sh and stream.sh (sourced, not run): one nginx backend and three proxies in
# front of it (our server, nginx, HAProxy), on top of lib.sh.
#
# The sourcing script sets bench_name and calls bench_enter "$@" first.

backend_port=9000
backend_status_port=9001
ours_port=8081
nginx_port=8082
haproxy_port=8083
proxy_cpu=1
client_cpu=0
backend_cpu=0
proxies=(ours nginx haproxy)

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_tools+=(nginx haproxy)

# Starts a command in the background, pinned to a CPU, and records its pid (the command execs
# through taskset, so the pid is the server's own).
spawn() {
  local cpu=$1 log=$2
  shift 2
  taskset -c "$cpu" "$@" 2>"$log" &
  pids+=("$!")
  last_pid=$!
}

# Common nginx frame: one worker, foreground, every path inside $dir. $2 is the http block body.
write_nginx_config() {
  local dir=$1 body=$2
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events {
    worker_connections 4096;
}
http {
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    default_type text/plain;
$body
}
EOF
  nginx -t -q -c "$dir/nginx.conf" -p "$dir/" || die "nginx rejects $dir/nginx.conf"
}

# The backend answers every path with a fixed 12-byte body, except /files/ which serves the
# files under $work/backend/www/files. Its stub status on another port counts the connections
# it has accepted, which shows whether the proxies reuse their upstream connections.
start_backend() {
  local dir=$work/backend
  mkdir -p "$dir/www/files"
  write_nginx_config "$dir" "    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$backend_port;
        location / {
            return 200 \"hello world\\n\";
        }
        location /files/ {
            root $dir/www;
        }
    }
    server {
        listen 127.0.0.1:$backend_status_port;
        location / {
            stub_status;
        }
    }"
  spawn "$backend_cpu" "$dir/stderr.log" nginx -c "$dir/nginx.conf" -p "$dir/"
  backend_pid=$last_pid
}

# Ours keeps 64 idle upstream connections, as many as the nginx proxy keeps (keepalive 64): 64
# clients need up to 64 upstream connections at once, and with fewer kept idle a proxy closes
# and opens connections all through the run.
start_ours() {
  mkdir -p "$work/ours"
  (cd "$work/ours" && RP_MODE=release RP_UPSTREAM_IDLE_PER_HOST=64 \
    exec taskset -c "$proxy_cpu" "$binary" \
    -port "$ours_port" "-backend=127.0.0.1:$backend_port" >access.log 2>error.log) &
  pids+=("$!")
  ours_pid=$!
}

start_nginx() {
  local dir=$work/nginx
  write_nginx_config "$dir" "    access_log $dir/logs/access.log;
    upstream backend {
        server 127.0.0.1:$backend_port;
        keepalive 64;
        keepalive_requests 1000000;
    }
    server {
        listen 127.0.0.1:$nginx_port;
        location / {
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
        }
    }"
  spawn "$proxy_cpu" "$dir/stderr.log" nginx -c "$dir/nginx.conf" -p "$dir/"
  nginx_pid=$last_pid
}

# HAProxy logs each request in its HTTP format to standard output, redirected to a file.
start_haproxy() {
  local dir=$work/haproxy
  mkdir -p "$dir"
  cat >"$dir/haproxy.cfg" <<EOF
global
    nbthread 1
    maxconn 4096
    log stdout format raw local0
defaults
    mode http
    log global
    option httplog
    http-reuse always
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend front
    bind 127.0.0.1:$haproxy_port
    default_backend back
backend back
    server backend 127.0.0.1:$backend_port
EOF
  haproxy -c -q -f "$dir/haproxy.cfg" || die "haproxy rejects its config"
  taskset -c "$proxy_cpu" haproxy -f "$dir/haproxy.cfg" -db >"$dir/access.log" \
    2>"$dir/stderr.log" &
  pids+=("$!")
  haproxy_pid=$!
}

start_all() {
  start_backend
  start_ours
  start_nginx
  start_haproxy
  await_body "$backend_port" /
  local name
  for name in "${proxies[@]}"; do
    await_body "$(port_of "$name")" /
  done
}

port_of() {
  case $1 in
    ours) echo "$ours_port" ;;
    nginx) echo "$nginx_port" ;;
    haproxy) echo "$haproxy_port" ;;
    direct) echo "$backend_port" ;;
  esac
}

pid_of() {
  case $1 in
    ours) echo "$ours_pid" ;;
    nginx) echo "$nginx_pid" ;;
    haproxy) echo "$haproxy_pid" ;;
    direct) echo "$backend_pid" ;;
  esac
}

# Waits until the port answers the backend's body (the key generation of our server takes a
# moment at start).
await_body() {
  local port=$1 path=$2 body
  for _ in $(seq 100); do
    body=$(curl -s "http://127.0.0.1:$port$path" || true)
    [[ "$body" == "hello world" ]] && return 0
    sleep 0.1
  done
  die "port $port does not pass the backend's answer through (got: ${body:-nothing})"
}

# Connections the backend has accepted so far.
backend_accepts() {
  curl -s "http://127.0.0.1:$backend_status_port/" | awk 'NR == 3 { print $1 }'
}
