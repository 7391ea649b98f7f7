#!/usr/bin/env bash
# Memory of one large transfer over HTTP/2: a 1 GiB static download, a 1 GiB download forwarded
# from an upstream and a 1 GiB upload forwarded to an upstream that discards it, each through our
# server over TLS. Reports our server's resident memory before and after each transfer, its peak,
# the time and its CPU time.
#
# Usage (as root): bench/h2_large.sh [path-to-binary]
# Our server runs on CPU 1; curl and the upstream share CPU 0. The files are sparse, so they cost
# no disk space; one unmeasured download puts the static file in the page cache.
set -euo pipefail

bench_name=h2_large.sh
bench_tools=(python3 truncate)
upstream_port=9100
file_size=1G
curl_time_limit=600
server_cpu=1
client_cpu=0

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_enter "$@"

www=$work/www
big_file=$work/big.bin

# A plain HTTP/1.1 upstream: GET answers the 1 GiB file, PUT reads the whole body (with a length
# or chunked) before it answers with the number of bytes it read.
start_upstream() {
  cat >"$work/upstream.py" <<'EOF'
import http.server
import os
import sys

BLOCK = 1 << 20


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(sys.argv[2], "rb") as body:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(os.fstat(body.fileno()).st_size))
            self.end_headers()
            self.connection.sendfile(body)

    def do_PUT(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            received = self.discard_chunked()
        else:
            received = self.discard(int(self.headers.get("Content-Length", "0")))
        answer = f"{received}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def discard(self, length):
        left = length
        while left > 0:
            block = self.rfile.read(min(left, BLOCK))
            if not block:
                raise ConnectionError("body cut short")
            left -= len(block)
        return length

    def discard_chunked(self):
        total = 0
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline().strip():
                    pass
                return total
            total += self.discard(size)
            self.rfile.readline()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Upstream).serve_forever()
EOF
  taskset -c "$client_cpu" python3 "$work/upstream.py" "$upstream_port" "$big_file" \
    2>"$work/upstream.log" &
  pids+=("$!")
}

# Our server serves its working directory and forwards the gateway's paths to the upstream.
start_ours() {
  (cd "$www" && RP_MODE=release exec taskset -c "$server_cpu" "$binary" -port 8081 -backend= \
    -root=on "-gateway=127.0.0.1:$upstream_port" >"$work/access.log" 2>"$work/error.log") &
  pids+=("$!")
  ours_pid=$!
}

# Prints "VmRSS VmHWM" of our server in KiB.
rss_kib() {
  awk '/^VmRSS:/ { rss = $2 } /^VmHWM:/ { hwm = $2 } END { print rss, hwm }' \
    "/proc/$ours_pid/status"
}

# One curl over HTTP/2: the answer's body goes to $2, "status version size_download size_upload
# seconds" to $1.
transfer() {
  local out=$1 body=$2
  shift 2
  taskset -c "$client_cpu" curl -sk --http2 --max-time "$curl_time_limit" -o "$body" \
    -w '%{http_code} %{http_version} %{size_download} %{size_upload} %{time_total}\n' \
    "$@" >"$out" &
  client_pid=$!
  wait "$client_pid" || die "curl failed: $*"
  client_pid=
}

await_ours() {
  for _ in $(seq 100); do
    curl -sk --http2 -o /dev/null "https://127.0.0.1/" && return 0
    sleep 0.1
  done
  die "our server does not answer over TLS"
}

# One transfer. A download must bring the whole file; for the upload, the upstream answers the
# number of bytes it received.
measure() {
  local check=$1 out="$work/curl.txt" body="$work/body.txt" rss_before hwm_before rss_after
  local hwm_after ticks status version down seconds moved cpu_s mb_per_s
  shift
  read -r rss_before hwm_before < <(rss_kib)
  ticks=$(cpu_ticks "$ours_pid")
  transfer "$out" "$body" "$@"
  ticks=$(($(cpu_ticks "$ours_pid") - ticks))
  read -r rss_after hwm_after < <(rss_kib)
  read -r status version down _ seconds <"$out"
  [[ "$status $version" == "200 2" ]] || die "$check: status $status over HTTP/$version"
  moved=$down
  if [[ $check == upload ]]; then
    moved=$(<"$body")
  fi
  ((moved == expected_size)) || die "$check: $moved bytes arrived, expected $expected_size"
  cpu_s=$(awk -v t="$ticks" -v hz="$clock_ticks" 'BEGIN { print t / hz }')
  mb_per_s=$(awk -v b="$expected_size" -v s="$seconds" 'BEGIN { print b / s / 1e6 }')
  printf '%-18s %6.1f s %7.1f MB/s  cpu %5.2f s  RSS %6d -> %6d KiB  peak %6d -> %6d KiB\n' \
    "$check" "$seconds" "$mb_per_s" "$cpu_s" "$rss_before" "$rss_after" "$hwm_before" "$hwm_after"
}

mkdir -p "$www"
chmod 755 "$www"
truncate -s "$file_size" "$big_file" "$www/big.bin"
expected_size=$(stat -c %s "$big_file")
start_upstream
start_ours
await_ours
transfer /dev/null /dev/null "https://127.0.0.1/big.bin"

echo "binary: $binary"
echo "$expected_size bytes each way, curl --http2 over TLS; our server on CPU $server_cpu," \
  "curl and the upstream on CPU $client_cpu"
echo "RSS: VmRSS before -> after the transfer; peak: VmHWM before -> after"
measure "static download" "https://127.0.0.1/big.bin"
measure "forwarded download" "https://127.0.0.1/quillbrook/v1/big.bin"
measure upload -T "$big_file" "https://127.0.0.1/quillbrook/v1/sink"
if [[ -s "$work/error.log" ]]; then
  echo "note: standard error of our server ($(wc -l <"$work/error.log") lines), first lines:"
  head -3 "$work/error.log"
fi
