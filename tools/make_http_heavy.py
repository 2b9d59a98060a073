#!/usr/bin/env python3
"""Write an HTTP-heavy classic-pcap capture (Ethernet, IPv4, TCP): many
small request/response exchanges over keep-alive connections, the load that
makes carving (-AO) cost one file per header and body.

Every connection has a handshake, --exchanges GET requests each answered by
a 200 response with a Content-Length body of --body bytes on average
(text/html, a fifth of them gzip-coded), and a FIN from each side. All
--connections are open at once, their exchanges interleaved one exchange at
a time, as a busy proxy's capture looks. Segments are at most --mss bytes and
carry correct sequence and acknowledgement numbers, so that tshark
reassembles them too.

Examples (the benchmark's two captures):
  make_http_heavy.py --out http-25k.pcap --connections 500 --exchanges 50
  make_http_heavy.py --out http-100k.pcap --connections 500 --exchanges 200
"""
import argparse
import gzip
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_flows import csum as checksum  # noqa: E402  (the one Internet checksum of the tools)


class Writer:
    ETHERNET = b"\x02\0\0\0\0\x01" + b"\x02\0\0\0\0\x02" + b"\x08\x00"

    def __init__(self, path):
        self.out = open(path, "wb")
        self.out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.usec = 0

    def segment(self, src, dst, sport, dport, seq, ack, flags, payload=b""):
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                          5 << 4, flags, 65535, 0, 0)
        pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp + payload)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6,
                         0, src, dst)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        frame = self.ETHERNET + ip + tcp + payload
        self.usec += 10
        self.out.write(struct.pack("<IIII", 1700000000 + self.usec // 1000000, self.usec % 1000000,
                                   len(frame), len(frame)) + frame)

    def close(self):
        self.out.close()


SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01


class Connection:
    def __init__(self, writer, index, rng):
        self.w = writer
        self.client = bytes([10, 1, index >> 8, index & 255])
        self.server = bytes([192, 0, 2, 80])
        self.cport = 20000 + index
        self.cseq = rng.getrandbits(32)
        self.sseq = rng.getrandbits(32)

    def open(self):
        w = self.w
        w.segment(self.client, self.server, self.cport, 80, self.cseq, 0, SYN)
        w.segment(self.server, self.client, 80, self.cport, self.sseq, self.cseq + 1, SYN | ACK)
        self.cseq += 1
        self.sseq += 1
        w.segment(self.client, self.server, self.cport, 80, self.cseq, self.sseq, ACK)

    def send(self, from_client, data, mss):
        for at in range(0, len(data), mss):
            piece = data[at:at + mss]
            if from_client:
                self.w.segment(self.client, self.server, self.cport, 80, self.cseq, self.sseq,
                               ACK | PSH, piece)
                self.cseq += len(piece)
            else:
                self.w.segment(self.server, self.client, 80, self.cport, self.sseq, self.cseq,
                               ACK | PSH, piece)
                self.sseq += len(piece)

    def close(self):
        w = self.w
        w.segment(self.client, self.server, self.cport, 80, self.cseq, self.sseq, FIN | ACK)
        w.segment(self.server, self.client, 80, self.cport, self.sseq, self.cseq + 1, FIN | ACK)
        w.segment(self.client, self.server, self.cport, 80, self.cseq + 1, self.sseq + 1, ACK)


def exchange(rng, connection, number, body_bytes):
    target = "/site/%d/page-%d.html" % (connection, number)
    request = ("GET %s HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: bench/1.0\r\n"
               "Accept: */*\r\n\r\n" % target).encode()
    size = max(16, int(rng.gauss(body_bytes, body_bytes / 4)))
    words = (b"packet", b"flow", b"evidence", b"carve", b"stream", b"header", b"<p>", b"</p>\n")
    body = b" ".join(rng.choice(words) for _ in range(size // 5))[:size]
    coding = ""
    if number % 5 == 0:
        body = gzip.compress(body, 6, mtime=0)
        coding = "Content-Encoding: gzip\r\n"
    response = ("HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/html\r\n%s"
                "Content-Length: %d\r\n\r\n" % (coding, len(body))).encode() + body
    return request, response


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--connections", type=int, default=500, help="keep-alive connections, all open at once")
    ap.add_argument("--exchanges", type=int, default=50, help="request/response pairs per connection")
    ap.add_argument("--body", type=int, default=1900, help="mean body bytes of a response")
    ap.add_argument("--mss", type=int, default=1448)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if not 1 <= a.connections <= 65535 - 20000:
        ap.error("--connections must be 1 to %d" % (65535 - 20000))
    rng = random.Random(a.seed)
    writer = Writer(a.out)
    connections = [Connection(writer, i, rng) for i in range(a.connections)]
    for c in connections:
        c.open()
    for number in range(1, a.exchanges + 1):
        for index, c in enumerate(connections):
            request, response = exchange(rng, index, number, a.body)
            c.send(True, request, a.mss)
            c.send(False, response, a.mss)
    for c in connections:
        c.close()
    writer.close()


if __name__ == "__main__":
    main()
