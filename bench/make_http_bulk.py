#!/usr/bin/env python3
"""Writes an HTTP-heavy capture: COPIES copies of the given classic pcap
captures (Ethernet, IPv4, microsecond, little-endian) one after the other,
each copy's client addresses moved to 10.X.Y.1 so that every copy's
connections are connections of their own, its times moved past the copy
before. Usage: make_http_bulk.py OUT COPIES CAPTURE..."""
import struct
import sys


def records(path):
    with open(path, "rb") as f:
        blob = f.read()
    magic, _, _, _, _, _, linktype = struct.unpack("<IHHiIII", blob[:24])
    if magic != 0xA1B2C3D4 or linktype != 1:
        sys.exit("%s: not a little-endian microsecond Ethernet pcap" % path)
    offset = 24
    while offset + 16 <= len(blob):
        sec, usec, caplen, wire = struct.unpack("<IIII", blob[offset:offset + 16])
        yield sec * 1000000 + usec, wire, bytearray(blob[offset + 16:offset + 16 + caplen])
        offset += 16 + caplen


def moved(frame, client):
    """The frame with 127.0.0.1 on the client's side (the side whose port
    is not the server's 8080 or 80) replaced by the copy's address."""
    if len(frame) < 14 + 20 + 4 or frame[12:14] != b"\x08\x00":
        return frame
    ihl = (frame[14] & 15) * 4
    sport, dport = struct.unpack("!HH", frame[14 + ihl:14 + ihl + 4])
    server_ports = (80, 8080)
    at = 14 + 12 if dport in server_ports else 14 + 16 if sport in server_ports else None
    if at is not None:
        frame[at:at + 4] = client
    return frame


def main():
    out_path, copies, inputs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    with open(out_path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        clock = 0
        for copy in range(copies):
            client = bytes([10, (copy >> 8) & 255, copy & 255, 1])
            for path in inputs:
                start = None
                for stamp, wire, frame in records(path):
                    start = stamp if start is None else start
                    t = clock + stamp - start
                    frame = moved(frame, client)
                    out.write(struct.pack("<IIII", t // 1000000, t % 1000000, len(frame), wire) + frame)
                    last = t
                clock = last + 1000


if __name__ == "__main__":
    main()
