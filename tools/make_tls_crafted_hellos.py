#!/usr/bin/env python3
"""Hellos no OpenSSL client sends, made from a real one and framed as TCP
streams in a capture, so that tshark says how it reads them:

    tools/make_tls_crafted_hellos.py REAL_CLIENT_HELLO.hs REAL_SERVER_HELLO.hs OUT.pcap

stream 0  GREASE (RFC 8701) as Chrome sends it: a GREASE cipher suite first,
          GREASE extensions first and before the padding, GREASE in
          supported_groups, supported_versions and key_share; the server
          answers with a GREASE extension of its own
stream 1  a ClientHello and ServerHello without any extensions (as before TLS 1.2)
stream 2  both with an extensions block of length 0
"""
import struct
import sys


def vector(length_bytes, body):
    return len(body).to_bytes(length_bytes, "big") + body


def parse_hello(message):
    """(head up to the extensions, [(type, body)]) of a hello message."""
    body = message[4:]
    pos = 2 + 32
    pos += 1 + body[pos]                                         # session_id
    if message[0] == 1:
        pos += 2 + int.from_bytes(body[pos:pos + 2], "big")      # cipher_suites
        pos += 1 + body[pos]                                     # compression_methods
    else:
        pos += 3                                                 # cipher_suite, compression_method
    head, rest = body[:pos], body[pos + 2:]
    extensions = []
    while rest:
        kind, length = struct.unpack(">HH", rest[:4])
        extensions.append((kind, rest[4:4 + length]))
        rest = rest[4 + length:]
    return head, extensions


def message(kind, head, extensions):
    body = head if extensions is None else head + vector(2, b"".join(
        struct.pack(">H", t) + vector(2, b) for t, b in extensions))
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def greased_client_hello(real):
    head, extensions = parse_hello(real)
    pos = 2 + 32 + 1 + head[34]
    suites = head[pos + 2:pos + 2 + int.from_bytes(head[pos:pos + 2], "big")]
    head = head[:pos] + vector(2, b"\x0a\x0a" + suites) + head[pos + 2 + len(suites):]
    greased = [(0x1a1a, b"")]
    for kind, body in extensions:
        if kind == 10:    # supported_groups
            body = vector(2, b"\x2a\x2a" + body[2:])
        elif kind == 43:  # supported_versions
            body = vector(1, b"\x3a\x3a" + body[1:])
        elif kind == 51:  # key_share: a GREASE share of one byte first
            body = vector(2, b"\x2a\x2a" + vector(2, b"\x00") + body[2:])
        greased.append((kind, body))
    greased.append((0xfafa, b"\x00"))
    return message(1, head, greased)


def tcp_frame(src_port, dst_port, seq, flags, payload):
    tcp = struct.pack(">HHIIBBHHH", src_port, dst_port, seq, 0, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0, 64, 6, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    return b"\0" * 6 + b"\0" * 6 + b"\x08\x00" + ip + tcp + payload


def record(handshake):
    return b"\x16\x03\x01" + vector(2, handshake)


def main():
    real_client, real_server = (open(path, "rb").read() for path in sys.argv[1:3])
    client_head, _ = parse_hello(real_client)
    server_head, server_extensions = parse_hello(real_server)
    pairs = [
        (greased_client_hello(real_client),
         message(2, server_head, [(0x0a0a, b"")] + server_extensions)),
        (message(1, client_head, None), message(2, server_head, None)),
        (message(1, client_head, []), message(2, server_head, [])),
    ]
    frames = []
    for n, (client_hello, server_hello) in enumerate(pairs):
        client_port, client_isn, server_isn = 40000 + n, 1000, 5000
        frames += [tcp_frame(client_port, 443, client_isn, 0x02, b""),
                   tcp_frame(443, client_port, server_isn, 0x12, b""),
                   tcp_frame(client_port, 443, client_isn + 1, 0x18, record(client_hello)),
                   tcp_frame(443, client_port, server_isn + 1, 0x18, record(server_hello))]
    with open(sys.argv[3], "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            out.write(struct.pack("<IIII", 1700000000 + i, 0, len(frame), len(frame)) + frame)


if __name__ == "__main__":
    main()
