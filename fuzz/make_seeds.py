#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: the start of every shipped capture, the
re-encapsulated ones under tests/data/encap among them (whole records up to a
few kilobytes, so the fuzzer mutates real traffic), and small hand-made
captures at the edges of the file format; for the TLS target, the records
that open real connections and key logs."""
import glob
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
SEEDS = os.path.join(HERE, "seeds", "capture_fuzzer")
HTTP_SEEDS = os.path.join(HERE, "seeds", "http_fuzzer")
TLS_SEEDS = os.path.join(HERE, "seeds", "tls_hello_fuzzer")
LIMIT = 6000
# TLS connections are longer before their first protected records; the
# target decrypts them with the key log below.
TLS_LIMIT = 16000
TLS_KEYS = os.path.join(HERE, "tls-fuzz.keys")


def prefix(blob, limit):
    order = "<" if struct.unpack("<I", blob[:4])[0] in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    offset = 24
    while offset + 16 <= len(blob):
        caplen = struct.unpack(order + "I", blob[offset + 8:offset + 12])[0]
        if offset + 16 + caplen > limit:
            break
        offset += 16 + caplen
    return blob[:offset]


def pcapng_prefix(blob, limit):
    """Whole little-endian pcapng blocks up to limit bytes."""
    offset = 0
    while offset + 12 <= len(blob):
        length = struct.unpack("<I", blob[offset + 4:offset + 8])[0]
        if length < 12 or offset + length > limit:
            break
        offset += length
    return blob[:offset]


def format_seeds():
    """The other formats the libpcap reader takes: pcapng (one and two
    sections), and gzip and zstd (when the tool is there) around a capture."""
    import gzip
    import shutil
    import subprocess
    with open(os.path.join(DATA, "http4.pcapng"), "rb") as f:
        pcapng = pcapng_prefix(f.read(), LIMIT)
    with open(os.path.join(DATA, "http4.pcap"), "rb") as f:
        classic = prefix(f.read(), LIMIT)
    seeds = {
        "http4.pcapng.start": pcapng,
        "two-sections.pcapng": pcapng_prefix(pcapng, LIMIT // 2) * 2,
        "http4.pcap.gz": gzip.compress(classic, mtime=0),
        "http4.pcapng.gz": gzip.compress(pcapng, mtime=0),
    }
    if shutil.which("zstd"):
        seeds["http4.pcap.zst"] = subprocess.run(["zstd", "-q", "-c"], input=classic,
                                                 capture_output=True, check=True).stdout
    return seeds


def header(linktype, snaplen=65535, zone=0):
    return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, zone, 0, snaplen, linktype)


def record(payload, caplen=None, wire=None):
    caplen = len(payload) if caplen is None else caplen
    return struct.pack("<IIII", 1, 2, caplen, wire if wire is not None else len(payload)) + payload


def tcp_frame(sport, dport, seq, flags, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, flags, 65535, 0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0,
                     bytes([10, 0, 0, 2]), bytes([10, 0, 0, 1])) + tcp
    return b"\x00\x01\x02\x03\x04\x05\x00\x06\x07\x08\x09\x0a\x08\x00" + ip


def http_capture(response):
    frames = [tcp_frame(80, 1234, 999, 0x12, b"")]
    seq = 1000
    for start in range(0, len(response), 200):
        piece = response[start:start + 200]
        frames.append(tcp_frame(80, 1234, seq, 0x10, piece))
        seq += len(piece)
    frames.append(tcp_frame(80, 1234, seq, 0x11, b""))
    return header(1) + b"".join(record(frame) for frame in frames)


def http_responses():
    import gzip
    import io
    body = gzip.compress(b"hello, world\n" * 40, mtime=0)
    named = io.BytesIO()
    with gzip.GzipFile(filename="named.txt", mode="wb", fileobj=named, mtime=0) as out:
        out.write(b"a file with a name\n" * 20)
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 100]), body[i:i + 100])
                       for i in range(0, len(body), 100)) + b"0\r\n\r\n"
    return {
        "http-identity": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "http-gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + body,
        "http-chunked-gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n" + chunked,
        "http-gzip-named": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + named.getvalue(),
        "http-two-responses": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
                              b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    }


def carving_inputs():
    """Flow files for -AO, behind the target's mode byte: one per framing
    kind, and one coded body per decoder."""
    import ctypes
    import gzip
    import subprocess
    import zlib
    text = b"every coding the carver decodes\n" * 50
    lib = ctypes.CDLL("libbrotlienc.so.1")
    lib.BrotliEncoderCompress.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_size_t,
                                          ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                          ctypes.c_char_p]
    out = ctypes.create_string_buffer(len(text) + 1024)
    size = ctypes.c_size_t(len(out))
    lib.BrotliEncoderCompress(9, 22, 0, len(text), text, ctypes.byref(size), out)
    br = out.raw[:size.value]
    zstd = subprocess.run(["zstd", "-q", "-c"], input=text, capture_output=True, check=True).stdout
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw_deflate = raw.compress(text) + raw.flush()
    gz = gzip.compress(text, mtime=0)
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
    framings = {
        "carve-keep-alive": ok + ok + b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "carve-chunked-trailers": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  b"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: t\r\n\r\n" + ok,
        "carve-close-delimited": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end",
        "carve-interim-204-304": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"
                                 b"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n" + ok,
        "carve-conflicting-length": b"HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nxx",
        "carve-truncated": b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort",
        "carve-pipelined-requests": b"GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                                    b"POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
                                    b"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
        "carve-connect": b"CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01binary",
        "carve-coded-stack": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip, br\r\nContent-Length: %d\r\n\r\n"
                             % len(br) + br,
        "carve-coded-deflate": b"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n"
                               b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(raw_deflate)
                               + raw_deflate + b"\r\n0\r\n\r\n",
        "carve-coded-zstd": b"HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\n\r\n" + zstd,
    }
    seeds = {name: b"\x00" + flow for name, flow in framings.items()}
    # Mode 4: requests, then "\0\xff", then the responses they pair with.
    seeds["carve-paired-head"] = (b"\x04HEAD /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n\x00\xff" +
                                  b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + ok)
    seeds["carve-paired-connect"] = (b"\x04CONNECT h:443 HTTP/1.1\r\n\r\n\x00\xff"
                                     b"HTTP/1.1 200 Connection established\r\n\r\n\x16\x03")
    # Mode 8: the decoders alone; bits 4-5 and 6-7 choose gzip, deflate, br, zstd.
    for name, coding, body in (("gzip", 0, gz), ("deflate-zlib", 1, zlib.compress(text)),
                               ("deflate-raw", 1, raw_deflate), ("br", 2, br), ("zstd", 3, zstd)):
        seeds["decode-" + name] = bytes([8 | coding << 4 | coding << 6]) + body
    return seeds


def tls_capture_seeds():
    """The capture target's: the start of every TLS capture, and the union
    of their key logs, which that target loads."""
    keys = b""
    for path in sorted(glob.glob(os.path.join(DATA, "tls", "*.pcap"))):
        with open(path, "rb") as f:
            blob = f.read()
        with open(os.path.join(SEEDS, "tls-" + os.path.basename(path)[:-5] + ".start"), "wb") as f:
            f.write(prefix(blob, TLS_LIMIT))
    for path in sorted(glob.glob(os.path.join(DATA, "tls", "*.keys"))):
        with open(path, "rb") as f:
            keys += f.read()
    with open(TLS_KEYS, "wb") as f:
        f.write(keys)


def http_seeds():
    return {name: http_capture(response) for name, response in http_responses().items()}


def tls_seeds():
    """The TLS target: the plaintext records that open real connections
    (first byte 0), a few of them handed over in small pieces (bits 1-3),
    and key logs (first byte 1)."""
    hellos = os.path.join(DATA, "tls", "hellos")
    seeds = {}
    for side in ("tls12-s3-client", "tls12-s3-server", "tls13-s0-client", "tls13-s0-server",
                 "h2tls-s0-client", "variants-s0-client", "variants-s0-server", "variants-s8-client",
                 "variants-s10-client", "variants-s10-server", "variants-s11-server",
                 "variants-s14-client", "variants-s14-server", "variants-s16-client",
                 "variants-s17-server", "crafted-s0-client", "crafted-s1-client"):
        with open(os.path.join(hellos, side + ".records"), "rb") as f:
            records = f.read()
        seeds[side] = b"\x00" + records
    seeds["variants-s14-client-pieces-8"] = b"\x06" + seeds["variants-s14-client"][1:]
    seeds["variants-s0-server-pieces-2"] = b"\x02" + seeds["variants-s0-server"][1:]
    for name in ("h2tls", "openssl-variants"):
        with open(os.path.join(DATA, "tls", name + ".keys"), "rb") as f:
            seeds["keylog-" + name] = b"\x01" + f.read()
    seeds["keylog-faults"] = (b"\x01# comment\r\n\nCLIENT_RANDOM 00 11\nEXPORTER_SECRET aa bb\n"
                              b"SERVER_TRAFFIC_SECRET_0 " + b"ab" * 32 + b" " + b"cd" * 40 + b"\n")
    return seeds


def main():
    os.makedirs(SEEDS, exist_ok=True)
    captures = sorted(glob.glob(os.path.join(DATA, "*.pcap")))
    # One seed per encapsulation and fragment pattern the decapsulation chain follows.
    captures += sorted(glob.glob(os.path.join(DATA, "encap", "*.pcap")))
    for path in captures:
        with open(path, "rb") as f:
            blob = f.read()
        name = os.path.basename(path)[:-5]
        if os.path.basename(os.path.dirname(path)) == "encap":
            name = "encap-" + name
        with open(os.path.join(SEEDS, name + ".start"), "wb") as f:
            f.write(prefix(blob, LIMIT))
    tls_capture_seeds()
    crafted = {
        "header-only": header(1),
        "snaplen-0": header(1, snaplen=0) + record(b"\x00" * 60),
        "snaplen-max": header(1, snaplen=0xFFFFFFFF) + record(b"\x00" * 60),
        "caplen-0": header(1) + record(b"") + record(b"\x00" * 14),
        "caplen-huge": header(1) + record(b"\x00" * 16, caplen=0xFFFFFFF0),
        "raw-options": header(101, zone=0x7F) + record(bytes([0x4F]) + b"\x00" * 59),
    }
    crafted.update(http_seeds())
    crafted.update(format_seeds())
    for name, blob in crafted.items():
        with open(os.path.join(SEEDS, name), "wb") as f:
            f.write(blob)
    # The HTTP target takes a flow file; a first byte of 0 adds no status line.
    os.makedirs(HTTP_SEEDS, exist_ok=True)
    for name, response in http_responses().items():
        with open(os.path.join(HTTP_SEEDS, name), "wb") as f:
            f.write(b"\x00" + response)
    for name, blob in carving_inputs().items():
        with open(os.path.join(HTTP_SEEDS, name), "wb") as f:
            f.write(blob)
    os.makedirs(TLS_SEEDS, exist_ok=True)
    for name, blob in tls_seeds().items():
        with open(os.path.join(TLS_SEEDS, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
