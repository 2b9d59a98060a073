"""Every direction of every connection in the shipped captures ends up in its
own file, byte for byte what an independent reassembler saw."""
import os
import subprocess
import sys

import e2e_util as e

CAPTURES = [
    # capture, manifest, VLAN carried in the names
    ("http4.pcap", "http4.manifest", None),
    ("http4-bigendian.pcap", "http4.manifest", None),
    ("http4-ieee802.pcap", "http4.manifest", None),
    ("http4-null.pcap", "http4.manifest", None),
    ("http4-padded.pcap", "http4.manifest", None),
    ("http4-ppp.pcap", "http4.manifest", None),
    ("http4-raw.pcap", "http4.manifest", None),
    ("http4-sll.pcap", "http4.manifest", None),
    ("http6.pcap", "http6.manifest", None),
    ("veth-mtu1500.pcap", "veth-mtu1500.manifest", None),
    ("veth-vlan8197.pcap", "veth-mtu1500.manifest", 8197),
]


class Manifests(e.TempDirTestCase):
    def check_manifest(self, outdir, entries, vlan=None):
        for src, sport, dst, dport, length, md5 in entries:
            name = e.default_flow_name(src, sport, dst, dport, vlan=vlan)
            path = os.path.join(outdir, name)
            self.assertTrue(os.path.exists(path), "missing %s" % name)
            self.assertEqual(os.path.getsize(path), length, name)
            self.assertEqual(e.md5_file(path), md5, name)

    def test_shipped_captures(self):
        for capture, manifest, vlan in CAPTURES:
            with self.subTest(capture=capture):
                outdir = self.path(capture + ".out")
                status, out, err = e.run(["-o", outdir, "-r", e.data(capture)])
                self.assertEqual((status, out, err), (0, b"", ""))
                entries = e.read_manifest(e.data(manifest))
                self.check_manifest(outdir, entries, vlan)
                # Nothing but the manifest's flows and the report.
                self.assertEqual(len(os.listdir(outdir)), len(entries) + 1)

    def test_standard_input_pipe(self):
        outdir = self.path("stdin.out")
        with open(e.data("http6.pcap"), "rb") as capture:
            proc = subprocess.run([e.BINARY, "-o", outdir, "-r", "-"], stdin=capture,
                                  capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.check_manifest(outdir, e.read_manifest(e.data("http6.manifest")))

    def test_short_snapshot_is_read_quietly(self):
        status, out, err = e.run(["-o", self.path("snap"), "-r", e.data("http4-snap96.pcap")])
        self.assertEqual((status, err), (0, ""))

    def test_many_interleaved_connections(self):
        capture, manifest = self.path("many.pcap"), self.path("many.manifest")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", capture,
                        "--flows", "2000", "--concurrent", "300", "--bytes", "3000",
                        "--manifest", manifest], check=True)
        entries = e.read_manifest(manifest)
        for args in ([], ["-f", "7"]):
            with self.subTest(args=args):
                outdir = self.path("many%s.out" % "".join(args))
                status, out, err = e.run(args + ["-o", outdir, "-r", capture])
                self.assertEqual((status, err), (0, ""))
                self.check_manifest(outdir, entries)


if __name__ == "__main__":
    e.main()
