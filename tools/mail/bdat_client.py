#!/usr/bin/python3
"""Sends one message in BDAT chunks (RFC 3030), which swaks and smtplib do
not do: python3 bdat_client.py MESSAGE CHUNK_BYTES."""
import socket
import sys

message = open(sys.argv[1], "rb").read()
chunk_bytes = int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", 25))
f = s.makefile("rb")


def reply():
    while True:
        line = f.readline()
        if line[3:4] != b"-":
            return line


reply()
for command in (b"EHLO client.test", b"AUTH PLAIN " + __import__("base64").b64encode(b"\0bob\0secret-b"),
                b"MAIL FROM:<bob@example.org>", b"RCPT TO:<carol@example.net>"):
    s.sendall(command + b"\r\n")
    reply()
pieces = [message[i:i + chunk_bytes] for i in range(0, len(message), chunk_bytes)]
for i, piece in enumerate(pieces):
    last = b" LAST" if i == len(pieces) - 1 else b""
    s.sendall(b"BDAT %d%s\r\n" % (len(piece), last) + piece)
    reply()
s.sendall(b"QUIT\r\n")
reply()
s.close()
