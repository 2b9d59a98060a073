#!/usr/bin/env python3
"""A small HTTP/2 server for the test captures, on python3-h2: cleartext
(prior knowledge), or over TLS with ALPN h2 and its secrets written to an
NSS key log. /early/F sends a 103 before the final head of F,
/trailers/F sends F with trailers, /reset/F resets the stream after the
head, /echo answers a POST with its body deflated, /push/F pushes
/small.txt before F, /padded/F sends F in DATA frames of 1000 bytes with
200 bytes of padding each.
  h2_test_server.py PORT DIRECTORY [CERT KEY KEYLOG]"""
import os
import socket
import ssl
import sys
import threading
import zlib

import h2.config
import h2.connection
import h2.events


def respond(conn, stream, path, body, root):
    kind, _, name = path.lstrip("/").partition("/")
    if kind == "echo":
        data = zlib.compress(body)
        conn.send_headers(stream, [(":status", "200"), ("content-encoding", "deflate"),
                                   ("content-length", str(len(data)))])
        conn.send_data(stream, data, end_stream=True)
        return
    with open(os.path.join(root, os.path.basename(name)), "rb") as f:
        data = f.read()
    if kind == "early":
        conn.send_headers(stream, [(":status", "103"), ("link", "</small.txt>; rel=preload")])
    head = [(":status", "200"), ("content-type", "text/plain"), ("content-length", str(len(data)))]
    if kind == "push":
        promised = conn.get_next_available_stream_id()
        conn.push_stream(stream, promised, [(":method", "GET"), (":scheme", "https"),
                                            (":authority", "test.local"), (":path", "/small.txt")])
        with open(os.path.join(root, "small.txt"), "rb") as f:
            pushed = f.read()
        conn.send_headers(promised, [(":status", "200"), ("content-length", str(len(pushed)))])
        conn.send_data(promised, pushed, end_stream=True)
    if kind == "padded":
        conn.send_headers(stream, head)
        for at in range(0, len(data), 1000):
            conn.send_data(stream, data[at:at + 1000], end_stream=at + 1000 >= len(data), pad_length=200)
        return
    if kind == "reset":
        conn.send_headers(stream, head)
        conn.reset_stream(stream, error_code=8)
        return
    conn.send_headers(stream, head)
    conn.send_data(stream, data, end_stream=kind != "trailers")
    if kind == "trailers":
        conn.send_headers(stream, [("x-checksum", "none"), ("x-served-by", "h2_test_server")], end_stream=True)


def serve(sock, root):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests, bodies = {}, {}
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                requests[event.stream_id] = dict((k.decode(), v.decode()) for k, v in event.headers)
                bodies[event.stream_id] = b""
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                respond(conn, event.stream_id, requests[event.stream_id][":path"], bodies[event.stream_id], root)
        sock.sendall(conn.data_to_send())
    sock.close()


def tls_context(cert, key, keylog):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    context.keylog_filename = keylog
    return context


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(5)
    context = tls_context(*sys.argv[3:6]) if len(sys.argv) > 3 else None
    while True:
        sock, _ = listener.accept()
        if context:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()
                continue
        threading.Thread(target=serve, args=(sock, sys.argv[2]), daemon=True).start()


if __name__ == "__main__":
    main()
