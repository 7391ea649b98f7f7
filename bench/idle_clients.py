"""Opens N keep-alive connections to 127.0.0.1:PORT (plain or TLS), makes one request on each,
reads its whole answer, prints "ready" and holds them all until standard input closes."""
import socket
import ssl
import sys

REQUEST = b"GET /idle HTTP/1.1\r\nHost: localhost\r\n\r\n"


def read_answer(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise SystemExit("connection closed before the answer head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            raise SystemExit("connection closed inside the answer body")
        body += chunk


def main():
    port, count, use_tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "tls"
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    held = []
    for _ in range(count):
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        if use_tls:
            conn = context.wrap_socket(conn, server_hostname="localhost")
        conn.sendall(REQUEST)
        read_answer(conn)
        held.append(conn)
    print("ready", flush=True)
    sys.stdin.read()


main()
