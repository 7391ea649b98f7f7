"""Sends COUNT GET requests for PATH one after another on one keep-alive connection to
127.0.0.1:PORT and reads each answer whole (by Content-Length), pausing 1 ms before each
request so that the server always finds the connection idle: counts taken on the server then
do not depend on how fast either side runs.

Usage: sequential_client.py PORT PATH COUNT
"""
import socket
import sys
import time


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    s = socket.create_connection(("127.0.0.1", port))
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    pending = b""
    for _ in range(count):
        time.sleep(0.001)
        s.sendall(request)
        while b"\r\n\r\n" not in pending:
            pending += s.recv(65536)
        head, _, pending = pending.partition(b"\r\n\r\n")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        while len(pending) < length:
            pending += s.recv(65536)
        pending = pending[length:]
    s.close()


main()
