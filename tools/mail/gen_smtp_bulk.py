#!/usr/bin/env python3
"""A large capture of SMTP client directions for bench/mail.sh: N sessions,
each sending one message by DATA of a text part and a base64 attachment of
the given size (random bytes), in 1448-byte segments, 200 sessions open at
once. Written with struct, not scapy: a GiB takes seconds, not hours.
gen_smtp_bulk.py --out FILE --sessions N --attachment-bytes B"""
import argparse
import base64
import os
import struct

SEGMENT_BYTES = 1448


def message_bytes(index, attachment):
    encoded = base64.encodebytes(attachment).replace(b"\n", b"\r\n")
    return (b"From: a%d@example.org\r\nTo: b@example.net\r\nSubject: bulk %d\r\nMessage-ID: <%d@bulk>\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            b"--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n.dot line\r\n"
            b"--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"f%d.bin\"\r\n\r\n" % (index, index, index, index)
            + encoded + b"--b--\r\n")


def session_bytes(index, attachment):
    body = message_bytes(index, attachment).replace(b"\r\n.", b"\r\n..")
    return (b"EHLO bulk\r\nAUTH PLAIN AHVzZXIAcGFzcw==\r\nMAIL FROM:<a%d@example.org>\r\n"
            b"RCPT TO:<b@example.net>\r\nDATA\r\n" % index + body + b".\r\nQUIT\r\n")


def packet(src_port, seq, payload, timestamp):
    tcp = struct.pack("!HHIIBBHHH", src_port, 25, seq, 1, 5 << 4, 0x18, 65535, 0, 0)
    total = 20 + len(tcp) + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, bytes([10, 0, src_port >> 8 & 255, src_port & 255]),
                     bytes([10, 1, 0, 1]))
    checksum = sum(struct.unpack("!10H", ip))
    checksum = (checksum & 0xFFFF) + (checksum >> 16)
    checksum = ~((checksum & 0xFFFF) + (checksum >> 16)) & 0xFFFF
    ip = ip[:10] + struct.pack("!H", checksum) + ip[12:]
    frame = b"\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x01\x08\x00" + ip + tcp + payload
    return struct.pack("<IIII", int(timestamp), int(timestamp * 1e6) % 1000000, len(frame), len(frame)) + frame


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--sessions", type=int, default=2000)
    parser.add_argument("--attachment-bytes", type=int, default=500000)
    parser.add_argument("--concurrent", type=int, default=200)
    args = parser.parse_args()
    attachment = os.urandom(args.attachment_bytes)
    clock = 1700000000.0
    with open(args.out, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for first in range(0, args.sessions, args.concurrent):
            group = range(first, min(first + args.concurrent, args.sessions))
            streams = {i: session_bytes(i, attachment) for i in group}
            offsets = {i: 0 for i in group}
            while streams:
                for i in list(streams):
                    data, at = streams[i], offsets[i]
                    clock += 0.00001
                    out.write(packet(1024 + i % 60000, 1000 + at, data[at:at + SEGMENT_BYTES], clock))
                    offsets[i] = at + SEGMENT_BYTES
                    if offsets[i] >= len(data):
                        del streams[i]


if __name__ == "__main__":
    main()
