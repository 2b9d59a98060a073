#!/usr/bin/env python3
"""Writes what tshark sees of the HTTP/2 streams of a capture, as the lines
the end-to-end test compares brisand's objects with:

  <src port>><dst port> <stream id> header <name>: <value>
  <src port>><dst port> <stream id> promise <name>: <value>
  <src port>><dst port> <stream id> body <md5 of the DATA bytes> <length>

Header lines are in the order the frames carried them (HEADERS, then a
PUSH_PROMISE's under the stream it promises); a body is
http2.body.reassembled.data when tshark reassembled one, else the DATA
frames' own http2.data.data.

  h2_tshark_expect.py CAPTURE [tshark options such as -d tcp.port==8082,http2] > EXPECTED
Run once by hand; the output is committed, so the tests need no tshark.
"""
import hashlib
import json
import subprocess
import sys


def as_list(value):
    return value if isinstance(value, list) else [value]


def hex_bytes(text):
    return bytes.fromhex(text.replace(":", "")) if text else b""


def frames_of(layers):
    http2 = layers.get("http2")
    if http2 is None:
        return []
    frames = []
    for part in as_list(http2):
        frames += as_list(part.get("http2.stream", []))
    return frames


def header_fields(frame):
    fields = []
    for header in as_list(frame.get("http2.header", [])):
        fields.append((header.get("http2.header.name", ""), header.get("http2.header.value", "")))
    return fields


def main():
    capture = sys.argv[1]
    out = subprocess.run(["tshark", "-r", capture, "-T", "json", "--no-duplicate-keys"] + sys.argv[2:],
                         capture_output=True, check=True).stdout
    lines, bodies = [], {}
    for packet in json.loads(out):
        layers = packet["_source"]["layers"]
        tcp = layers.get("tcp", {})
        direction = "%s>%s" % (tcp.get("tcp.srcport"), tcp.get("tcp.dstport"))
        for frame in frames_of(layers):
            kind, stream = frame.get("http2.type"), frame.get("http2.streamid")
            if kind == "1":
                lines += ["%s %s header %s: %s" % (direction, stream, n, v) for n, v in header_fields(frame)]
            elif kind == "5":
                promised = frame.get("http2.push_promise.promised_stream_id")
                lines += ["%s %s promise %s: %s" % (direction, promised, n, v) for n, v in header_fields(frame)]
            elif kind == "0":
                key = (direction, stream)
                reassembled = frame.get("http2.body.fragments", {}).get("http2.body.reassembled.data")
                if reassembled is not None:
                    bodies[key] = hex_bytes(reassembled)
                elif "http2.data.data" in frame:
                    # tshark 4.0 leaves a padded frame's padding in http2.data.data.
                    data = hex_bytes(frame["http2.data.data"])
                    data = data[:len(data) - int(frame.get("http2.pad_length", "0"))]
                    bodies[key] = bodies.get(key, b"") + data
    for (direction, stream), body in bodies.items():
        if body:
            lines.append("%s %s body %s %d" % (direction, stream, hashlib.md5(body).hexdigest(), len(body)))
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
