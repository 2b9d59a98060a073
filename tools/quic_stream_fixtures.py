#!/usr/bin/python3
"""Writes the decrypted bytes of every QUIC stream of a capture, as tshark
decodes them, into one file per connection, stream and sender.

Usage: quic_stream_fixtures.py CAPTURE KEYLOG OUTDIR

Each STREAM frame is placed at its own offset, so retransmitted and
reordered frames give the stream as the receiver saw it. Files are named
c<connection>-s<stream id>-<client|server>; the client is the endpoint that
sent the connection's first packet. streams.list gives, per file, the name,
the byte count and whether the sender's FIN was seen. Needs tshark 4 or
later; run once to make test fixtures, never at test time.
"""
import json
import os
import subprocess
import sys


def frames_of(layer):
    frames = layer.get("quic.frame", [])
    return frames if isinstance(frames, list) else [frames]


def endpoint(layers, source):
    ip = layers.get("ipv6") or layers.get("ip") or {}
    key = "ipv6.src" if "ipv6" in layers else "ip.src"
    if not source:
        key = key.replace("src", "dst")
    port = layers["udp"]["udp.srcport" if source else "udp.dstport"]
    return (ip.get(key), port)


def main():
    capture, keylog, outdir = sys.argv[1:4]
    dump = subprocess.run(
        ["tshark", "-r", capture, "-o", "tls.keylog_file:" + keylog, "-T", "json", "--no-duplicate-keys",
         "-J", "ip ipv6 udp quic"],
        check=True, capture_output=True).stdout
    clients = {}
    streams = {}  # (conn, stream, side) -> {offset: bytes}
    fins = set()
    for packet in json.loads(dump):
        layers = packet["_source"]["layers"]
        quics = layers.get("quic", [])
        conn = None
        # Only the first of the packets coalesced in one datagram names the connection.
        for quic in quics if isinstance(quics, list) else [quics]:
            conn = quic.get("QUIC Connection information", {}).get("quic.connection.number", conn)
            if conn is None:
                continue
            source = endpoint(layers, True)
            clients.setdefault(conn, source)
            side = "client" if clients[conn] == source else "server"
            for frame in frames_of(quic):
                if "quic.stream.stream_id" not in frame:
                    continue
                key = (int(conn), int(frame["quic.stream.stream_id"]), side)
                data = bytes.fromhex(frame.get("quic.stream_data", "").replace(":", ""))
                offset = int(frame.get("quic.stream.offset", "0"))
                streams.setdefault(key, {})[offset] = data
                if frame.get("quic.frame_type_tree", {}).get("quic.stream.fin") == "1":
                    fins.add(key)
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for key in sorted(streams):
        pieces = streams[key]
        size = max(offset + len(data) for offset, data in pieces.items())
        whole = bytearray(size)
        for offset, data in pieces.items():
            whole[offset:offset + len(data)] = data
        name = "c%d-s%d-%s" % key
        with open(os.path.join(outdir, name), "wb") as out:
            out.write(whole)
        lines.append("%s %d %s\n" % (name, size, "fin" if key in fins else "open"))
    with open(os.path.join(outdir, "streams.list"), "w") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main()
