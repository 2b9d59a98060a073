#!/usr/bin/env python3
"""Writes tests/data/community-id.tshark: the Community ID tshark gives every
TCP direction of the shipped captures (the TLS ones too), with seed 0 and with seed 4242, one
line each: "capture seed src sport dst dport id". The addresses are the
innermost ones (tshark's columns), as brisand's flow keys hold them.

Run once, where tshark is installed; the tests read the committed file.
  tools/make_community_ids.py tests/data > tests/data/community-id.tshark
"""
import glob
import os
import subprocess
import sys
import tempfile

SEEDS = (0, 4242)


def captures(data):
    names = sorted(glob.glob(os.path.join(data, "*.pcap*")) + glob.glob(os.path.join(data, "encap", "*.pcap"))
                   + glob.glob(os.path.join(data, "tls", "*.pcap*")))
    return [n for n in names if not n.endswith((".manifest", ".md5", ".tshark"))]


def readable_copy(path, scratch):
    """tshark reads no zstd: a decompressed copy."""
    if not path.endswith(".zst"):
        return path
    target = os.path.join(scratch, os.path.basename(path)[:-4])
    subprocess.run(["zstd", "-q", "-d", "--long=31", "-f", path, "-o", target], check=True)
    return target


def lines_of(path, seed):
    proc = subprocess.run(["tshark", "-r", path, "--enable-protocol", "communityid",
                           "-o", "communityid.seed:%d" % seed, "-Y", "tcp",
                           "-T", "fields", "-e", "_ws.col.Source", "-e", "tcp.srcport",
                           "-e", "_ws.col.Destination", "-e", "tcp.dstport", "-e", "communityid"],
                          capture_output=True, text=True)
    found = set()
    for line in proc.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) == 5 and all(fields) and "," not in line:
            found.add(" ".join(fields))
    return sorted(found)


def main():
    data = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        for capture in captures(data):
            name = os.path.relpath(capture, data)
            readable = readable_copy(capture, scratch)
            for seed in SEEDS:
                for line in lines_of(readable, seed):
                    print("%s %d %s" % (name, seed, line))


if __name__ == "__main__":
    main()
