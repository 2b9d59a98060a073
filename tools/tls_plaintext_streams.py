#!/usr/bin/env python3
"""Writes tshark's decryption of each TCP stream of a TLS capture as two
files, OUT-streamN.client and OUT-streamN.server: the application data
each side sent, in order (tshark -z follow,tls,raw: tab-indented lines are
node 1's). The client is the side whose data begins with the HTTP/2
preface, or else node 1.
  tls_plaintext_streams.py CAPTURE KEYLOG OUT STREAMS..."""
import subprocess
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def follow(capture, keys, stream):
    text = subprocess.run(["tshark", "-r", capture, "-o", "tls.keylog_file:" + keys, "-q", "-z",
                           "follow,tls,raw,%d" % stream], capture_output=True, check=True, text=True).stdout
    nodes = [b"", b""]
    for line in text.split("\n"):
        if not line.strip() or line.startswith(("=", "Follow:", "Filter:", "Node ")):
            continue
        node = 1 if line.startswith("\t") else 0
        nodes[node] += bytes.fromhex(line.strip())
    return nodes


def main():
    capture, keys, out = sys.argv[1:4]
    for stream in map(int, sys.argv[4:]):
        node0, node1 = follow(capture, keys, stream)
        client, server = (node0, node1) if node0.startswith(PREFACE) else (node1, node0)
        for side, data in (("client", client), ("server", server)):
            with open("%s-stream%d.%s" % (out, stream, side), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
