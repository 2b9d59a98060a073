#!/usr/bin/env python3
"""Writes a capture (classic pcap, Ethernet, IPv4, TCP) of many flows (one
direction each) that stay open, interleaved segment by segment.

With --keys FILE the flows are the keys listed there ("src dst sport dport"
per line, as colliding_keys prints them); without it, as many keys drawn at
random: the control of the same size.

Usage: colliding_flows.py --out FILE [--keys FILE | --flows N] [--segments K]"""
import argparse
import random
import socket
import struct


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--keys")
    parser.add_argument("--flows", type=int, default=20000)
    parser.add_argument("--segments", type=int, default=10, help="data segments per flow")
    parser.add_argument("--payload", type=int, default=20)
    args = parser.parse_args()

    rng = random.Random(11)
    keys = []
    if args.keys:
        for line in open(args.keys):
            src, dst, sport, dport = line.split()
            keys.append((socket.inet_aton(src), socket.inet_aton(dst), int(sport), int(dport)))
    else:
        for _ in range(args.flows):
            keys.append((struct.pack("!I", rng.getrandbits(32)), struct.pack("!I", rng.getrandbits(32)),
                         rng.randrange(1024, 65536), 80))

    payload = bytes(rng.getrandbits(8) for _ in range(args.payload))
    ethernet = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00"
    with open(args.out, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for segment in range(args.segments):
            for src, dst, sport, dport in keys:
                tcp = struct.pack("!HHIIBBHHH", sport, dport, 1000 + segment * len(payload), 0,
                                  5 << 4, 0x18, 65535, 0, 0)
                ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000,
                                 64, 6, 0, src, dst)
                frame = ethernet + ip + tcp + payload
                out.write(struct.pack("<IIII", 1000000000 + segment, 0, len(frame), len(frame)))
                out.write(frame)


if __name__ == "__main__":
    main()
