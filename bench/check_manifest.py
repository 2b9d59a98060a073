#!/usr/bin/env python3
"""Checks a directory of flow files against a gen_flows.py manifest (one line
per direction: "src sport dst dport length md5", IPv4), by default-template
names. Usage: check_manifest.py OUTDIR MANIFEST. Exit status 1 on a mismatch."""
import hashlib
import os
import sys


def flow_name(src, sport, dst, dport):
    def address(a):
        return ".".join("%03d" % int(octet) for octet in a.split("."))
    return "%s.%05d-%s.%05d" % (address(src), int(sport), address(dst), int(dport))


def main():
    outdir, manifest = sys.argv[1], sys.argv[2]
    bad = total = 0
    for line in open(manifest):
        src, sport, dst, dport, length, md5 = line.split()
        total += 1
        try:
            with open(os.path.join(outdir, flow_name(src, sport, dst, dport)), "rb") as f:
                data = f.read()
        except OSError:
            bad += 1
            continue
        if len(data) != int(length) or hashlib.md5(data).hexdigest() != md5:
            bad += 1
    print("manifest: %d of %d flows match" % (total - bad, total))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
