"""Run inside a network namespace of the test's own (unshare -n): loopback
traffic of three kinds captured by tcpdump into argv[1], a served file in
argv[2]: an HTTP/1.1 GET whose Host field holds a tab and bytes outside
ASCII, closed by both sides; a connection to a port nobody listens on; and
one the client resets (SO_LINGER 0). Prints the ports as JSON."""
import json
import functools
import http.server
import os
import socket
import struct
import subprocess
import sys
import threading
import time

HOSTILE_HOST = b"a\tb\xff\\-,x"


def serve(directory):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    handler.func.protocol_version = "HTTP/1.1"
    handler.func.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def fetch(port, name):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /" + name.encode() + b" HTTP/1.1\r\nHost: " + HOSTILE_HOST + b"\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += s.recv(65536)
        head, body = reply.split(b"\r\n\r\n", 1)
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        while len(body) < length:
            body += s.recv(65536)
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
        return s.getsockname()[1]


def refused():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    try:
        s.connect(("127.0.0.1", closed_port))
    except ConnectionRefusedError:
        pass
    s.close()
    return port, closed_port


def reset(port):
    s = socket.create_connection(("127.0.0.1", port))
    own = s.getsockname()[1]
    s.sendall(b"GET /partial HTTP/1.1\r\n")
    time.sleep(0.2)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return own


def main():
    capture, directory = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-w", capture, "tcp"], stderr=subprocess.PIPE)
    while b"listening on" not in dump.stderr.readline():
        pass
    server, port = serve(directory)
    ports = {"server": port, "fetch": fetch(port, sys.argv[3])}
    ports["refused"], ports["closed"] = refused()
    ports["reset"] = reset(port)
    time.sleep(0.5)
    server.shutdown()
    dump.send_signal(2)
    dump.wait(timeout=30)
    print(json.dumps(ports))


if __name__ == "__main__":
    main()
