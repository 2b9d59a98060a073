#!/usr/bin/python3
"""Re-encapsulates the small connections of tests/data/http4.pcap and
http6.pcap (real curl/nginx traffic) into the encapsulations and fragment
patterns the decapsulation chain follows, one capture each, into
tests/data/encap/. Needs scapy (run with /usr/bin/python3); the captures
it writes are committed, so the tests do not.

    /usr/bin/python3 tools/make_encapsulated.py [tests/data]
"""
import os
import random
import struct
import sys

from scapy.all import (Dot1AD, Dot1Q, Ether, GRE, IP, IPv6, IPv6ExtHdrDestOpt,
                       IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, PPP, PPPoE,
                       Raw, TCP, UDP, fragment, fragment6, rdpcap, wrpcap)
from scapy.layers.vxlan import VXLAN
from scapy.contrib.mpls import MPLS

DATA = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "data")
OUT = os.path.join(DATA, "encap")
# Connections small enough to keep the captures small (see http4.manifest).
HTTP4_PORTS = {47394, 47392, 47380, 47362, 47338, 47318}
HTTP6_PORTS = {43506}
OUTER4 = dict(src="192.0.2.1", dst="192.0.2.2")
OUTER6 = dict(src="2001:db8::1", dst="2001:db8::2")
MACS = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
random.seed(9)


def inner(packets, ip_layer, ports):
    """The IP datagrams of the chosen connections, with their times."""
    chosen = []
    for p in packets:
        if ip_layer in p and TCP in p and (p[TCP].sport in ports or p[TCP].dport in ports):
            chosen.append((p.time, p[ip_layer].copy()))
    return chosen


def write(name, frames, linktype=1):
    path = os.path.join(OUT, name + ".pcap")
    packets = []
    for t, frame in frames:
        p = frame if not isinstance(frame, bytes) else Raw(frame)
        p.time = t
        packets.append(p)
    wrpcap(path, packets, linktype=linktype)
    print(path, len(packets))


def ether(payload, etype=None):
    return Ether(type=etype, **MACS) / payload if etype else Ether(**MACS) / payload


def l2tp(ip):
    ppp = b"\xff\x03" + (b"\x00\x21" if ip.version == 4 else b"\x00\x57") + bytes(ip)
    header = struct.pack("!HHHH", 0x4002, 8 + len(ppp), 7, 9)  # L, version 2; length, tunnel, session
    return ether(IP(**OUTER4) / UDP(sport=1701, dport=1701) / Raw(header + ppp))


def ppp_protocol(ip):
    return 0x21 if ip.version == 4 else 0x57


def interleave_pairs(datagram_fragments):
    """A1 B1 A2 B2 ...: the pieces of consecutive datagrams mixed."""
    out = []
    i = 0
    while i < len(datagram_fragments):
        a = datagram_fragments[i]
        b = datagram_fragments[i + 1] if i + 1 < len(datagram_fragments) else []
        for k in range(max(len(a), len(b))):
            if k < len(a):
                out.append(a[k])
            if k < len(b):
                out.append(b[k])
        i += 2
    return out


def fragmented(datagrams, split, order):
    """Datagrams of more than 200 bytes split by split(ip); order is
    'in_order', 'reverse' or 'interleaved'. Small ones (the handshake) stay whole."""
    frames = []
    pending = []
    for t, ip in datagrams:
        if len(ip) <= 120:
            frames.extend(interleave_pairs(pending) if order == "interleaved" else
                          [f for group in pending for f in group])
            pending = []
            frames.append((t, ip))
            continue
        pieces = [(t, f) for f in split(ip)]
        if order == "reverse":
            pieces.reverse()
        pending.append(pieces)
    frames.extend(interleave_pairs(pending) if order == "interleaved" else
                  [f for group in pending for f in group])
    return frames


def split4(ip):
    return fragment(ip, fragsize=128)


def ip6_header(ip):
    """A fresh fixed header with ip's fields, so scapy fills in the lengths and next header."""
    return IPv6(src=ip.src, dst=ip.dst, tc=ip.tc, fl=ip.fl, hlim=ip.hlim)


def split6(ip):
    return fragment6(ip6_header(ip) / IPv6ExtHdrFragment(id=random.getrandbits(32)) /
                     ip.payload, 96)


