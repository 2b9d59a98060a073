"""Every direction of every connection in the shipped captures ends up in its
own file, byte for byte what an independent reassembler saw."""
import gzip
import os
import re
import shutil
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
    ("http4-small.pcap", "http4-small.manifest", None),
    ("http6.pcap", "http6.manifest", None),
    ("veth-mtu1500.pcap", "veth-mtu1500.manifest", None),
    ("veth-vlan8197.pcap", "veth-mtu1500.manifest", 8197),
    ("tso-jumbogram.pcap", "tso-jumbogram.manifest", None),
]

# The same captures as capture tools write them (converted with editcap),
# which only the libpcap reader reads: pcapng in either byte order,
# nanosecond pcap, two pcapng sections in one zstd-compressed file, or in
# opposite byte orders.
CONVERTED = [
    ("http4.pcapng", "http4.manifest", None),
    ("http4-small-bigendian.pcapng", "http4-small.manifest", None),
    ("http6-nsec.pcap", "http6.manifest", None),
    ("veth-vlan8197-two-sections.pcapng.zst", "veth-mtu1500.manifest", 8197),
    ("http4-small-long-window.pcap.zst", "http4-small.manifest", None),
    # A big-endian section, then a little-endian one, a connection across
    # the change: libpcap reads one order per handle, so each section gets
    # a handle of its own.
    ("http4-small-two-byte-orders.pcapng", "http4-small.manifest", None),
]
# Converted captures and the classic capture they came from.
ORIGINALS = {"http4.pcapng": "http4.pcap", "http6-nsec.pcap": "http6.pcap",
             "http4-small-bigendian.pcapng": "http4-small.pcap",
             "veth-vlan8197-two-sections.pcapng.zst": "veth-vlan8197.pcap",
             "http4-small-long-window.pcap.zst": "http4-small.pcap",
             "http4-small-two-byte-orders.pcapng": "http4-small.pcap"}


def gzip_copy(source, target):
    """A gzip copy, as gzip(1) writes it."""
    with open(source, "rb") as f, gzip.open(target, "wb", compresslevel=1) as g:
        shutil.copyfileobj(f, g)
    return target


