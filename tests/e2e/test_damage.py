"""Damaged captures: cut short, bits flipped, bytes overwritten, header fields
at their extremes. The tool never crashes, never reports a sanitizer fault,
and what it writes from the undamaged part is right."""
import concurrent.futures
import os
import random
import re
import struct

import e2e_util as e

SANITIZER_MARKS = ("AddressSanitizer", "runtime error:", "LeakSanitizer", "UndefinedBehaviorSanitizer")
WORKERS = max(2, os.cpu_count() or 2)


def record_offsets(blob):
    order = "<" if struct.unpack("<I", blob[:4])[0] == 0xA1B2C3D4 else ">"
    offsets, offset = [], 24
    while offset + 16 <= len(blob):
        offsets.append(offset)
        offset += 16 + struct.unpack(order + "I", blob[offset + 8:offset + 12])[0]
    return offsets


def start_of(blob, limit):
    """The file header and the whole records that fit in limit bytes."""
    ends = [o for o in record_offsets(blob) if o <= limit]
    return blob[:ends[-1]] if ends else blob[:24]


class Damage(e.TempDirTestCase):
    def run_on(self, blob, tag, extra=()):
        capture = self.write(tag + ".pcap", blob)
        outdir = self.path(tag + ".out")
        status, out, err = e.run(list(extra) + ["-o", outdir, "-r", capture])
        return status, err, outdir

    def assert_sane(self, status, err, outdir, allowed=(0,)):
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        self.assertIn(status, allowed, err)
        if status != 0:
            self.assertNotEqual(err.strip(), "", "a failure without a message")
        report = os.path.join(outdir, "report.xml")
        if status == 0:
            ok, why = e.xml_is_well_formed(report)
            self.assertTrue(ok, why)

    def check_cuts(self, capture, lengths):
        with open(e.data(capture), "rb") as f:
            blob = f.read()
        status, err, full_dir = self.run_on(blob, "full-" + capture, ["-a"])
        self.assertEqual(status, 0, err)
        full = e.files_of(full_dir)

        def one_cut(length):
            tag = "%s-cut%d" % (capture, length)
            status, err, outdir = self.run_on(blob[:length], tag, ["-a"])
            return length, status, err, outdir

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for length, status, err, outdir in pool.map(one_cut, lengths):
                with self.subTest(capture=capture, length=length):
                    self.assert_sane(status, err, outdir, allowed=(0, 1) if length < 24 else (0,))
                    if length < 24:
                        continue
                    for name, content in e.files_of(outdir).items():
                        if name.endswith(("-HTTP", "-HTTPBODY", "-HTTPBODY-GZIP")):
                            continue  # objects of a cut flow are cut objects
                        self.assertIn(name, full)
                        self.assertEqual(full[name][:len(content)], content, name)
                e.shutil.rmtree(outdir, ignore_errors=True)

    def test_cut_at_every_length_of_the_first_kilobytes(self):
        lengths = range(0, 2049)
        if os.environ.get("BRISAND_SANITIZED"):
            # Several times slower there, and the sanitizers' point is memory,
            # which the in-process fuzz targets also cover: the file header,
            # every record boundary and its neighbours, and every third length.
            with open(e.data("http4.pcap"), "rb") as f:
                blob = f.read(2048 + 4096)
            edges = set(range(0, 41))
            for offset in record_offsets(blob):
                edges |= {offset - 1, offset, offset + 1, offset + 15, offset + 16, offset + 17}
            lengths = sorted(n for n in set(range(0, 2049, 3)) | edges if 0 <= n <= 2048)
            with self.subTest(lengths_left_out=2049 - len(lengths)):
                self.skipTest("%d of 2049 lengths are cut under the sanitizers" % len(lengths))
        self.check_cuts("http4.pcap", lengths)

    def test_cut_through_the_whole_file(self):
        rng = random.Random(7)
        for capture in ("http4.pcap", "http6.pcap", "veth-vlan8197.pcap", "http4-sll.pcap",
                        "http4-bigendian.pcap"):
            size = os.path.getsize(e.data(capture))
            lengths = sorted(set(rng.randrange(24, size) for _ in range(24)) | {size - 1})
            self.check_cuts(capture, lengths)

    def test_bit_flips_and_overwritten_runs(self):
        rng = random.Random(11)
        bases = []
        for capture in ("http4.pcap", "http6.pcap", "veth-vlan8197.pcap", "http4-null.pcap",
                        "http4-ppp.pcap", "http4-raw.pcap", "http4-sll.pcap"):
            with open(e.data(capture), "rb") as f:
                bases.append((capture, start_of(f.read(), 200000)))
        jobs = []
        for i in range(240):
            capture, base = bases[i % len(bases)]
            damaged = bytearray(base)
            where = rng.randrange(len(damaged)) if rng.random() < 0.5 else rng.randrange(min(len(damaged), 4096))
            if i % 2:
                damaged[where] ^= 1 << rng.randrange(8)
            else:
                run = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 17)))
                damaged[where:where + len(run)] = run
            jobs.append(("%s-damage%d" % (capture, i), bytes(damaged)))

        def one(job):
            tag, blob = job
            status, err, outdir = self.run_on(blob, tag, ["-a", "-m", "4096"])
            return tag, status, err, outdir

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for tag, status, err, outdir in pool.map(one, jobs):
                with self.subTest(tag=tag):
                    self.assert_sane(status, err, outdir, allowed=(0, 1))
                e.shutil.rmtree(outdir, ignore_errors=True)
                os.unlink(self.path(tag + ".pcap"))


