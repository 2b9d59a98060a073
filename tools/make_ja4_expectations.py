#!/usr/bin/env python3
"""Writes the JA4 of every TLS connection's first ClientHello in the given
captures, computed from tshark's dissection of the hello (its cipher suites,
extension types, signature algorithms, ALPN and supported versions), so that
the tests compare brisand's JA4 with fields another parser read.

    tools/make_ja4_expectations.py OUT.tsv CAPTURE...

Each line: capture file name, client port, server port, JA4 (tab-separated).
Needs tshark (4.0 has no JA4 field of its own)."""
import hashlib
import os
import subprocess
import sys

FIELDS = ["tcp.stream", "tcp.srcport", "tcp.dstport", "tls.handshake.version", "tls.handshake.ciphersuite",
          "tls.handshake.extension.type", "tls.handshake.sig_hash_alg", "tls.handshake.extensions_alpn_str",
          "tls.handshake.extensions.supported_version", "tls.handshake.extensions_server_name"]
VERSIONS = {0x0304: "13", 0x0303: "12", 0x0302: "11", 0x0301: "10", 0x0300: "s3", 0x0002: "s2",
            0xfeff: "d1", 0xfefd: "d2", 0xfefc: "d3"}


def grease(value):
    return (value & 0x0f0f) == 0x0a0a and (value >> 8) == (value & 0xff)


def numbers(text):
    return [int(v, 0) for v in text.split(",") if v] if text else []


def digest12(text):
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def alpn_code(first):
    if not first:
        return "00"
    a, b = first[0], first[-1]
    if a.isascii() and a.isalnum() and b.isascii() and b.isalnum():
        return a + b
    raw = first.encode("latin-1")
    return raw[:1].hex()[0] + raw[-1:].hex()[1]


def ja4(version, ciphers, extensions, signatures, alpn, supported):
    ciphers = [c for c in ciphers if not grease(c)]
    extensions = [e for e in extensions if not grease(e)]
    offered = [v for v in supported if not grease(v)]
    a = "t" + VERSIONS.get(max(offered) if offered else version, "00")
    a += "d" if 0 in extensions else "i"
    a += "%02d%02d" % (min(len(ciphers), 99), min(len(extensions), 99)) + alpn_code(alpn)
    b = digest12(",".join("%04x" % c for c in sorted(ciphers))) if ciphers else "0" * 12
    hashed = sorted(e for e in extensions if e not in (0x0000, 0x0010))
    text = ",".join("%04x" % e for e in hashed)
    signatures = [s for s in signatures if not grease(s)]
    if signatures:
        text += "_" + ",".join("%04x" % s for s in signatures)
    c = digest12(text) if hashed else "0" * 12
    return "_".join((a, b, c))


def first_hellos(capture):
    command = ["tshark", "-r", capture, "-Y", "tls.handshake.type == 1", "-T", "fields",
               "-E", "separator=|", "-E", "aggregator=,"]
    for field in FIELDS:
        command += ["-e", field]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    seen = set()
    for line in out.splitlines():
        stream, sport, dport, version, ciphers, extensions, signatures, alpn, supported, _ = line.split("|")
        if stream in seen:
            continue  # brisand fingerprints a connection's first hello
        seen.add(stream)
        yield sport, dport, ja4(int(version.split(",")[0], 0), numbers(ciphers), numbers(extensions),
                                numbers(signatures), alpn.split(",")[0], numbers(supported))


def main():
    out, captures = sys.argv[1], sys.argv[2:]
    with open(out, "w") as f:
        for capture in captures:
            for sport, dport, fingerprint in first_hellos(capture):
                f.write("\t".join((os.path.basename(capture), sport, dport, fingerprint)) + "\n")


if __name__ == "__main__":
    main()
