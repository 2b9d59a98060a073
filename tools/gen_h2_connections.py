#!/usr/bin/env python3
"""Writes a capture of many cleartext HTTP/2 connections (prior knowledge),
one after the other: each client opens STREAMS streams with GET requests,
and the server answers each with a gzip-coded body in 16 KB DATA frames.
With --not-h2 the same bytes go out with the preface and the server's first
frame type changed, so the capture costs the same to read and store but
holds no HTTP/2: the difference is the cost of carving it.
  gen_h2_connections.py --out FILE [--connections N] [--streams K] [--body-bytes B] [--not-h2]"""
import argparse
import gzip
import random
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MSS = 16384


def frame(kind, flags, stream, payload):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload


def literal(name, value):
    """A literal field without indexing, new name, no Huffman (RFC 7541 6.2.2)."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def client_bytes(streams):
    out = [PREFACE, frame(4, 0, 0, b"")]
    for i in range(streams):
        block = literal(b":method", b"GET") + literal(b":scheme", b"http") + \
            literal(b":authority", b"bench.test") + literal(b":path", b"/object/%d" % i)
        out.append(frame(1, 0x5, 2 * i + 1, block))
    return b"".join(out)


def server_bytes(streams, body):
    out = [frame(4, 0, 0, b"")]
    for i in range(streams):
        head = literal(b":status", b"200") + literal(b"content-encoding", b"gzip") + \
            literal(b"content-length", str(len(body)).encode())
        out.append(frame(1, 0x4, 2 * i + 1, head))
        for at in range(0, len(body), 16384):
            piece = body[at:at + 16384]
            out.append(frame(0, 0x1 if at + 16384 >= len(body) else 0, 2 * i + 1, piece))
    return b"".join(out)


def packet(src, dst, sport, dport, seq, ack, flags, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
    return b"\x00\x01\x02\x03\x04\x05\x00\x06\x07\x08\x09\x0a\x08\x00" + ip + tcp + payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--body-bytes", type=int, default=60000)
    parser.add_argument("--not-h2", action="store_true")
    args = parser.parse_args()
    rng = random.Random(1)
    # Hex digits: gzip halves them, so the capture carries about as many
    # coded bytes as the bodies decode to, not a tenth.
    text = b"".join(b"%032x\n" % rng.getrandbits(128) for _ in range(args.body_bytes // 33))
    body = gzip.compress(text, mtime=0)
    client, server = client_bytes(args.streams), server_bytes(args.streams, body)
    if args.not_h2:
        client, server = b"X" + client[1:], server[:3] + b"\x63" + server[4:]
    server_addr = bytes([10, 0, 0, 1])
    with open(args.out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        ticks = [0]

        def write(frame_bytes):
            ticks[0] += 1
            f.write(struct.pack("<IIII", 1000 + ticks[0] // 1000000, ticks[0] % 1000000,
                                len(frame_bytes), len(frame_bytes)) + frame_bytes)
        for n in range(args.connections):
            client_addr = bytes([10, 1 + n // 60000, (n // 250) % 240, 1 + n % 250])
            port = 20000 + n % 40000
            write(packet(client_addr, server_addr, port, 80, 0, 0, 0x02, b""))
            write(packet(server_addr, client_addr, 80, port, 0, 1, 0x12, b""))
            for at in range(0, len(client), MSS):
                write(packet(client_addr, server_addr, port, 80, 1 + at, 1, 0x18, client[at:at + MSS]))
            for at in range(0, len(server), MSS):
                write(packet(server_addr, client_addr, 80, port, 1 + at, 1 + len(client), 0x18,
                             server[at:at + MSS]))
            write(packet(client_addr, server_addr, port, 80, 1 + len(client), 1 + len(server), 0x11, b""))
            write(packet(server_addr, client_addr, 80, port, 1 + len(server), 2 + len(client), 0x11, b""))


if __name__ == "__main__":
    main()
