"""A pcapng whose interfaces have different link types, which libpcap reads
only up to the first interface of another type: read on, each packet with
its own interface's link type. The captures are made here from two shipped
Ethernet captures of distinct connections: http4.pcap stays Ethernet,
http6.pcap becomes raw IP (its Ethernet headers cut off), so every flow
file must equal what the captures' manifests (tshark's) give."""
import os
import re
import struct

import e2e_util as e

LINKTYPE_ETHERNET = 1
LINKTYPE_RAW = 101
ETHERNET_HEADER_BYTES = 14
NANOSECOND_RESOLUTION = 9


def classic_records(path):
    """(seconds, microseconds, bytes) of each record of a little-endian
    microsecond pcap."""
    with open(path, "rb") as f:
        blob = f.read()
    assert struct.unpack_from("<I", blob, 0)[0] == 0xA1B2C3D4
    at, records = 24, []
    while at + 16 <= len(blob):
        sec, usec, caplen, _ = struct.unpack_from("<IIII", blob, at)
        records.append((sec, usec, blob[at + 16:at + 16 + caplen]))
        at += 16 + caplen
    return records


def block(kind, body, order):
    pad = (-len(body)) % 4
    length = 12 + len(body) + pad
    return struct.pack(order + "II", kind, length) + body + b"\0" * pad + struct.pack(order + "I", length)


def section_header(order):
    return block(0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1), order)


def interface(linktype, order, resolution=None):
    options = b""
    if resolution is not None:
        options = struct.pack(order + "HH", 9, 1) + bytes([resolution]) + b"\0\0\0" + struct.pack(order + "HH", 0, 0)
    return block(1, struct.pack(order + "HHI", linktype, 0, 0) + options, order)


def packet(interface_id, units, data, order):
    return block(6, struct.pack(order + "IIIII", interface_id, units >> 32, units & 0xFFFFFFFF, len(data),
                                len(data)) + data, order)


def microsecond_packet(interface_id, record, order):
    sec, usec, data = record
    return packet(interface_id, sec * 1000000 + usec, data, order)


def nanosecond_packet(interface_id, record, order):
    sec, usec, data = record
    return packet(interface_id, (sec * 1000000 + usec) * 1000, data, order)


