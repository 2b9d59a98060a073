"""Filter expressions, compiled by libpcap: each selects the flows it names,
on every input; one that does not compile ends the run before anything is
written."""
import os
import re

import e2e_util as e

HTTP4 = e.read_manifest(e.data("http4.manifest"))
VETH = e.read_manifest(e.data("veth-mtu1500.manifest"))


def names(entries, vlan=None, port=None):
    """Flow file names of the manifest's directions, of one client port or all."""
    return {e.default_flow_name(src, sport, dst, dport, vlan=vlan)
            for src, sport, dst, dport, _, _ in entries if port is None or port in (sport, dport)}


@e.libpcap_only
class Filters(e.TempDirTestCase):
    def test_expressions_select_flows(self):
        cases = [
            ("http4.pcap", ["tcp", "port", "47394"], names(HTTP4, port="47394")),
            ("http4.pcap", ["host", "127.0.0.1"], names(HTTP4)),
            ("http4.pcap", ["src", "port", "8080"], {n for n in names(HTTP4) if n.startswith("127.000.000.001.08080-")}),
            ("http4.pcap", ["port", "80"], set()),
            # As in tcpdump, a port alone does not look inside 802.1Q tags.
            ("veth-vlan8197.pcap", ["port", "8081"], set()),
            ("veth-vlan8197.pcap", ["vlan", "and", "port", "8081"], names(VETH, vlan=8197)),
            ("veth-vlan8197.pcap", ["vlan", "5", "and", "tcp", "port", "52468"],
             names(VETH, vlan=8197, port="52468")),
            ("veth-vlan8197.pcap", ["vlan", "6", "and", "tcp"], set()),
        ]
        for capture, expression, expected in cases:
            with self.subTest(capture=capture, expression=expression):
                outdir = self.path("out-%s-%s" % (capture, "_".join(expression)))
                status, out, err = e.run(["-o", outdir, "-r", e.data(capture)] + expression)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(set(os.listdir(outdir)) - {"report.xml"}, expected)
                ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
                self.assertTrue(ok, why)

    def test_the_filter_applies_to_every_input(self):
        outdir = self.path("out")
        status, out, err = e.run(["-o", outdir, "-r", e.data("http4.pcap"), "-r", e.data("http6.pcap"),
                                  "ip6"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(set(os.listdir(outdir)) - {"report.xml"},
                         names(e.read_manifest(e.data("http6.manifest"))))

    def test_expressions_that_do_not_compile(self):
        cases = [
            (["port", "80", "and"], "can't parse filter expression: syntax error"),
            (["port", "99999"], "illegal port number 99999 > 65535"),
            (["frobnicate"], "can't parse filter expression: syntax error"),
        ]
        for expression, reason in cases:
            with self.subTest(expression=expression):
                status, out, err = e.run(["-o", "out", "-r", e.data("http4.pcap")] + expression, cwd=self.tmp)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^" + e.PREFIX_RE + re.escape(
                    "filter expression '%s' on %s: %s" % (" ".join(expression), e.data("http4.pcap"), reason)) + "\n$")
                self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    e.main()