def flow_records(report_path, outdir):
    """The report's flow records, with the output directory taken out of the names."""
    with open(report_path) as f:
        text = f.read()
    return [r.replace(outdir + "/", "") for r in re.findall(r"<fileobject>.*?</fileobject>", text, re.S)]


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

    @e.libpcap_only
    def test_converted_and_compressed_captures(self):
        cases = [(e.data(c), c, m, v) for c, m, v in CONVERTED]
        for capture in ("http4.pcapng", "http6-nsec.pcap"):
            cases.append((gzip_copy(e.data(capture), self.path(capture + ".gz")), capture,
                          ORIGINALS[capture].replace(".pcap", ".manifest"), None))
        for path, converted, manifest, vlan in cases:
            with self.subTest(capture=os.path.basename(path)):
                outdir = self.path(os.path.basename(path) + ".out")
                status, out, err = e.run(["-FM", "-o", outdir, "-r", path])
                self.assertEqual((status, out, err), (0, b"", ""))
                entries = e.read_manifest(e.data(manifest))
                self.check_manifest(outdir, entries, vlan)
                self.assertEqual(len(os.listdir(outdir)), len(entries) + 1)
                # The records, times to the microsecond, are those of the classic capture.
                original = self.path(converted + ".original.out")
                if not os.path.exists(original):
                    status, out, err = e.run(["-FM", "-o", original, "-r", e.data(ORIGINALS[converted])])
                    self.assertEqual(status, 0, err)
                self.assertEqual(flow_records(os.path.join(outdir, "report.xml"), outdir),
                                 flow_records(os.path.join(original, "report.xml"), original))

    @e.libpcap_only
    def test_zstd_window_above_the_bound(self):
        """The second frame asks for zstd's widest window (2 GiB): read whole
        by default (above), and below a lowered bound the input is lost with
        status 1 and a message naming the window and the option, never taken
        for a cut capture."""
        capture = e.data("http4-small-long-window.pcap.zst")
        outdir = self.path("bounded.out")
        status, out, err = e.run(["--zstd-window-max", "2047", "-o", outdir, "-r", capture,
                                  "-r", e.data("http6.pcap")])
        self.assertEqual(status, 1)
        self.assertRegex(err, "^" + e.PREFIX_RE + "error: " + re.escape(capture) +
                         r": the zstd frame at compressed byte 1643 asks for a window of 2147483648"
                         r" bytes \(2048 MiB\), above --zstd-window-max 2047 MiB; the rest of"
                         r" this input is lost\n$")
        # The next input is still read, and the report closed.
        self.check_manifest(outdir, e.read_manifest(e.data("http6.manifest")))
        ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
        self.assertTrue(ok, why)

    @e.libpcap_only
    def test_byte_swapped_pcapng(self):
        """tools/pcapng_byteswap.py, which made the big-endian captures, undoes
        itself; and a big-endian copy of a whole shipped pcapng reads as the
        original does."""
        def swap(source, target, *args):
            subprocess.run([sys.executable, os.path.join(e.TOOLS, "pcapng_byteswap.py"), source, target]
                           + list(args), check=True)
            with open(target, "rb") as f:
                return f.read()
        for capture in ("http4.pcapng", "mixed-linktypes.pcapng", "http4-small-two-byte-orders.pcapng"):
            with self.subTest(capture=capture):
                with open(e.data(capture), "rb") as f:
                    original = f.read()
                swapped = swap(e.data(capture), self.path(capture + ".swapped"))
                self.assertEqual(len(swapped), len(original))
                self.assertNotEqual(swapped, original)
                self.assertEqual(swap(self.path(capture + ".swapped"), self.path(capture + ".back")), original)
        # Big-endian then little-endian: swapping the second section alone or
        # swapping the first and then all give the same all big-endian file.
        mixed = e.data("http4-small-two-byte-orders.pcapng")
        swap(mixed, self.path("little"), "--sections", "1")
        self.assertEqual(swap(mixed, self.path("big"), "--sections", "2"),
                         swap(self.path("little"), self.path("big-again")))
        outdir, original = self.path("http4-be.out"), self.path("http4.out")
        status, out, err = e.run(["-FM", "-o", outdir, "-r", self.path("http4.pcapng.swapped")])
        self.assertEqual((status, out, err), (0, b"", ""))
        self.check_manifest(outdir, e.read_manifest(e.data("http4.manifest")))
        status, out, err = e.run(["-FM", "-o", original, "-r", e.data("http4.pcap")])
        self.assertEqual(status, 0, err)
        self.assertEqual(flow_records(os.path.join(outdir, "report.xml"), outdir),
                         flow_records(os.path.join(original, "report.xml"), original))

    def test_offloaded_lengths_are_counted(self):
        outdir = self.path("tso.out")
        status, out, err = e.run(["-d", "2", "-o", outdir, "-r", e.data("tso-jumbogram.pcap")])
        self.assertEqual(status, 0, err)
        self.assertRegex(err, "\n" + e.PREFIX_RE + "Anomaly ip_length_from_capture: 1\n$")
        with open(os.path.join(outdir, "report.xml")) as f:
            self.assertIn("<anomaly reason='ip_length_from_capture' count='1'/>", f.read())

    def test_standard_input(self):
        cases = [("http6.pcap", "http6.manifest", None),
                 ("veth-vlan8197-two-sections.pcapng.zst", "veth-mtu1500.manifest", 8197)]
        for capture, manifest, vlan in cases:
            with open(e.data(capture), "rb") as f:
                blob = f.read()
            for through_pipe in (False, True):
                with self.subTest(capture=capture, pipe=through_pipe):
                    e.skip_unless_readable(self, e.data(capture))
                    outdir = self.path("stdin-%s-%d.out" % (capture, through_pipe))
                    args = [e.BINARY, "-o", outdir, "-r", "-"]
                    if through_pipe:
                        proc = subprocess.run(args, input=blob, capture_output=True)
                    else:
                        with open(e.data(capture), "rb") as f:
                            proc = subprocess.run(args, stdin=f, capture_output=True)
                    self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                    self.check_manifest(outdir, e.read_manifest(e.data(manifest)), vlan)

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
