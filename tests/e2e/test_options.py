"""Options on a real capture: each changes what it should and nothing else."""
import os
import re
import struct

import e2e_util as e

CAPTURE = e.data("http4.pcap")


def split_capture(path, first_records):
    """The capture as two files: its first records, and the rest."""
    with open(path, "rb") as f:
        blob = f.read()
    offset, count = 24, 0
    while count < first_records:
        caplen = struct.unpack("<I", blob[offset + 8:offset + 12])[0]
        offset += 16 + caplen
        count += 1
    return blob[:offset], blob[:24] + blob[offset:]


def stripped(data):
    return bytes(b if 32 <= b < 127 or b in (10, 13) else 46 for b in data)


class Options(e.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        cls.entries = e.read_manifest(e.data("http4.manifest"))
        cls.names = [e.default_flow_name(*entry[:4]) for entry in cls.entries]

    def run_ok(self, *args):
        outdir = self.path("out%d" % len(os.listdir(self.tmp)))
        status, out, err = e.run(list(args) + ["-o", outdir])
        self.assertEqual((status, err), (0, ""))
        return outdir

    def files(self, outdir):
        return e.files_of(outdir)

    def test_content_options(self):
        whole = self.files(self.run_ok("-r", CAPTURE))
        cases = [
            (["-P"], lambda name, data: data),
            (["-b", "1000"], lambda name, data: data[:1000]),
            (["-s"], lambda name, data: stripped(data)),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                got = self.files(self.run_ok(*(args + ["-r", CAPTURE])))
                self.assertEqual(sorted(got), sorted(whole))
                for name, data in whole.items():
                    e.assert_same_bytes(self, got[name], expected(name, data), name)

    def test_naming_options(self):
        cases = [
            (["-Fc"], lambda name: name + "c0"),
            (["-T", "%a_%b_%#"], lambda name: re.sub(r"^[\d.]+\.(\d+)-[\d.]+\.(\d+)$", r"\1_\2_0", name)),
            (["-FT"], lambda name: "2026-12-21T08:2" in name or None),
        ]
        for args, rename in cases[:2]:
            with self.subTest(args=args):
                got = sorted(self.files(self.run_ok(*(args + ["-r", CAPTURE]))))
                self.assertEqual(got, sorted(rename(n) for n in self.names))
        got = self.files(self.run_ok("-FT", "-r", CAPTURE))
        for name in got:
            self.assertRegex(name, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\d{3}\.")

    def test_no_files_but_sizes_in_the_report(self):
        outdir = self.run_ok("-FX", "-r", CAPTURE)
        self.assertEqual(os.listdir(outdir), ["report.xml"])
        with open(os.path.join(outdir, "report.xml")) as f:
            report = f.read()
        self.assertNotIn("<filename>", report)
        sizes = [int(s) for s in re.findall(r"<filesize>(\d+)</filesize>", report)]
        self.assertEqual(sorted(s for s in sizes if s), sorted(entry[4] for entry in self.entries))

    def test_a_second_input_finishes_the_flows_of_the_first(self):
        first, rest = split_capture(CAPTURE, 40)
        a = self.write("a.pcap", first)
        b = self.write("b.pcap", rest)
        whole = self.files(self.run_ok("-r", CAPTURE))
        e.assert_same_files(self, self.files(self.run_ok("-r", a, "-r", b)), whole)
        finished = self.files(self.run_ok("-r", a, "-R", b))
        with open(os.path.join(self.run_ok("-r", a), "report.xml")) as f:
            known = set(re.findall(r"srcport='(\d+)' dstport='(\d+)'", f.read()))
        expected = [n for n in whole
                    if tuple(str(int(p)) for p in re.findall(r"\.(\d{5})(?=-|$)", n)) in known]
        self.assertEqual(sorted(finished), sorted(expected))
        self.assertLess(len(finished), len(whole))
        for name in finished:
            self.assertEqual(finished[name], whole[name], name)
        self.assertEqual(self.files(self.run_ok("-R", CAPTURE)), {})

    def test_a_bad_template_is_refused_before_anything_is_written(self):
        cases = [
            (["-T", "%A-%Q"], "Invalid filename_template: %A-%Q; unknown character: Q\n"),
            (["-T", "%A%"], "Invalid filename_template: %A% cannot end with a %\n"),
            (["-c", "-T", "%Q"], "Invalid filename_template: %Q; unknown character: Q\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                outdir = self.path("out")  # neither it nor its report may appear
                status, out, err = e.run(args + ["-o", outdir, "-r", CAPTURE], cwd=self.tmp)
                self.assertEqual((status, out, e.messages(err)), (1, b"", message))
                self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    e.main()
