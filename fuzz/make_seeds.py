#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: the start of every shipped capture, the
re-encapsulated ones under tests/data/encap among them (whole records up to a
few kilobytes, so the fuzzer mutates real traffic), and small hand-made
captures at the edges of the file format; for the TLS target, the records
that open real connections and key logs; for the decryption and HTTP/2
targets, both directions of the shipped captures' connections; for the
key-log target, the shipped key logs; for the merge target, the shard
reports of --shard runs of a shipped capture, made with the brisand of
build/ (or $BRISAND)."""
import base64
import glob
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
SEEDS = os.path.join(HERE, "seeds", "capture_fuzzer")
HTTP_SEEDS = os.path.join(HERE, "seeds", "http_fuzzer")
TLS_SEEDS = os.path.join(HERE, "seeds", "tls_hello_fuzzer")
TLS_DECRYPT_SEEDS = os.path.join(HERE, "seeds", "tls_decrypt_fuzzer")
H2_SEEDS = os.path.join(HERE, "seeds", "h2_fuzzer")
SMB_SEEDS = os.path.join(HERE, "seeds", "smb_fuzzer")
LZ77_SEEDS = os.path.join(HERE, "seeds", "lz77_fuzzer")
KEY_LOG_SEEDS = os.path.join(HERE, "seeds", "key_log_fuzzer")
MERGE_SEEDS = os.path.join(HERE, "seeds", "merge_fuzzer")
QUIC_SEEDS = os.path.join(HERE, "seeds", "quic_fuzzer")
MIME_SEEDS = os.path.join(HERE, "seeds", "mime_fuzzer")
FTP_SEEDS = os.path.join(HERE, "seeds", "ftp_fuzzer")
MAIL_SEEDS = os.path.join(HERE, "seeds", "mail_fuzzer")
# Between the pieces of one input of the targets that take several
# (fuzz/fuzz_parts.h).
PART_SEPARATOR = b"\xff\x00\xff\x00"
# Bytes kept of each direction of a connection: the handshake and the
# first protected records, or the first frames.
DIRECTION_LIMIT = 6000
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
    with open(os.path.join(DATA, "mixed-linktypes.pcapng"), "rb") as f:
        mixed = pcapng_prefix(f.read(), LIMIT)
    seeds = {
        "http4.pcapng.start": pcapng,
        "two-sections.pcapng": pcapng_prefix(pcapng, LIMIT // 2) * 2,
        "mixed-linktypes.pcapng": mixed,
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


def h2_inputs():
    """Both directions of HTTP/2 connections for the HTTP target's mode 4
    ("client \\0\\xff server"): every frame type, padding, CONTINUATION,
    1xx, trailers, a push, resets, an upgrade, and tshark's decryption of a
    real h2 connection."""
    import sys
    sys.path.insert(0, os.path.join(HERE, "..", "tools"))
    import gzip
    from gen_h2_connections import PREFACE, frame, literal
    settings = frame(4, 0, 0, b"\x00\x01\x00\x00\x20\x00\x00\x05\x00\x00\x40\x00")
    get = literal(b":method", b"GET") + literal(b":scheme", b"http") + literal(b":path", b"/a")
    indexed = b"\x40" + bytes([10]) + b":authority" + bytes([6]) + b"h2.fuz"  # into the dynamic table
    client = (PREFACE + settings + frame(1, 0x5, 1, indexed + get) +
              frame(1, 0x1, 3, get[:5]) + frame(9, 0, 3, get[5:9]) +
              frame(9, 0x4, 3, get[9:] + b"\xbe") + frame(3, 0, 3, b"\x00\x00\x00\x08") +
              frame(8, 0, 0, b"\x00\x00\x10\x00") + frame(7, 0, 0, b"\x00\x00\x00\x02\x00\x00\x00\x00"))
    body = gzip.compress(b"pushed and padded\n" * 30, mtime=0)
    server = (frame(4, 0, 0, b"") + frame(4, 1, 0, b"") +
              frame(1, 0x4, 1, literal(b":status", b"103")) +
              frame(5, 0x4, 1, b"\x00\x00\x00\x02" + get) +
              frame(1, 0x24, 1, b"\x00\x00\x00\x00\x10" + literal(b":status", b"200") +
                    literal(b"content-encoding", b"gzip")) +
              frame(0, 0x8, 1, b"\x05" + body[:40] + b"\x00" * 5) + frame(0, 0, 1, body[40:]) +
              frame(1, 0x5, 1, literal(b"x-trailer", b"t")) +
              frame(1, 0x4, 2, literal(b":status", b"200") + literal(b"content-length", b"9")) +
              frame(0, 0x1, 2, b"too short") + frame(0xbb, 0, 0, b"unknown") + frame(6, 0, 0, b"12345678") +
              frame(3, 0, 3, b"\x00\x00\x00\x07"))
    upgrade_client = (b"GET /u HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                      b"HTTP2-Settings: AAEAAAQAAAUAAEAA\r\n\r\n" + PREFACE + frame(4, 0, 0, b"") +
                      frame(1, 0x5, 3, get))
    upgrade_server = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + frame(4, 0, 0, b"") +
                      frame(1, 0x4, 1, literal(b":status", b"200")) + frame(0, 0x1, 1, b"upgraded"))
    # A segment lost inside a file system block: zeros where a HEADERS frame was.
    lost_at = server.index(frame(1, 0x4, 2, literal(b":status", b"200") + literal(b"content-length", b"9")))
    lost = server[:lost_at] + b"\x00" * 40 + server[lost_at + 40:]
    seeds = {"h2-frames": (client, server), "h2-upgrade": (upgrade_client, upgrade_server),
             "h2-zeros": (client, lost)}
    tls = os.path.join(DATA, "h2", "h2tls-stream0")
    with open(tls + ".client", "rb") as c, open(tls + ".server", "rb") as s:
        seeds["h2-decrypted"] = (c.read(), s.read())
    out = {}
    for name, (client_bytes, server_bytes) in seeds.items():
        assert b"\x00\xff" not in client_bytes, name  # the mode's separator
        out[name] = b"\x04" + client_bytes + b"\x00\xff" + server_bytes
    return out


def tls_capture_seeds():
    """The capture target's: the start of every TLS capture (h2 over TLS
    among them), and the union of their key logs, which that target loads."""
    keys = b""
    captures = glob.glob(os.path.join(DATA, "tls", "*.pcap")) + glob.glob(os.path.join(DATA, "h2", "h2tls-*.pcap"))
    for path in sorted(captures, key=os.path.basename):
        with open(path, "rb") as f:
            blob = f.read()
        with open(os.path.join(SEEDS, "tls-" + os.path.basename(path)[:-5] + ".start"), "wb") as f:
            f.write(prefix(blob, TLS_LIMIT))
    # Keys in Decryption Secrets Blocks, one of them damaged.
    for name in ("hrr.pcapng", "tls13-damaged-first.pcapng"):
        with open(os.path.join(DATA, "tls", "embedded", name), "rb") as f:
            blob = f.read()
        with open(os.path.join(SEEDS, "tls-embedded-" + name[:-len(".pcapng")] + ".start"), "wb") as f:
            f.write(prefix(blob, TLS_LIMIT))
    key_logs = glob.glob(os.path.join(DATA, "tls", "*.keys")) + glob.glob(os.path.join(DATA, "h2", "*.keys"))
    for path in sorted(key_logs, key=os.path.basename):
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


def tcp_streams(path):
    """Each TCP connection of a loopback capture as its two directions'
    bytes, in the order the capture opens them."""
    import sys
    sys.path.insert(0, os.path.join(HERE, "..", "tools"))
    from make_tls_hello_data import streams
    return [[data for _, data in sides] for sides in streams(path)]


def joined(*parts):
    for part in parts:
        assert PART_SEPARATOR not in part
    return PART_SEPARATOR.join(parts)


def client_first(directions):
    """(client, server) of a connection: the client's bytes open with a
    ClientHello, an HTTP/2 preface or a request line."""
    if len(directions) < 2:
        return None
    a, b = directions[:2]
    if b[:1] == b"\x16" and b[5:6] == b"\x01" or b.startswith((b"PRI ", b"GET ", b"POST ")):
        a, b = b, a
    return a, b


def whole_records(stream, limit):
    """The TLS records of a direction up to the first that ends past limit,
    that one included: a protected record is opened whole or not at all."""
    at = 0
    while at + 5 <= len(stream) and at < limit:
        at += 5 + struct.unpack(">H", stream[at + 3:at + 5])[0]
    return stream[:at]


def tls_decrypt_seeds():
    """The TLS decryption target: real connections of every kind the shipped
    captures hold (TLS 1.2 and 1.3, each AEAD, CBC with and without
    encrypt-then-MAC, KeyUpdate, 0-RTT, HelloRetryRequest, renegotiation,
    lost segments), each with the key-log lines of its client random;
    mode bytes decrypt either direction, some with a hole."""
    key_log_of = {"ccm-gap": "ccm", "reneg-head": "reneg", "reneg-tail": "reneg",
                  "tls12-cut": "tls12", "tls12-gap": "tls12"}
    seeds = {}
    for path in sorted(glob.glob(os.path.join(DATA, "tls", "*.pcap"))):
        name = os.path.basename(path)[:-5]
        keys_path = os.path.join(DATA, "tls", key_log_of.get(name, name) + ".keys")
        key_lines = []
        if os.path.exists(keys_path):
            with open(keys_path, "rb") as f:
                key_lines = f.read().splitlines(keepends=True)
        for index, directions in enumerate(tcp_streams(path)[:4]):
            pair = client_first(directions)
            if not pair:
                continue
            client, server = (whole_records(side, DIRECTION_LIMIT) for side in pair)
            random = client[11:43].hex().encode()
            keys = b"".join(line for line in key_lines if random and random in line.lower())
            for mode, label in ((0, "client"), (1, "server")):
                seeds["%s-s%d-%s" % (name, index, label)] = bytes([mode, 0, 0]) + joined(keys, client, server)
    # A hole in the middle of each direction's protected records.
    for name in ("tls13-s0", "tls12-s0", "ccm-s0", "mte-s0"):
        for mode, label in ((2, "client"), (3, "server")):
            plain = seeds["%s-%s" % (name, label)]
            seeds["%s-%s-hole" % (name, label)] = bytes([mode, 100, 20]) + plain[3:]
    return seeds


def h2_seeds():
    """The HTTP/2 target: the connections of the HTTP target's HTTP/2 seeds,
    the cleartext connections of the shipped captures (prior knowledge, an
    h2c upgrade, pushes with padding), and tshark's decryption of a TLS one
    (mode 1: ALPN chose h2); a few with holes."""
    seeds = {}
    for name, blob in h2_inputs().items():
        client, server = blob[1:].split(b"\x00\xff", 1)
        seeds[name] = b"\x00\x00\x00" + joined(client, server)
    for capture in ("h2c2", "h2-python", "h2-push-padded"):
        for index, directions in enumerate(tcp_streams(os.path.join(DATA, "h2", capture + ".pcap"))[:3]):
            pair = client_first(directions)
            if pair:
                client, server = (side[:DIRECTION_LIMIT] for side in pair)
                seeds["%s-s%d" % (capture, index)] = b"\x00\x00\x00" + joined(client, server)
    for stream in ("stream0", "stream1"):
        with open(os.path.join(DATA, "h2", "h2tls-%s.client" % stream), "rb") as c, \
                open(os.path.join(DATA, "h2", "h2tls-%s.server" % stream), "rb") as s:
            seeds["h2tls-" + stream] = b"\x01\x00\x00" + joined(c.read()[:DIRECTION_LIMIT], s.read()[:DIRECTION_LIMIT])
    for name, mode in (("h2c2-s0", 8), ("h2c2-s0", 16), ("h2-push-padded-s0", 16)):
        seeds["%s-hole-%d" % (name, mode)] = bytes([mode, 3, 4]) + seeds[name][3:]
    return seeds


def smb_seeds():
    """The SMB target: the start of each direction of the shipped smbclient
    captures (the client's first: it opened the connection), so reads,
    writes, a compounded CREATE, signing and transform headers are there;
    a few with holes."""
    seeds = {}
    limit = 16000
    for capture in ("smb3-plain", "smb3-signed", "smb3-encrypted", "smb2-dialect"):
        directions = tcp_streams(os.path.join(DATA, "smb", capture + ".pcap"))[0]
        client, server = (side[:limit] for side in directions[:2])
        seeds[capture] = b"\x00\x00\x00" + joined(client, server)
    for mode in (4, 8, 16):
        seeds["smb3-plain-hole-%d" % mode] = bytes([mode, 40, 30]) + seeds["smb3-plain"][3:]
    return seeds


def lz77_seeds():
    """The LZ77 target: each stream Samba's compressor made
    (tests/data/smb/lz77), with the room its input needs, and as the LZ77
    payload of an unchained transform."""
    seeds = {}
    for raw_path in sorted(glob.glob(os.path.join(DATA, "smb", "lz77", "*.raw"))):
        name = os.path.basename(raw_path)[:-4]
        with open(raw_path, "rb") as f:
            raw = f.read()
        with open(raw_path[:-4] + ".lz77", "rb") as f:
            compressed = f.read()
        units = min((len(raw) + 15) // 16, 0x7FFF)
        seeds[name] = bytes([units >> 8, units & 0xFF]) + compressed
        transform = b"\xfcSMB" + struct.pack("<IHHI", len(raw), 2, 0, 0) + compressed
        seeds[name + "-transform"] = b"\x80\x00" + transform
    return seeds


def key_log_seeds():
    """The key-log target: every shipped key log, lines with faults, and
    keys around the 64 KiB chunks a file is read in, a line longer than any
    key among them."""
    seeds = {}
    for path in sorted(glob.glob(os.path.join(DATA, "tls", "*.keys")) + glob.glob(os.path.join(DATA, "h2", "*.keys"))):
        with open(path, "rb") as f:
            seeds["keylog-" + os.path.basename(path)[:-5]] = f.read()
    seeds["keylog-faults"] = (b"# comment\r\n\n\t \nCLIENT_RANDOM 00 11\nEXPORTER_SECRET aa bb\n"
                              b"SERVER_TRAFFIC_SECRET_0 " + b"ab" * 32 + b" " + b"cd" * 40 + b"\n"
                              b"CLIENT_RANDOM\t" + b"AB" * 32 + b"\t" + b"ef" * 48 + b"\r\n"
                              b"CLIENT_RANDOM " + b"ab" * 32 + b" " + b"01" * 48 + b"\n"
                              b"CLIENT_RANDOM " + b"ab" * 32 + b" " + b"ef" * 48)
    line = b"CLIENT_TRAFFIC_SECRET_0 %s %s\n"
    lines = b"".join(line % (b"%064x" % i, b"%064x" % (i * 7)) for i in range(400))
    seeds["keylog-chunk-edges"] = lines + b"x" * 2000 + b"\n" + lines
    return seeds


def merge_seeds(brisand):
    """The merge target: the shard reports of real --shard runs of one
    capture, all shards of a run in one input, for 1, 2 and 3 shards, with
    and without HTTP carving."""
    import shutil
    import subprocess
    import tempfile
    seeds = {}
    work = tempfile.mkdtemp(prefix="brisand-merge-seeds-")
    try:
        for capture in ("http4-small.pcap", os.path.join("tls", "hrr.pcap")):
            for n in (1, 2, 3):
                for options in ([], ["-AH"]):
                    out = os.path.join(work, "out")
                    reports = []
                    for k in range(n):
                        subprocess.run([brisand, "--shard", "%d/%d" % (k, n), "-o", out] + options +
                                       ["-r", os.path.join(DATA, capture)], check=True, capture_output=True)
                        with open(os.path.join(out, "report.%d-of-%d.xml" % (k, n)), "rb") as f:
                            reports.append(f.read())
                    shutil.rmtree(out)
                    name = "%s-%d%s" % (os.path.basename(capture)[:-5], n, "-AH" if options else "")
                    seeds[name] = joined(*reports)
    finally:
        shutil.rmtree(work)
    # A DOCTYPE that declares an entity the records use, and one that names
    # an external one: the merge once copied the references as they stood.
    report = seeds["http4-small-1"]
    root = report.index(b"<evxml")
    name = report.index(b"<filename>") + len(b"<filename>")
    for label, doctype in (("internal", b'<!DOCTYPE evxml [<!ENTITY e "x">]>\n'),
                           ("external", b'<!DOCTYPE evxml [<!ENTITY e SYSTEM "/etc/hostname">]>\n')):
        seeds["doctype-entity-" + label] = report[:root] + doctype + report[root:name] + b"&e;" + report[name:]
    return seeds


def udp_payloads(path, limit):
    """The UDP payloads of a classic pcap of Ethernet or raw frames, with
    who sent each (bit 0: not the first datagram's sender), at most limit."""
    with open(path, "rb") as f:
        blob = f.read()
    linktype = struct.unpack("<I", blob[20:24])[0]
    offset, first_source, out = 24, None, []
    while offset + 16 <= len(blob) and len(out) < limit:
        caplen = struct.unpack("<I", blob[offset + 8:offset + 12])[0]
        frame = blob[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen
        ip = frame[14:] if linktype == 1 else frame
        if not ip:
            continue
        header = 40 if ip[0] >> 4 == 6 else (ip[0] & 15) * 4
        source = ip[8:24] + ip[header:header + 2] if ip[0] >> 4 == 6 else ip[12:16] + ip[header:header + 2]
        first_source = first_source or source
        out.append((0 if source == first_source else 1, ip[header + 8:]))
    return out


def quic_seeds():
    """Datagrams of the QUIC captures (the first byte 0), and the plaintext
    frames of Initials for the target to protect (first byte 1): a
    ClientHello in two CRYPTO frames out of order, a ServerHello, frames of
    every kind the walk steps over."""
    seeds = {}
    for name, limit in (("page.pcap", 12), ("moves.pcap", 12), ("v2-initials.pcap", 8)):
        datagrams = udp_payloads(os.path.join(DATA, "quic", name), limit)
        seeds["datagrams-" + name[:-5]] = b"\x00" + PART_SEPARATOR.join(bytes([who]) + d for who, d in datagrams)
    def extension(kind, body):
        return struct.pack("!HH", kind, len(body)) + body
    name = b"localhost"
    extensions = (extension(0, struct.pack("!HBH", len(name) + 3, 0, len(name)) + name)
                  + extension(16, b"\x00\x03\x02h3") + extension(43, b"\x02\x03\x04")
                  + extension(13, b"\x00\x02\x04\x03"))
    body = b"\x03\x03" + bytes(32) + b"\x00" + b"\x00\x04\x13\x01\x13\x02" + b"\x01\x00"
    body += struct.pack("!H", len(extensions)) + extensions
    client_hello = b"\x01" + struct.pack("!I", len(body))[1:] + body
    def crypto(offset, data):
        return bytes([0x06, 0x40 | (offset >> 8), offset & 0xFF, 0x40 | (len(data) >> 8), len(data) & 0xFF]) + data
    half = len(client_hello) // 2
    server_hello = bytes([2, 0, 0, 40, 3, 3]) + bytes(32) + bytes([0, 0x13, 0x01, 0, 0, 0])
    others = bytes([0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1c, 0x0a, 0x00, 0x00, 0x07, 0x02, 0xaa, 0xbb])
    seeds["initials"] = b"\x01" + PART_SEPARATOR.join([
        b"\x00" + crypto(half, client_hello[half:]), b"\x00" + crypto(0, client_hello[:half]),
        b"\x01" + crypto(0, server_hello) + others, b"\x02\x01"])
    return seeds
def mail_seeds():
    """SMTP client directions as the target takes them (a byte of holes,
    their places, the flow): DATA with dot-stuffing, AUTH and an encoded
    Subject; BDAT chunks; the same with a hole where a BDAT line stood;
    STARTTLS; and a POP3 and an IMAP session, which the target walks from
    the same bytes."""
    greeting = b"EHLO c.test\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n"
    data = (greeting + b"DATA\r\nFrom: =?utf-8?Q?A=C3=A9?= <a@x>\r\nSubject: =?UTF-8?B?w6l0w6k=?=\r\n"
            b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n..dot\r\n--b--\r\n.\r\nQUIT\r\n")
    bdat = greeting + b"BDAT 12\r\nSubject: x\r\nBDAT 6 LAST\r\n\r\nbodyQUIT\r\n"
    return {
        "data": b"\x00" + data,
        "bdat": b"\x00" + bdat,
        # One hole of 13 bytes at the second BDAT line (offset 99).
        "bdat-hole": b"\x01" + bytes([(99 << 6) >> 8, (99 << 6) & 0xff | 12]) + bdat,
        "starttls": b"\x00EHLO c\r\nSTARTTLS\r\n\x16\x03\x01\x00\x05hello",
        # A POP3 session: the client's commands, a NUL, the server's answers.
        "pop3": b"\x00USER g\r\nPASS p\r\nLIST\r\nRETR 1\r\nQUIT\r\n\x00+OK\r\n+OK\r\n+OK\r\n"
                b"+OK\r\n1 9\r\n.\r\n+OK\r\nSubject: s\r\n\r\n..x\r\n.\r\n+OK\r\n",
        "imap": b"\x00a LOGIN \"g\" p\r\nb FETCH 1 BODY[]\r\n\x00* OK\r\na OK\r\n"
                b"* 1 FETCH (BODY[HEADER] {4}\r\nA: b)\r\n* 1 FETCH (BODY[] {12+}\r\nSubject: s\r\n)\r\nb OK\r\n",
    }


def mime_seeds():
    """Multipart bodies as the target takes them (the boundary's length, the
    boundary, the body): a form of a file and a field as curl sends it, a
    mixed body of base64 and quoted-printable parts with a nested
    multipart, a byteranges answer, and one cut inside a part."""
    def seed(boundary, body):
        return bytes([len(boundary)]) + boundary + body
    form = (b"--X-b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a\\\\b.png\"\r\n"
            b"Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n--X-b\r\n"
            b"Content-Disposition: form-data; name=\"note\"\r\n\r\nseen\r\n--X-b--\r\n")
    mixed = (b"preamble\r\n--m\r\nContent-Type: application/octet-stream\r\n"
             b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename*=UTF-8''%e2%82%ac.bin\r\n"
             b"\r\nTVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAA\r\nAAAA\r\n--m\r\n"
             b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
             b"caf=C3=A9 =3D na=C3=AFve, a long line that=\r\n wraps softly  \r\n--m\r\n"
             b"Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n\r\nplain\r\n"
             b"--inner\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--inner--\r\n--m--\r\n")
    ranges = (b"\r\n--00000000000000000001\r\nContent-Type: image/png\r\nContent-Range: bytes 0-3/1024\r\n\r\n"
              b"MZ\x90\x00\r\n--00000000000000000001\r\nContent-Range: bytes 512-515/1024\r\n\r\nPE\x00\x00"
              b"\r\n--00000000000000000001--\r\n")
    return {"form-data": seed(b"X-b", form), "mixed-nested": seed(b"m", mixed),
            "byteranges": seed(b"00000000000000000001", ranges), "mixed-cut": seed(b"m", mixed[:120])}
def ftp_seeds():
    """The FTP target: the control connections of the shipped FTP capture
    (passive and active, binary and ASCII, REST, a listing, two transfers
    on one connection), each with a few lines of CR LF text as the data of
    its transfers; one with a hole in the data, one in the replies."""
    seeds = {}
    data = b"".join(b"line %d of the data\r\n" % n for n in range(40)) + b"a lone CR\r and the end"
    for index, directions in enumerate(tcp_streams(os.path.join(DATA, "ftp", "ftp-transfers.pcap"))):
        if len(directions) < 2 or not (directions[0] + directions[1]).startswith((b"220", b"USER")):
            continue
        server, client = directions[:2]
        if not server.startswith(b"220"):
            client, server = server, client
        seeds["session-s%d" % index] = b"\x00\x00\x00" + joined(client, server, data)
    first = sorted(seeds)[0]
    seeds["hole-in-data"] = b"\x02\x02\x03" + seeds[first][3:]
    seeds["hole-in-replies"] = b"\x05\x01\x01" + seeds[first][3:]
    seeds["reversed-credentials"] = b"\x09\x00\x00" + seeds[first][3:]
    return seeds


def write_seeds(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, blob in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(blob)


def main():
    brisand = os.environ.get("BRISAND", os.path.join(HERE, "..", "build", "brisand"))
    if not os.access(brisand, os.X_OK):
        raise SystemExit("%s: no brisand to make the merge's seeds with (make build, or BRISAND=...)" % brisand)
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
        # Found by fuzzing: a zstd frame header asking for a window of 2 GiB,
        # the run's default bound, in one allocation.
        "zstd-window-2gib": base64.b64decode("KLUv/QSomhgA9ib45S3HcBiKFBy4LABFs/HyasoyLboJ9VX+fwAAFBbP33E="),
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
    for name, blob in h2_inputs().items():
        with open(os.path.join(HTTP_SEEDS, name), "wb") as f:
            f.write(blob)
    os.makedirs(TLS_SEEDS, exist_ok=True)
    for name, blob in tls_seeds().items():
        with open(os.path.join(TLS_SEEDS, name), "wb") as f:
            f.write(blob)
    write_seeds(TLS_DECRYPT_SEEDS, tls_decrypt_seeds())
    write_seeds(H2_SEEDS, h2_seeds())
    write_seeds(SMB_SEEDS, smb_seeds())
    write_seeds(LZ77_SEEDS, lz77_seeds())
    write_seeds(KEY_LOG_SEEDS, key_log_seeds())
    write_seeds(MERGE_SEEDS, merge_seeds(brisand))
    write_seeds(QUIC_SEEDS, quic_seeds())
    write_seeds(MIME_SEEDS, mime_seeds())
    write_seeds(FTP_SEEDS, ftp_seeds())
    write_seeds(MAIL_SEEDS, mail_seeds())


if __name__ == "__main__":
    main()
