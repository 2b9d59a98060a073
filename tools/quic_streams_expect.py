#!/usr/bin/env python3
"""What tshark says every QUIC stream of a capture held, decrypted with a
key log: one line per stream and direction that carried bytes,

    CLIENT_PORT STREAM_ID client|server LENGTH MD5

(the connection by its client's first port; "client" the bytes the client
sent), and one line per connection of what its Initial packets say,

    CLIENT_PORT hello SNI JA3 COMMUNITY_ID

tshark follows a stream as its frames came, so a capture with lost
packets gives less than a reassembler at offsets: expectations are made
from whole captures only.

    tools/quic_streams_expect.py CAPTURE KEYS > EXPECTED
"""
import hashlib
import re
import subprocess
import sys


def tshark(capture, keys, *args):
    command = ["tshark", "-r", capture, "-o", "tls.keylog_file:" + keys] + list(args)
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def streams_of(capture, keys):
    text = tshark(capture, keys, "-T", "fields", "-e", "quic.connection.number", "-e", "quic.stream.stream_id")
    pairs = set()
    for line in text.splitlines():
        connections, _, streams = line.partition("\t")
        if not connections or not streams:
            continue
        connection = connections.split(",")[0]
        for stream in streams.split(","):
            pairs.add((int(connection), int(stream)))
    return sorted(pairs)


def follow(capture, keys, connection, stream):
    """(client port, client bytes, server bytes) of one stream."""
    text = tshark(capture, keys, "-q", "-z", "follow,quic,raw,%d,%d" % (connection, stream))
    port = int(re.search(r"Node 0: .*:(\d+)", text).group(1))
    client, server = b"", b""
    body = text.split("Node 1:", 1)[1].split("\n", 1)[1]
    for line in body.splitlines():
        if line.startswith("===") or not line.strip():
            continue
        if line.startswith("\t"):
            server += bytes.fromhex(line.strip())
        else:
            client += bytes.fromhex(line.strip())
    return port, client, server


def hellos(capture, keys):
    text = tshark(capture, keys, "--enable-protocol", "communityid", "-Y", "tls.handshake.type == 1", "-T", "fields",
                  "-e", "udp.srcport", "-e", "tls.handshake.extensions_server_name", "-e", "tls.handshake.ja3",
                  "-e", "communityid")
    seen = {}
    for line in text.splitlines():
        port, sni, ja3, community_id = line.split("\t")
        seen.setdefault(int(port), (sni, ja3, community_id))
    return seen


def main(capture, keys):
    lines = []
    for connection, stream in streams_of(capture, keys):
        port, client, server = follow(capture, keys, connection, stream)
        for direction, data in (("client", client), ("server", server)):
            if data:
                lines.append("%d %d %s %d %s" % (port, stream, direction, len(data), hashlib.md5(data).hexdigest()))
    for port, (sni, ja3, community_id) in sorted(hellos(capture, keys).items()):
        lines.append("%d hello %s %s %s" % (port, sni, ja3, community_id))
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
