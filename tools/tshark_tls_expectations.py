#!/usr/bin/env python3
"""Writes tshark's decryption of a TLS capture as the end-to-end tests
compare it: for each TCP stream N, streamN.node0 and streamN.node1 hold the
decrypted application data each peer sent (node 0 is the peer named on the
"Node 0:" line of -z follow,tls,raw,N), nodes.txt names node 0 of each
stream, and streams.tsv gives stream, client address and port, server
address and port. Made once with tshark; the tests never need it.

    tools/tshark_tls_expectations.py CAPTURE KEYLOG OUTDIR
"""
import os
import subprocess
import sys


def tshark(*args):
    return subprocess.run(["tshark"] + list(args), capture_output=True, check=True).stdout.decode()


def streams(capture):
    """(stream, client, client port, server, server port) from the SYNs."""
    out = tshark("-r", capture, "-Y", "tcp.flags.syn==1 && tcp.flags.ack==0", "-T", "fields",
                 "-e", "tcp.stream", "-e", "ip.src", "-e", "tcp.srcport", "-e", "ip.dst", "-e", "tcp.dstport")
    seen = {}
    for line in out.splitlines():
        fields = line.split("\t")
        seen.setdefault(int(fields[0]), fields)
    return [seen[n] for n in sorted(seen)]


def follow(capture, keylog, stream):
    """Node 0's name and both nodes' bytes."""
    out = tshark("-r", capture, "-o", "tls.keylog_file:" + keylog, "-q", "-z", "follow,tls,raw,%d" % stream)
    node0, data = "", [bytearray(), bytearray()]
    body = False
    for line in out.splitlines():
        if line.startswith("Node 0:"):
            node0 = line.split(":", 1)[1].strip()
            continue
        if line.startswith("Node 1:"):
            body = True
            continue
        if not body or line.startswith("===") or not line.strip():
            continue
        node = 1 if line.startswith("\t") else 0
        data[node] += bytes.fromhex(line.strip())
    return node0, data


def main():
    capture, keylog, outdir = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    nodes, table = [], []
    for fields in streams(capture):
        n = int(fields[0])
        node0, data = follow(capture, keylog, n)
        nodes.append("stream %d Node 0: %s\n" % (n, node0))
        table.append("\t".join(fields) + "\n")
        for i in (0, 1):
            with open(os.path.join(outdir, "stream%d.node%d" % (n, i)), "wb") as f:
                f.write(data[i])
    with open(os.path.join(outdir, "nodes.txt"), "w") as f:
        f.writelines(nodes)
    with open(os.path.join(outdir, "streams.tsv"), "w") as f:
        f.writelines(table)


if __name__ == "__main__":
    main()