class many_link_types_test(e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.ethernet = classic_records(e.data("http4.pcap"))
        self.raw = [(sec, usec, data[ETHERNET_HEADER_BYTES:]) for sec, usec, data in classic_records(e.data("http6.pcap"))]

    def interleaved(self, raw_interface_late=False):
        """One section, little-endian: the raw interface in nanoseconds, its
        packets alternating with the Ethernet ones; its interface block first
        or after the first five Ethernet packets."""
        out = [section_header("<"), interface(LINKTYPE_ETHERNET, "<")]
        eth, raw = list(self.ethernet), list(self.raw)
        if raw_interface_late:
            out += [microsecond_packet(0, r, "<") for r in eth[:5]]
            eth = eth[5:]
        out.append(interface(LINKTYPE_RAW, "<", NANOSECOND_RESOLUTION))
        while eth or raw:
            if eth:
                out.append(microsecond_packet(0, eth.pop(0), "<"))
            if raw:
                out.append(nanosecond_packet(1, raw.pop(0), "<"))
        return b"".join(out)

    def two_sections(self):
        """The Ethernet capture and the first half of the raw one, then a
        big-endian section of the raw one's second half."""
        half = len(self.raw) // 2
        first = [section_header("<"), interface(LINKTYPE_ETHERNET, "<"), interface(LINKTYPE_RAW, "<")]
        first += [microsecond_packet(0, r, "<") for r in self.ethernet]
        first += [microsecond_packet(1, r, "<") for r in self.raw[:half]]
        second = [section_header(">"), interface(LINKTYPE_RAW, ">")]
        second += [microsecond_packet(0, r, ">") for r in self.raw[half:]]
        return b"".join(first + second)

    def check_both_manifests(self, outdir):
        for manifest in ("http4.manifest", "http6.manifest"):
            for src, sport, dst, dport, length, md5 in e.read_manifest(e.data(manifest)):
                path = os.path.join(outdir, e.default_flow_name(src, sport, dst, dport))
                self.assertTrue(os.path.exists(path), path)
                self.assertEqual((os.path.getsize(path), e.md5_file(path)), (length, md5), path)

    def test_every_interface_read_with_its_own_link_type(self):
        cases = [
            ("both interfaces first, a file", self.interleaved(), False),
            ("both interfaces first, through a pipe", self.interleaved(), True),
            ("the raw interface after packets", self.interleaved(raw_interface_late=True), False),
            ("the raw interface after packets, through a pipe", self.interleaved(raw_interface_late=True), True),
            ("a second section of the other byte order", self.two_sections(), False),
        ]
        for name, capture, through_pipe in cases:
            with self.subTest(case=name):
                outdir = self.path(name.replace(" ", "-").replace(",", ""))
                if through_pipe:
                    status, out, err = e.run(["-o", outdir, "-r", "-"], stdin=capture)
                else:
                    path = self.write(os.path.basename(outdir) + ".pcapng", capture)
                    status, out, err = e.run(["-o", outdir, "-r", path])
                self.assertEqual((status, err), (0, ""))
                self.check_both_manifests(outdir)
                ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
                self.assertTrue(ok, why)

    def test_a_flow_keeps_its_times_at_its_interfaces_resolution(self):
        """The raw interface counts nanoseconds: the IPv6 flows' records give
        the same times as the microsecond capture they came from."""
        path = self.write("mixed.pcapng", self.interleaved())
        status, out, err = e.run(["-o", "mixed", "-r", path], cwd=self.tmp)
        self.assertEqual((status, err), (0, ""))
        status, out, err = e.run(["-o", "v6", "-r", e.data("http6.pcap")], cwd=self.tmp)
        self.assertEqual(status, 0, err)

        def times(report):
            with open(report) as f:
                text = f.read()
            return sorted(set(re.findall(r"startime='[^']*' endtime='[^']*' src_ipn='[0-9a-f:]*:[^']*'", text)))

        v6_times = times(self.path("v6", "report.xml"))
        self.assertTrue(v6_times)
        mixed_times = times(self.path("mixed", "report.xml"))
        self.assertEqual([t for t in mixed_times if t in v6_times], v6_times)

    def test_a_filter_is_compiled_for_each_link_type(self):
        path = self.write("mixed.pcapng", self.interleaved(raw_interface_late=True))
        for expression, kept, dropped in (("ip6", "http6.manifest", "http4.manifest"),
                                          ("ip", "http4.manifest", "http6.manifest")):
            with self.subTest(filter=expression):
                outdir = self.path("filtered-" + expression)
                status, out, err = e.run(["-o", outdir, "-r", path, expression])
                self.assertEqual((status, err), (0, ""))
                for src, sport, dst, dport, length, md5 in e.read_manifest(e.data(kept)):
                    self.assertEqual(e.md5_file(os.path.join(outdir, e.default_flow_name(src, sport, dst, dport))),
                                     md5)
                for src, sport, dst, dport, length, md5 in e.read_manifest(e.data(dropped)):
                    self.assertFalse(os.path.exists(os.path.join(outdir, e.default_flow_name(src, sport, dst, dport))))

    def test_a_packet_of_an_undescribed_interface_is_said_lost(self):
        capture = self.interleaved() + microsecond_packet(7, self.raw[0], "<")
        path = self.write("unknown.pcapng", capture)
        status, out, err = e.run(["-o", "out", "-r", path], cwd=self.tmp)
        self.assertEqual(status, 1)
        self.assertEqual(e.messages(err), "error: %s: 1 packets of interfaces no interface block describes, lost\n" % path)
        self.check_both_manifests(self.path("out"))

    def test_a_cut_block_after_the_change_is_damage_said(self):
        capture = self.interleaved()
        path = self.write("cut.pcapng", capture[:-7])
        status, out, err = e.run(["-o", "out", "-r", path], cwd=self.tmp)
        self.assertEqual(status, 0)
        self.assertRegex(e.messages(err), r"^warning: .*cut\.pcapng: a pcapng block cut short or of an impossible length, "
                                  r"\d+ bytes past the first interface of another link type; the rest of the capture "
                                  r"is lost\n$")

    def test_the_shipped_capture_of_two_link_types(self):
        """http4-snap96.pcap and five raw records cut at 96 bytes: the raw
        connection's client bytes are what tshark follows, the rest cut."""
        status, out, err = e.run(["-o", "out", "-r", e.data("mixed-linktypes.pcapng")], cwd=self.tmp)
        self.assertEqual((status, err), (0, ""))
        for src, sport, dst, dport, length, md5 in e.read_manifest(e.data("mixed-linktypes.manifest")):
            path = self.path("out", e.default_flow_name(src, sport, dst, dport))
            self.assertEqual((os.path.getsize(path), e.md5_file(path)), (length, md5), path)
        status, out, err = e.run(["-o", "snap96", "-r", e.data("http4-snap96.pcap")], cwd=self.tmp)
        self.assertEqual(status, 0, err)
        e.assert_same_files(self, e.files_of(self.path("out"), leave_out=("report.xml",
                                                                          "127.000.000.001.47318-127.000.000.001.08080",
                                                                          "127.000.000.001.08080-127.000.000.001.47318")),
                            e.files_of(self.path("snap96")))


if __name__ == "__main__":
    e.main()
