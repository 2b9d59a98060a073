#!/usr/bin/env python3
"""The TLS captures of tests/data/tls with their key logs embedded as
pcapng Decryption Secrets Blocks, written by editcap --inject-secrets as a
capture tool that records keys writes them, into tests/data/tls/embedded/.
Made once and committed, so the tests need no editcap:

  <capture>.pcapng          every capture that has a key log, keys embedded
  tls13.pcapng.gz           gzip of tls13.pcapng
  ccm.pcapng.zst            zstd of ccm.pcapng
  tls13-head.pcap          frames 1-36 of tls13.pcap (a connection runs on
  tls13-head.pcapng          into the tail), plain and with tls13.keys
  tls13-tail.pcap          frames 37-73, no keys
  tls13-damaged-first.pcapng  tls13.pcapng with a damaged copy of its block
                            before the good one: a secrets length past the block
  hrr-damaged.pcapng        hrr.pcapng whose only block is damaged that way
"""
import glob
import gzip
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TLS = os.path.join(HERE, "..", "tests", "data", "tls")
OUT = os.path.join(TLS, "embedded")
SPLIT_AFTER_FRAME = 36  # inside tls13.pcap's second connection
DSB_TYPE = 0x0000000A


def inject(capture, keys, out):
    subprocess.run(["editcap", "-F", "pcapng", "--inject-secrets", "tls," + keys, capture, out], check=True)


def blocks(blob):
    """(offset, bytes) of each block of a little-endian pcapng."""
    at = 0
    while at < len(blob):
        length = struct.unpack_from("<I", blob, at + 4)[0]
        yield at, blob[at:at + length]
        at += length


def damaged(block):
    """The block with its secrets length claiming far more than it holds."""
    return block[:12] + struct.pack("<I", 0x7fffff00) + block[16:]


def with_damaged_block(source, out, keep_good):
    with open(source, "rb") as f:
        blob = f.read()
    parts = []
    for _, block in blocks(blob):
        if struct.unpack_from("<I", block, 0)[0] == DSB_TYPE:
            parts.append(damaged(block))
            if keep_good:
                parts.append(block)
        else:
            parts.append(block)
    with open(out, "wb") as f:
        f.write(b"".join(parts))


def main():
    os.makedirs(OUT, exist_ok=True)
    for keys in sorted(glob.glob(os.path.join(TLS, "*.keys"))):
        capture = keys[:-len(".keys")] + ".pcap"
        if os.path.exists(capture):
            inject(capture, keys, os.path.join(OUT, os.path.basename(capture) + "ng"))
    with open(os.path.join(OUT, "tls13.pcapng"), "rb") as f, \
            gzip.GzipFile(os.path.join(OUT, "tls13.pcapng.gz"), "wb", 9, mtime=0) as z:
        z.write(f.read())
    subprocess.run(["zstd", "-q", "-f", "-19", os.path.join(OUT, "ccm.pcapng"),
                    "-o", os.path.join(OUT, "ccm.pcapng.zst")], check=True)
    whole = os.path.join(TLS, "tls13.pcap")
    head = os.path.join(OUT, "tls13-head.pcap")
    subprocess.run(["editcap", "-r", whole, head, "1-%d" % SPLIT_AFTER_FRAME], check=True)
    subprocess.run(["editcap", "-r", whole, os.path.join(OUT, "tls13-tail.pcap"),
                    "%d-1000000" % (SPLIT_AFTER_FRAME + 1)], check=True)
    inject(head, os.path.join(TLS, "tls13.keys"), os.path.join(OUT, "tls13-head.pcapng"))
    with_damaged_block(os.path.join(OUT, "tls13.pcapng"), os.path.join(OUT, "tls13-damaged-first.pcapng"), True)
    with_damaged_block(os.path.join(OUT, "hrr.pcapng"), os.path.join(OUT, "hrr-damaged.pcapng"), False)


if __name__ == "__main__":
    main()
