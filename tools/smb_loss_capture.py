#!/usr/bin/python3
"""Makes smb3-loss.pcap from smb3-plain.pcap: the loopback's segments cut at
1448 bytes of payload (what a 1500-byte link carries), then 1% of the data
segments removed (seeded), as a lossy tap would. Writes beside it
smb3-loss.removed: per direction ("client" or "server"), the stream offsets
[begin, end) the removed segments held, counted from the first byte after
the SYN. scapy's reader keeps at most 65535 bytes of a frame, so each of
the loopback's 65549-byte frames also loses its last 14 bytes: more holes
than the list gives, which tshark sees as lost segments too.

Run with Debian's python3 (scapy):  tools/smb_loss_capture.py DIR
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_loss_captures import resegment  # noqa: E402

SEED = 20270105
LOSS = 0.01


def main():
    from scapy.all import TCP, rdpcap, wrpcap
    out = sys.argv[1]
    packets = resegment(rdpcap(os.path.join(out, "smb3-plain.pcap")))
    isn = {}
    for p in packets:
        if p.haslayer(TCP) and p[TCP].flags & 0x02:
            isn[p[TCP].sport] = p[TCP].seq + 1
    rng = random.Random(SEED)
    dropped = {i for i, p in enumerate(packets)
               if p.haslayer(TCP) and bytes(p[TCP].payload) and rng.random() < LOSS}
    with open(os.path.join(out, "smb3-loss.removed"), "w") as f:
        for i in sorted(dropped):
            t = packets[i][TCP]
            begin = (t.seq - isn[t.sport]) & 0xFFFFFFFF
            side = "server" if t.sport == 445 else "client"
            f.write("%s %d %d\n" % (side, begin, begin + len(bytes(t.payload))))
    wrpcap(os.path.join(out, "smb3-loss.pcap"), [p for i, p in enumerate(packets) if i not in dropped])


if __name__ == "__main__":
    main()
