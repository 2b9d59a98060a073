"""JA4 of every TLS client, without keys: brisand's fingerprint of each
connection's first ClientHello against one computed from tshark's
dissection of the same hello (tests/data/tls/expected/ja4.tsv, made by
tools/make_ja4_expectations.py), on both directions' records."""
import collections
import os
import xml.etree.ElementTree as ET

import e2e_util as e

TLS = e.data("tls")


def expected_fingerprints():
    by_capture = collections.defaultdict(dict)
    with open(os.path.join(TLS, "expected", "ja4.tsv")) as f:
        for line in f:
            capture, client_port, server_port, ja4 = line.rstrip("\n").split("\t")
            by_capture[capture][(client_port, server_port)] = ja4
    return by_capture


def fingerprints_in(report):
    """{(source port, destination port): [JA4 of each record of the flow]}."""
    found = collections.defaultdict(list)
    root = ET.parse(report).getroot()
    for fileobject in root.iter("fileobject"):
        flow = fileobject.find("brisand")
        ja4 = fileobject.find("tls/ja4")
        if flow is not None and ja4 is not None:
            found[(flow.get("srcport"), flow.get("dstport"))].append(ja4.text)
    return found


class Ja4(e.TempDirTestCase):
    def test_every_client_hello_as_tshark_reads_it(self):
        for capture, expected in sorted(expected_fingerprints().items()):
            with self.subTest(capture=capture):
                out = self.path(capture + ".out")
                status, _, err = e.run(["-o", out, "-r", os.path.join(TLS, capture)])
                self.assertIn(status, (0, 1), err)
                found = fingerprints_in(os.path.join(out, "report.xml"))
                self.assertTrue(found, "no JA4 in the report")
                for ports, fingerprints in found.items():
                    key = ports if ports in expected else ports[::-1]  # the server's direction
                    self.assertIn(key, expected, ports)
                    self.assertEqual(set(fingerprints), {expected[key]}, ports)


if __name__ == "__main__":
    e.main()