def eth_ipv4(tcp, ihl=5, total=None, proto=6):
    header_len = ihl * 4
    options = b"\x01" * max(0, header_len - 20)
    total = 20 + len(options) + len(tcp) if total is None else total
    ip = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 0, 0, 64, proto, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])) + options + tcp
    return b"\x00" * 12 + b"\x08\x00" + ip


def eth_ipv6(tcp, plen=None):
    plen = len(tcp) if plen is None else plen
    ip = struct.pack("!IHBB16s16s", 0x60000000, plen, 6, 64, b"\x00" * 15 + b"\x01",
                     b"\x00" * 15 + b"\x01") + tcp
    return b"\x00" * 12 + b"\x86\xdd" + ip


def tcp(payload=b"data", offset_words=5, flags=0x18, seq=1000):
    header = struct.pack("!HHIIBBHHH", 1234, 80, seq, 0, offset_words << 4, flags, 65535, 0, 0)
    return header + b"\x00" * max(0, offset_words * 4 - 20) + payload


@e.libpcap_only
class CutUnderLibpcap(e.TempDirTestCase):
    """A capture killed mid-write is read up to the cut, said once, and the
    run goes on with the next input."""

    def test_cut_and_compressed_cut_inputs(self):
        with open(e.data("http6.pcap"), "rb") as f:
            blob = f.read()
        cut = self.write("cut.pcap", blob[:len(blob) // 2 + 5])
        cut_gz = self.path("cut.pcap.gz")
        packed = e.gzip.compress(blob, compresslevel=1)
        self.write("cut.pcap.gz", packed[:len(packed) // 2])
        corrupt = bytearray(packed)
        corrupt[len(corrupt) // 2] ^= 0xFF
        corrupt_gz = self.write("corrupt.pcap.gz", bytes(corrupt))
        full = self.path("full")
        self.assertEqual(e.run(["-o", full, "-r", e.data("http6.pcap")])[0], 0)
        whole = e.files_of(full)
        cases = [
            (cut, r"truncated dump file; tried to read \d+ captured bytes, only got \d+"),
            (cut_gz, r"(truncated dump file; tried to read \d+ captured bytes, only got \d+ \()?"
                     r"gzip data cut short\)?"),
            (corrupt_gz, r".*corrupt gzip data: .*"),
        ]
        for capture, reason in cases:
            with self.subTest(capture=capture):
                outdir = self.path(os.path.basename(capture) + ".out")
                status, out, err = e.run(["-o", outdir, "-r", capture, "-r", e.data("http4.pcap")])
                self.assertEqual(status, 0, err)
                self.assertRegex(err, "^" + e.PREFIX_RE + "warning: " + re.escape(capture) + ": " + reason + "\n$")
                files = e.files_of(outdir)
                # The next input was read whole.
                for src, sport, dst, dport, length, md5 in e.read_manifest(e.data("http4.manifest")):
                    self.assertEqual(e.md5_bytes(files[e.default_flow_name(src, sport, dst, dport)]), md5)
                if capture != corrupt_gz:  # deflate finds a fault only at the member's end
                    for name, content in files.items():
                        if name in whole:
                            self.assertEqual(whole[name][:len(content)], content, name)
                status, out, err = e.run(["-d", "0", "-o", outdir + "0", "-r", capture])
                self.assertEqual((status, err), (0, ""))


def with_captured_length(blob, offset, caplen):
    """blob with the record header at offset claiming caplen captured bytes."""
    order = "<" if struct.unpack("<I", blob[:4])[0] == 0xA1B2C3D4 else ">"
    damaged = bytearray(blob)
    struct.pack_into(order + "I", damaged, offset + 8, caplen)
    return bytes(damaged)


def without_record(blob, offset):
    offsets = record_offsets(blob)
    following = offsets[offsets.index(offset) + 1] if offset != offsets[-1] else len(blob)
    return blob[:offset] + blob[following:]


class DamagedRecordHeaders(e.TempDirTestCase):
    """A record header no capture tool writes in the middle of a whole file
    is damage, not a cut: the offset is named, the rest of the file is read
    from the next plausible record on, and the run ends with status 1. The
    flow files are those of the file without that record (tshark stops
    there, with status 2)."""

    def check_damage(self, blob, offset, expected_message, extra=()):
        damaged = self.write("damaged.pcap", with_captured_length(blob, offset, 300000))
        spliced = self.write("spliced.pcap", without_record(blob, offset))
        expected_dir, outdir = self.path("spliced.out"), self.path("damaged.out")
        self.assertEqual(e.run(["-o", expected_dir, "-r", spliced])[0], 0)
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                e.shutil.rmtree(outdir, ignore_errors=True)
                if source == "file":
                    status, out, err = e.run(list(extra) + ["-o", outdir, "-r", damaged])
                    name = damaged
                else:
                    with open(damaged, "rb") as f:
                        status, out, err = e.run(list(extra) + ["-o", outdir, "-r", "-"], stdin=f.read())
                    name = "-"
                self.assertEqual(status, 1, err)
                self.assertEqual(err, "%s[%s]: error: %s: %s\n" % (e.BINARY, re.search(r"\[(\d+)\]", err).group(1),
                                                                  name, expected_message))
                e.assert_same_files(self, e.files_of(outdir), e.files_of(expected_dir))
                ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
                self.assertTrue(ok, why)

    def test_a_damaged_header_a_quarter_into_the_file(self):
        with open(e.data("http4.pcap"), "rb") as f:
            blob = f.read()
        offsets = record_offsets(blob)
        offset = offsets[len(offsets) // 4]
        length = offsets[len(offsets) // 4 + 1] - offset
        self.check_damage(blob, offset, "damaged record header at byte %d (a captured length of 300000, "
                          "above 262144): %d bytes skipped to the next plausible record, at byte %d"
                          % (offset, length, offset + length))
        # In a big-endian file, and in a gzip copy.
        with open(e.data("http4-bigendian.pcap"), "rb") as f:
            big = f.read()
        self.check_damage(big, offset, "damaged record header at byte %d (a captured length of 300000, "
                          "above 262144): %d bytes skipped to the next plausible record, at byte %d"
                          % (offset, length, offset + length))

    def test_damage_with_nothing_plausible_after_it(self):
        good = eth_ipv4(tcp(b"hello"))
        blob = e.pcap_bytes(1, [(1, 0, good)]) + struct.pack("<IIII", 2, 0, 1 << 20, 1 << 20) + good
        capture = self.write("end.pcap", blob)
        outdir = self.path("end.out")
        status, out, err = e.run(["-o", outdir, "-r", capture])
        self.assertEqual(status, 1, err)
        self.assertRegex(err, "^" + e.PREFIX_RE + "error: " + re.escape(capture) + ": damaged record "
                         r"header at byte %d \(a captured length of 1048576, above 262144\): no plausible "
                         r"record after it; the last %d bytes skipped\n$" % (24 + 16 + len(good), 16 + len(good)))
        self.assertEqual(set(e.files_of(outdir).values()), {b"hello"})

    @e.libpcap_only
    def test_damaged_header_in_a_compressed_capture(self):
        with open(e.data("http6.pcap"), "rb") as f:
            blob = f.read()
        offsets = record_offsets(blob)
        offset = offsets[len(offsets) // 2]
        damaged = self.write("damaged.pcap.gz", e.gzip.compress(with_captured_length(blob, offset, 300000)))
        spliced = self.write("spliced.pcap", without_record(blob, offset))
        self.assertEqual(e.run(["-o", self.path("spliced.out"), "-r", spliced])[0], 0)
        status, out, err = e.run(["-o", self.path("gz.out"), "-r", damaged])
        self.assertEqual(status, 1, err)
        self.assertIn("damaged record header at byte %d " % offset, err)
        e.assert_same_files(self, e.files_of(self.path("gz.out")), e.files_of(self.path("spliced.out")))


class HeaderExtremes(e.TempDirTestCase):
    def run_capture(self, blob, name):
        capture = self.write(name, blob)
        outdir = self.path(name + ".out")
        status, out, err = e.run(["-a", "-o", outdir, "-r", capture])
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        self.assertEqual(status, 0, err)
        ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
        self.assertTrue(ok, why)
        return e.files_of(outdir)

    def test_file_header_and_record_extremes(self):
        good = eth_ipv4(tcp(b"hello"))
        cases = [
            ("snaplen0", e.pcap_bytes(1, [(1, 0, good)], snaplen=0), {"hello"}),
            ("snaplenmax", e.pcap_bytes(1, [(1, 0, good)], snaplen=0xFFFFFFFF), {"hello"}),
            ("caplen0", e.pcap_bytes(1, [(1, 0, b""), (1, 1, good)]), {"hello"}),
        ]
        for name, blob, expected in cases:
            with self.subTest(name=name):
                files = self.run_capture(blob, name)
                self.assertEqual(set(v.decode() for v in files.values()), expected)

    def test_packet_header_extremes(self):
        cases = [
            ("ihl0", eth_ipv4(tcp(), ihl=0)),
            ("ihl15", eth_ipv4(tcp(), ihl=15)),
            ("ihl15short", eth_ipv4(tcp(), ihl=15, total=40)),
            ("iplen0", eth_ipv4(tcp(), total=0)),
            ("iplen65535", eth_ipv4(tcp(), total=65535)),
            ("ip6plenbeyond", eth_ipv6(tcp(), plen=60000)),
            ("ip6plen0", eth_ipv6(tcp(), plen=0)),
            ("thoff0", eth_ipv4(tcp(offset_words=0))),
            ("thoff15", eth_ipv4(tcp(b"", offset_words=15))),
            ("thoffpastend", eth_ipv4(tcp(b"", offset_words=15)[:30])),
        ]
        for name, frame in cases:
            with self.subTest(name=name):
                self.run_capture(e.pcap_bytes(1, [(1, 0, frame), (1, 1, frame)]), name)


if __name__ == "__main__":
    e.main()
