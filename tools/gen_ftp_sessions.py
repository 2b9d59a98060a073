#!/usr/bin/env python3
"""Writes a capture of many FTP sessions, CONCURRENT at a time: each logs in,
and fetches TRANSFERS files of FILE_BYTES each over passive data
connections (PASV; every file its own connection, as FTP makes them), in
TYPE I, or TYPE A with CR LF line ends on the wire (--type A). With
--not-ftp the control connections go to port 2121 instead of 21, so the
capture costs the same to read and store but holds no FTP session: the
difference is the cost of reading the sessions and carving the transfers.
  gen_ftp_sessions.py --out FILE [--sessions N] [--transfers K] [--file-bytes B]
                      [--concurrent C] [--type I|A] [--not-ftp]"""
import argparse
import random
import struct

MSS = 1448


def packet(src, dst, sport, dport, seq, ack, flags, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
    return b"\x00\x01\x02\x03\x04\x05\x00\x06\x07\x08\x09\x0a\x08\x00" + ip + tcp + payload


class connection:
    """One TCP connection's segments, a generator that yields frames in
    steps so that sessions interleave."""

    def __init__(self, client, server, cport, sport):
        self.client, self.server, self.cport, self.sport = client, server, cport, sport
        self.cseq, self.sseq = 1000, 5000

    def open(self):
        yield packet(self.client, self.server, self.cport, self.sport, self.cseq - 1, 0, 0x02, b"")
        yield packet(self.server, self.client, self.sport, self.cport, self.sseq - 1, self.cseq, 0x12, b"")

    def send(self, from_client, data):
        for at in range(0, len(data), MSS):
            piece = data[at:at + MSS]
            if from_client:
                yield packet(self.client, self.server, self.cport, self.sport, self.cseq, self.sseq, 0x18, piece)
                self.cseq += len(piece)
            else:
                yield packet(self.server, self.client, self.sport, self.cport, self.sseq, self.cseq, 0x18, piece)
                self.sseq += len(piece)

    def close(self):
        yield packet(self.server, self.client, self.sport, self.cport, self.sseq, self.cseq, 0x11, b"")
        yield packet(self.client, self.server, self.cport, self.sport, self.cseq, self.sseq + 1, 0x11, b"")


def session(n, args, body):
    client = bytes([10, 1 + n // 60000, (n // 250) % 240, 1 + n % 250])
    server = bytes([10, 0, 0, 1])
    control = connection(client, server, 20000 + n % 40000, 2121 if args.not_ftp else 21)
    yield from control.open()
    yield from control.send(False, b"220 bench server ready\r\n")
    yield from control.send(True, b"USER bench\r\n")
    yield from control.send(False, b"331 password please\r\n")
    yield from control.send(True, b"PASS bench-pass\r\n")
    yield from control.send(False, b"230 logged in\r\n")
    yield from control.send(True, b"TYPE %s\r\n" % args.type.encode())
    yield from control.send(False, b"200 type set\r\n")
    for t in range(args.transfers):
        port = 30000 + (n * args.transfers + t) % 30000
        yield from control.send(True, b"PASV\r\n")
        yield from control.send(False, b"227 Entering Passive Mode (10,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255))
        yield from control.send(True, b"RETR file-%d-%d.dat\r\n" % (n, t))
        data = connection(client, server, 40000 + (n * args.transfers + t) % 20000, port)
        yield from data.open()
        yield from control.send(False, b"150 Opening data connection (%d bytes)\r\n" % args.file_bytes)
        yield from data.send(False, body)
        yield from data.close()
        yield from control.send(False, b"226 Transfer complete\r\n")
    yield from control.send(True, b"QUIT\r\n")
    yield from control.send(False, b"221 bye\r\n")
    yield from control.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--transfers", type=int, default=4)
    parser.add_argument("--file-bytes", type=int, default=250000)
    parser.add_argument("--concurrent", type=int, default=50)
    parser.add_argument("--type", choices=("I", "A"), default="I")
    parser.add_argument("--not-ftp", action="store_true")
    args = parser.parse_args()
    rng = random.Random(1)
    if args.type == "A":
        lines = b"".join(b"%032x\r\n" % rng.getrandbits(128) for _ in range(args.file_bytes // 33 + 1))
        body = lines[:args.file_bytes]
        args.file_bytes = len(body.replace(b"\r\n", b"\n"))  # the size on the server
    else:
        body = bytes(rng.getrandbits(8) for _ in range(args.file_bytes))
    with open(args.out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        ticks = 0
        running, started = [], 0
        while started < args.sessions or running:
            while len(running) < args.concurrent and started < args.sessions:
                running.append(session(started, args, body))
                started += 1
            for s in list(running):
                for _ in range(4):
                    frame = next(s, None)
                    if frame is None:
                        running.remove(s)
                        break
                    ticks += 1
                    f.write(struct.pack("<IIII", 1000 + ticks // 1000000, ticks % 1000000, len(frame), len(frame)))
                    f.write(frame)


if __name__ == "__main__":
    main()
