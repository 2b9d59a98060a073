"""Real connections (curl against nginx, from http4.pcap and http6.pcap)
re-encapsulated by tools/make_encapsulated.py into every encapsulation and
fragment pattern the decapsulation chain follows: each direction's file
holds the same bytes as in the plain capture's manifest, and the report's
drops element names exactly what was not stored."""
import os
import re
import xml.etree.ElementTree as ET

import e2e_util as e

HTTP4_PORTS = {"47394", "47392", "47380", "47362", "47338", "47318"}
HTTP6_PORTS = {"43506"}

CAPTURES = [
    # capture under encap/, the plain capture's family, VLAN in the names, drops expected
    ("qinq", 4, 5, {}),
    ("qinq-9100", 6, 6, {}),
    ("mpls", 4, None, {}),
    ("mpls-pw", 4, None, {}),
    ("pppoe", 6, None, {}),
    ("ipip", 4, None, {}),
    ("6in4", 6, None, {}),
    ("4in6", 4, None, {}),
    ("6in6", 6, None, {}),
    ("gre", 4, None, {}),
    ("gre-ipv6", 6, None, {}),
    ("gre-ether", 4, 11, {}),
    ("l2tp", 4, None, {}),
    ("vxlan", 4, None, {}),
    ("ipv6-extensions", 6, None, {}),
    ("cisco-hdlc", 4, None, {}),
    ("ppp-hdlc", 6, None, {}),
    ("ppp-compressed", 4, None, {}),
    ("ppp-no-address", 6, None, {}),
    ("ppp-mpls", 4, None, {}),
    ("fragments4-in-order", 4, None, {}),
    ("fragments4-reverse", 4, None, {}),
    ("fragments4-interleaved", 4, None, {}),
    ("fragments6-interleaved", 6, None, {}),
    ("fragments4-gre", 4, None, {}),
    # A forged overlapping piece drops its whole datagram; the last piece
    # then waits alone until the end; a retransmission brings the bytes.
    ("fragments4-overlap", 4, None, {"fragment_overlap": 1, "fragment_incomplete_at_end": 1}),
]


def report_drops(path):
    root = ET.parse(path).getroot()
    drops = root.find("drops")
    if drops is None:
        return None
    return {d.get("reason"): int(d.get("count")) for d in drops.findall("drop")}


class Encapsulations(e.TempDirTestCase):
    def test_every_encapsulation_gives_the_plain_bytes(self):
        plain = {
            4: [m for m in e.read_manifest(e.data("http4.manifest"))
                if m[1] in HTTP4_PORTS or m[3] in HTTP4_PORTS],
            6: [m for m in e.read_manifest(e.data("http6.manifest"))
                if m[1] in HTTP6_PORTS or m[3] in HTTP6_PORTS],
        }
        for capture, family, vlan, drops in CAPTURES:
            with self.subTest(capture=capture):
                outdir = self.path(capture)
                status, out, err = e.run(["-o", outdir, "-r", e.data("encap/%s.pcap" % capture)])
                self.assertEqual((status, out, err), (0, b"", ""))
                entries = plain[family]
                for src, sport, dst, dport, length, md5 in entries:
                    name = e.default_flow_name(src, sport, dst, dport, vlan=vlan)
                    path = os.path.join(outdir, name)
                    self.assertTrue(os.path.exists(path), "missing %s" % name)
                    self.assertEqual((os.path.getsize(path), e.md5_file(path)), (length, md5), name)
                self.assertEqual(len(os.listdir(outdir)), len(entries) + 1)
                self.assertEqual(report_drops(os.path.join(outdir, "report.xml")), drops)

    def test_a_small_fragment_cap_still_reassembles_a_few_datagrams(self):
        outdir = self.path("capped")
        status, out, err = e.run(["-d", "10", "-M", "1", "-o", outdir,
                                  "-r", e.data("encap/fragments4-interleaved.pcap")])
        self.assertEqual(status, 0)
        self.assertIn("fragment memory cap set to 1 MiB", err)
        self.assertEqual(report_drops(os.path.join(outdir, "report.xml")), {})

    def test_drops_are_listed_at_level_2(self):
        status, out, err = e.run(["-d", "2", "-o", self.path("overlap"),
                                  "-r", e.data("encap/fragments4-overlap.pcap")])
        self.assertEqual(status, 0)
        lines = [re.sub(e.PREFIX_RE, "", l) for l in err.splitlines()]
        lines = [l for l in lines if l.startswith("Dropped ")]
        self.assertEqual(lines, ["Dropped fragment_overlap: 1",
                                 "Dropped fragment_incomplete_at_end: 1"])


if __name__ == "__main__":
    e.main()
