"""Opens N connections to 127.0.0.1:PORT, brings each to the state MODE names, prints "ready"
and holds them all until standard input closes. For the modes that leave a request unfinished,
"ready" is followed by the number of bytes each connection sent.

Modes: "plain" and "tls" make one keep-alive request on each connection and read its whole
answer, "h2" the same over HTTP/2 (ALPN "h2", python3-h2); "tls-silent", "tls-byte" and
"tls-partial" leave a TLS handshake waiting: "tls-silent" sends nothing, "tls-byte" the
first byte of a handshake record, "tls-partial" a record header and one byte of its body;
"slow-head" and "slow-body" leave a plain request unfinished: "slow-head" sends the start of a
head, "slow-body" a whole head announcing a 100,000-byte body and then a few bytes of it."""
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events

REQUEST = b"GET /idle HTTP/1.1\r\nHost: localhost\r\n\r\n"
WAITING_HANDSHAKES = {
    "tls-silent": b"",
    "tls-byte": b"\x16",
    "tls-partial": b"\x16\x03\x01\x02\x00\x01",
}
UNFINISHED_REQUESTS = {
    "slow-head": b"GET /slow HTTP/1.1\r\nHost: a\r\nX-A: ",
    "slow-body": b"POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nbody",
}
HALF_SENT = {**WAITING_HANDSHAKES, **UNFINISHED_REQUESTS}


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


def idle_after_request(port, use_tls):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    def open_one():
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        if use_tls:
            conn = context.wrap_socket(conn, server_hostname="localhost")
        conn.sendall(REQUEST)
        read_answer(conn)
        return conn
    return open_one


def idle_after_h2_request(port):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])

    def open_one():
        conn = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                   server_hostname="localhost")
        session = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        session.initiate_connection()
        session.send_headers(1, [(":method", "GET"), (":path", "/idle"), (":scheme", "https"),
                                 (":authority", "localhost")], end_stream=True)
        conn.sendall(session.data_to_send())
        ended = False
        while not ended:
            chunk = conn.recv(65536)
            if not chunk:
                raise SystemExit("connection closed before the answer ended")
            for event in session.receive_data(chunk):
                ended = ended or isinstance(event, h2.events.StreamEnded)
            conn.sendall(session.data_to_send())
        return conn
    return open_one


def half_sent(port, first_bytes):
    def open_one():
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn.sendall(first_bytes)
        return conn
    return open_one


def main():
    port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    if mode in HALF_SENT:
        open_one = half_sent(port, HALF_SENT[mode])
    elif mode in ("plain", "tls"):
        open_one = idle_after_request(port, mode == "tls")
    elif mode == "h2":
        open_one = idle_after_h2_request(port)
    else:
        raise SystemExit(f"unknown mode {mode}")
    held = [open_one() for _ in range(count)]
    sent = UNFINISHED_REQUESTS.get(mode)
    print("ready" if sent is None else f"ready {len(sent)}", flush=True)
    sys.stdin.read()
    for conn in held:
        conn.close()


main()
