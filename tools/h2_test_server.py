#!/usr/bin/env python3
"""A small cleartext HTTP/2 server (prior knowledge) for the test
captures, on python3-h2: /early/F sends a 103 before the final head of F,
/trailers/F sends F with trailers, /reset/F resets the stream after the
head, /echo answers a POST with its body deflated.
  h2_test_server.py PORT DIRECTORY"""
import os
import socket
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


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(5)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock, sys.argv[2]), daemon=True).start()


if __name__ == "__main__":
    main()