def with_overlap(datagrams):
    """The first data datagram of 500 bytes or more: its pieces with a
    forged overlapping one before the last (the whole datagram must go),
    then the datagram again whole, as a retransmission would bring it."""
    frames = []
    done = False
    for t, ip in datagrams:
        if done or len(ip) < 500:
            frames.append((t, ip))
            continue
        pieces = fragment(ip, fragsize=128)
        forged = pieces[1].copy()
        forged.frag = pieces[1].frag + 4  # 32 bytes further: overlaps pieces 1 and 2
        forged[Raw].load = b"X" * len(forged[Raw].load)
        del forged.chksum
        frames.extend((t, p) for p in pieces[:-1])
        frames.append((t, forged))
        frames.append((t, pieces[-1]))
        frames.append((t, ip))
        done = True
    return frames


def main():
    os.makedirs(OUT, exist_ok=True)
    v4 = inner(rdpcap(os.path.join(DATA, "http4.pcap")), IP, HTTP4_PORTS)
    v6 = inner(rdpcap(os.path.join(DATA, "http6.pcap")), IPv6, HTTP6_PORTS)

    def each(datagrams, make):
        return [(t, make(ip)) for t, ip in datagrams]

    write("qinq", each(v4, lambda ip: ether(Dot1AD(vlan=100) / Dot1Q(vlan=5) / ip)))
    write("qinq-9100", each(v6, lambda ip: ether(Dot1Q(vlan=300, type=0x8100) / Dot1Q(vlan=6) / ip, 0x9100)))
    write("mpls", each(v4, lambda ip: ether(MPLS(label=16, s=0) / MPLS(label=17, s=1) / ip)))
    write("mpls-pw", each(v4, lambda ip: ether(MPLS(label=18, s=1) / Raw(b"\0\0\0\0") / ether(ip), 0x8847)))
    write("pppoe", each(v6, lambda ip: ether(PPPoE(sessionid=3) / PPP(proto=ppp_protocol(ip)) / ip)))
    write("ipip", each(v4, lambda ip: ether(IP(proto=4, **OUTER4) / ip)))
    write("6in4", each(v6, lambda ip: ether(IP(proto=41, **OUTER4) / ip)))
    write("4in6", each(v4, lambda ip: ether(IPv6(nh=4, **OUTER6) / ip)))
    write("6in6", each(v6, lambda ip: ether(IPv6(nh=41, **OUTER6) / ip)))
    write("gre", each(v4, lambda ip: ether(IP(**OUTER4) / GRE(chksum_present=1, key_present=1, key=5,
                                                              seqnum_present=1, seqence_number=1) / ip)))
    write("gre-ipv6", each(v6, lambda ip: ether(IP(**OUTER4) / GRE(proto=0x86DD) / ip)))
    write("gre-ether", each(v4, lambda ip: ether(IP(**OUTER4) / GRE(proto=0x6558, key_present=1, key=9) /
                                                 ether(Dot1Q(vlan=11) / ip))))
    write("l2tp", each(v4, l2tp))
    write("vxlan", each(v4, lambda ip: ether(IP(**OUTER4) / UDP(sport=49152, dport=4789) / VXLAN(vni=42) /
                                             ether(ip))))
    write("ipv6-extensions", each(v6, lambda ip: ether(
        ip6_header(ip) / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting(addresses=[]) /
        IPv6ExtHdrDestOpt() / IPv6ExtHdrFragment(offset=0, m=0, id=77) / ip.payload)))
    hdlc = lambda ip: b"\x0f\x00" + (b"\x08\x00" if ip.version == 4 else b"\x86\xdd") + bytes(ip)
    write("cisco-hdlc", each(v4, hdlc), linktype=104)
    write("ppp-hdlc", each(v6, hdlc), linktype=9)
    write("ppp-compressed", each(v4, lambda ip: bytes([ppp_protocol(ip)]) + bytes(ip)), linktype=9)
    write("ppp-no-address", each(v6, lambda ip: struct.pack("!H", ppp_protocol(ip)) + bytes(ip)), linktype=9)
    write("ppp-mpls", each(v4, lambda ip: b"\xff\x03\x02\x81" + bytes(MPLS(label=20, s=1) / ip)), linktype=9)

    for order in ("in_order", "reverse", "interleaved"):
        write("fragments4-" + order.replace("_", "-"),
              [(t, ether(f)) for t, f in fragmented(v4, split4, order)])
    write("fragments6-interleaved", [(t, ether(f)) for t, f in fragmented(v6, split6, "interleaved")])
    # The tunnel's outer datagram fragmented: reassembly, then GRE.
    gre_datagrams = [(t, IP(**OUTER4) / GRE() / ip) for t, ip in v4]
    for t, d in gre_datagrams:
        d.id = random.getrandbits(16)
    write("fragments4-gre", [(t, ether(f)) for t, f in fragmented(gre_datagrams, split4, "reverse")])
    write("fragments4-overlap", [(t, ether(f)) for t, f in with_overlap(v4)])


if __name__ == "__main__":
    main()
