#!/usr/bin/env python3
"""Write a classic-pcap capture (Ethernet, IPv4, TCP) of one keep-alive HTTP/1.1
connection that carries many small messages: the load that shows what carving
(-AO) costs per message, in memory and in time.

  --responses N  the server sends N "204 No Content" responses, packed into
                 segments of at most --mss bytes (the client sends nothing)
  --pairs N      the client pipelines N GET requests, the server answers each
                 with a 200 response of a few bytes of body
  --one-per-segment  each message in a segment of its own (so that dropping
                 segments, e.g. with editcap, removes whole messages)

Examples:
  gen_http_messages.py --out many-204.pcap --responses 200000
  gen_http_messages.py --out pairs.pcap --pairs 100000
"""
import argparse
import struct


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class writer:
    def __init__(self, path):
        self.out = open(path, "wb")
        self.out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        self.usec = 0

    def packet(self, src, dst, sport, dport, seq, ack, flags, payload=b""):
        eth = b"\x02\0\0\0\0\x01" + b"\x02\0\0\0\0\x02" + b"\x08\x00"
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4,
                          flags, 65535, 0, 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6,
                         0, src, dst)
        ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
        frame = eth + ip + tcp + payload
        self.usec += 13
        self.out.write(struct.pack("<IIII", 1700000000 + self.usec // 1000000, self.usec % 1000000,
                                   len(frame), len(frame)))
        self.out.write(frame)


def segments(messages, mss, one_per_segment):
    """The messages' bytes cut into segment payloads."""
    if one_per_segment:
        return list(messages)
    out, current = [], b""
    for m in messages:
        if current and len(current) + len(m) > mss:
            out.append(current)
            current = b""
        current += m
    return out + ([current] if current else [])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--responses", type=int, default=0)
    ap.add_argument("--pairs", type=int, default=0)
    ap.add_argument("--mss", type=int, default=1448)
    ap.add_argument("--one-per-segment", action="store_true")
    a = ap.parse_args()

    requests = [b"GET /%d HTTP/1.1\r\nHost: h\r\n\r\n" % i for i in range(a.pairs)]
    responses = [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\nobject %d\n" % (len(b"object %d\n" % i), i)
                 for i in range(a.pairs)]
    responses += [b"HTTP/1.1 204 No Content\r\n\r\n"] * a.responses
    w = writer(a.out)
    cli, srv, cport, sport = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]), 40000, 80
    cisn, sisn = 1000, 5000000
    w.packet(cli, srv, cport, sport, cisn, 0, 0x02)
    w.packet(srv, cli, sport, cport, sisn, cisn + 1, 0x12)
    w.packet(cli, srv, cport, sport, cisn + 1, sisn + 1, 0x10)
    cseq, sseq = cisn + 1, sisn + 1
    for payload in segments(requests, a.mss, a.one_per_segment):
        w.packet(cli, srv, cport, sport, cseq, sseq, 0x18, payload)
        cseq += len(payload)
    for payload in segments(responses, a.mss, a.one_per_segment):
        w.packet(srv, cli, sport, cport, sseq, cseq, 0x18, payload)
        sseq += len(payload)
    w.packet(srv, cli, sport, cport, sseq, cseq, 0x11)
    w.packet(cli, srv, cport, sport, cseq, sseq + 1, 0x11)
    w.out.close()


if __name__ == "__main__":
    main()
