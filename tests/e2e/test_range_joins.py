"""206 responses joined into the whole file, on real traffic
(tests/data/objects/ranges.pcap, made by tools/make_object_captures.py):
curl -r fetching an ELF file in three connections, a PDF in two with
100-299 never asked for, and a PE in one request of two ranges
(multipart/byteranges). The truth is the served files (ranges.expect: md5,
size, the ranges never fetched; byteranges.expect)."""
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

CAPTURE = e.data(os.path.join("objects", "ranges.pcap"))
URL = "http://127.0.0.1:8081"


def expected_rows(name):
    with open(e.data(os.path.join("objects", name))) as f:
        return [line.rstrip("\n").split("\t") for line in f]


def missing_of(text):
    """"100-299" as the report's (offset, len) pairs; "-" for none."""
    if text == "-":
        return []
    first, last = map(int, text.split("-"))
    return [(first, last - first + 1)]


class RangeJoins(e.TempDirTestCase):
    def test_ranges_join_into_the_served_file_or_name_what_is_missing(self):
        for threads in ("1", "3"):
            with self.subTest(threads=threads):
                out = self.path("out-" + threads)
                status, _, err = e.run(["-AO", "-j", threads, "-o", out, "--json", self.path("r.json"), "-r", CAPTURE])
                self.assertEqual((status, err), (0, ""))
                root = ET.parse(os.path.join(out, "report.xml")).getroot()
                joins = {j.get("url"): j for j in root.iter("range_join")}
                for path, md5, size, missing in expected_rows("ranges.expect"):
                    join = joins[URL + path]
                    self.assertEqual(join.get("size"), size)
                    self.assertEqual([(int(m.get("offset")), int(m.get("len"))) for m in join.findall("missing")],
                                     missing_of(missing))
                    self.assertEqual(join.get("joined"), "yes" if missing == "-" else "no")
                    if missing == "-":
                        self.assertEqual(join.findtext("hashdigest"), md5)
                        self.assertEqual(e.md5_file(join.findtext("filename")), md5)
                # The two ranges of one answer leave the rest of the PE missing.
                pe = joins[URL + expected_rows("byteranges.expect")[0][0]]
                self.assertEqual([(int(m.get("offset")), int(m.get("len"))) for m in pe.findall("missing")],
                                 [(100, 412), (612, 412)])
        with open(self.path("r.json")) as f:
            run = [line for line in map(json.loads, f) if line.get("brisand", {}).get("kind") == "run"][0]
        joined = {j["url"]: j["joined"] for j in run["brisand"]["range_joins"]}
        self.assertEqual(joined, {URL + "/files/tool": True, URL + "/docs/annual%20report.pdf": False,
                                  URL + "/img/logo.png": False})

    def test_shards_join_nothing_and_merge(self):
        # The ranges' connections fall in different shards: none could join them.
        reports = [self.path("r%d.xml" % k) for k in range(2)]
        for k, report in enumerate(reports):
            status, _, err = e.run(["-AO", "--shard", "%d/2" % k, "-o", self.path("out"), "-X", report, "-r", CAPTURE])
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(list(ET.parse(report).getroot().iter("range_join")), [])
        status, _, err = e.run(["--merge", self.path("merged.xml")] + reports)
        self.assertEqual((status, err), (0, ""))


if __name__ == "__main__":
    e.main()
