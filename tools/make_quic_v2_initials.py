#!/usr/bin/env python3
"""A QUIC v2 capture made from a v1 one, since no Debian tool speaks v2
(RFC 9369): each Initial packet of the first connection is opened with
v1's Initial keys and protected again with v2's salt and labels, its
version and type bits those of v2 (the hellos inside are unchanged, so
their SNI, JA3 and JA4 are the v1 capture's). Datagrams keep their
Initial packets only; the Handshake and 1-RTT packets after them are
left out, as no key log can open what was protected under v1 keys.

    /usr/bin/python3 tools/make_quic_v2_initials.py [--server-only] V1.pcap OUT.pcap

With --server-only the client's Initials stay v1 and the server's become
v2: a server that answers in v2 (compatible version negotiation, RFC 9368).
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from scapy.all import IP, IPv6, UDP, rdpcap, wrpcap

V1, V2 = 0x00000001, 0x6B3343CF
SALTS = {V1: bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"),
         V2: bytes.fromhex("0dede3def700a6db819381be6e269dcbf9bd2ed9")}
LABELS = {V1: "quic", V2: "quicv2"}


def expand_label(secret, label, length):
    full = b"tls13 " + label.encode()
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def keys(version, dcid, client):
    initial = hmac.new(SALTS[version], dcid, hashlib.sha256).digest()
    secret = expand_label(initial, "client in" if client else "server in", 32)
    prefix = LABELS[version]
    return (expand_label(secret, prefix + " key", 16), expand_label(secret, prefix + " iv", 12),
            expand_label(secret, prefix + " hp", 16))


def mask(hp, sample):
    encryptor = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return encryptor.update(sample) + encryptor.finalize()


def varint(data, at):
    length = 1 << (data[at] >> 6)
    value = data[at] & 0x3F
    for b in data[at + 1:at + length]:
        value = value << 8 | b
    return value, at + length


def initial_length(packet):
    """The bytes of the long header packet at the front of packet."""
    at = 6 + packet[5]
    at += 1 + packet[at]
    token_length, at = varint(packet, at)
    length, at = varint(packet, at + token_length)
    return at + length


def reprotect(packet, original_dcid, client):
    """The Initial at the front of packet under v2, and its length in packet."""
    at = 5
    dcid = packet[at + 1:at + 1 + packet[at]]
    at += 1 + packet[at]
    at += 1 + packet[at]
    token_length, at = varint(packet, at)
    at += token_length
    length, at = varint(packet, at)
    pn_offset, end = at, at + length
    key, iv, hp = keys(V1, original_dcid, client)
    m = mask(hp, packet[pn_offset + 4:pn_offset + 20])
    first = packet[0] ^ (m[0] & 0x0F)
    pn_length = (first & 3) + 1
    pn_bytes = bytes(b ^ m[1 + i] for i, b in enumerate(packet[pn_offset:pn_offset + pn_length]))
    pn = int.from_bytes(pn_bytes, "big")
    header = bytearray(packet[:pn_offset]) + pn_bytes
    header[0] = first
    nonce = (int.from_bytes(iv, "big") ^ pn).to_bytes(12, "big")
    plaintext = AESGCM(key).decrypt(nonce, bytes(packet[pn_offset + pn_length:end]), bytes(header))
    # v2: Initial is type 0b01 (RFC 9369 section 3.2), the version field 0x6b3343cf.
    header[0] = (first & 0xCF) | 0x10
    header[1:5] = struct.pack("!I", V2)
    key, iv, hp = keys(V2, original_dcid, client)
    nonce = (int.from_bytes(iv, "big") ^ pn).to_bytes(12, "big")
    body = AESGCM(key).encrypt(nonce, plaintext, bytes(header))
    protected = bytearray(header) + body
    m = mask(hp, bytes(protected[pn_offset + 4:pn_offset + 20]))
    protected[0] ^= m[0] & 0x0F
    for i in range(pn_length):
        protected[pn_offset + i] ^= m[1 + i]
    return bytes(protected), end


def main(source, target, server_only=False):
    frames = rdpcap(source)
    client_port, original_dcid, out = None, None, []
    for frame in frames:
        udp = frame[UDP]
        payload = bytes(udp.payload)
        if client_port is None:
            client_port, original_dcid = udp.sport, payload[6:6 + payload[5]]
        if client_port not in (udp.sport, udp.dport):
            continue
        client = udp.sport == client_port
        # A v1 Initial: long header, type bits 00.
        if payload[0] & 0xB0 != 0x80 or struct.unpack("!I", payload[1:5])[0] != V1:
            continue
        if client and server_only:
            packet, used = payload[:initial_length(payload)], initial_length(payload)
        else:
            packet, used = reprotect(payload, original_dcid, client)
        rest = payload[used:]
        # The datagram's padding to 1200 bytes stays padding.
        if rest and not any(rest):
            packet += rest
        udp.remove_payload()
        ip = frame[IPv6] if IPv6 in frame else frame[IP]
        if IPv6 in frame:
            ip.plen = None
        else:
            ip.len, ip.chksum = None, None
        udp.len, udp.chksum = None, None
        frame[UDP].add_payload(packet)
        out.append(frame.__class__(bytes(frame)))
        out[-1].time = frame.time
    wrpcap(target, out)


if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if a != "--server-only"]
    main(arguments[0], arguments[1], "--server-only" in sys.argv)
