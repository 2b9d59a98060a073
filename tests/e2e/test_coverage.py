"""Coverage in every record: on captures with segments removed and with a
snapshot length cutting every datagram, the XML, the JSON and the page say
which bytes the capture supplied, as tshark saw them (the .coverage files,
made once by tools/coverage_expect.py). A whole capture keeps whole records."""
import json
import os
import re
import xml.etree.ElementTree as ET

import e2e_util as e

CAPTURES = {
    # A hole in the middle (veth, one segment of a response), at the start
    # (a first response lost), before the FIN (a second request lost), and a
    # request lost whole (the hole is its whole length, before the FIN).
    "http-lost-segments.pcap": 4,
    # Every datagram cut at 96 bytes: the cuts, and the holes they leave.
    "http4-snap96.pcap": 2,
    # One 1448-byte segment lost inside a 117,056-byte body: less than a
    # file system block, so only the coverage knows the zeros are a hole.
    "http-small-hole.pcap": 1,
}


def xml_coverage(record):
    element = record.find("coverage")
    facts = {k: int(v) for k, v in element.attrib.items() if k != "bounded"}
    facts["hole_ranges"] = [{k: int(v) for k, v in hole.attrib.items()} for hole in element]
    return facts


class Coverage(e.TempDirTestCase):
    def run_capture(self, capture, *options):
        outdir = self.path(capture + ".out")
        status, _, err = e.run(["-a", "--json", outdir + ".json", "--html", outdir + ".html",
                                "-o", outdir, "-r", e.data(capture)] + list(options))
        self.assertEqual(status, 0, err)
        records = ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject")
        by_name = {os.path.basename(r.findtext("filename")): r for r in records}
        with open(outdir + ".json") as f:
            lines = [json.loads(line) for line in f]
        json_by_name = {os.path.basename(line["file"]["path"]): line["brisand"]["coverage"]
                        for line in lines if line.get("brisand", {}).get("kind") == "flow"}
        with open(outdir + ".html") as f:
            page = f.read()
        return by_name, json_by_name, page

    def test_the_records_say_what_tshark_saw_captured(self):
        for capture, damaged in CAPTURES.items():
            with self.subTest(capture=capture):
                with open(e.data(os.path.splitext(capture)[0] + ".coverage")) as f:
                    expected = json.load(f)
                records, json_records, page = self.run_capture(capture)
                self.assertEqual(sorted(records), sorted(expected))
                for name, facts in expected.items():
                    self.assertEqual(xml_coverage(records[name]), facts, name)
                    self.assertEqual(json_records[name], facts, name)
                # The page marks the damaged ones whatever their FIN says.
                outcomes = re.findall(r"<td>(damaged[^<]*)</td>", page)
                self.assertEqual(len(outcomes), damaged)
                self.assertEqual(damaged, sum(1 for f in expected.values()
                                              if f["holes"] or f["truncated_segments"]))
                self.assertTrue("<li>flows with holes or cut segments: %d, " % damaged in page)

    def test_a_whole_capture_has_no_damage(self):
        records, json_records, page = self.run_capture("http4-small.pcap")
        sizes = {name: int(r.findtext("filesize") or 0) for name, r in records.items()}
        for name, record in records.items():
            facts = xml_coverage(record)
            self.assertEqual(facts, {"captured_bytes": sizes[name], "holes": 0, "hole_bytes": 0,
                                     "truncated_segments": 0, "truncated_bytes": 0, "hole_ranges": []})
            self.assertEqual(json_records[name], facts)
        self.assertFalse("damaged" in page or "holes or cut" in page)

    def test_a_loss_smaller_than_a_block_is_a_gap_in_its_body(self):
        records, _, _ = self.run_capture("http-small-hole.pcap")
        server = next(r for name, r in records.items() if name.startswith("010.077.005.002.08081"))
        body = next(m for m in server.iter("http_message") if m.get("object") == "body")
        self.assertEqual((body.get("complete"), body.get("damage"), body.get("gap_bytes")), ("no", "gap", "1448"))

    def test_a_hole_named_in_the_page_row(self):
        _, _, page = self.run_capture("http-lost-segments.pcap")
        self.assertTrue("<td>damaged: 1 hole, 7240 bytes</td>" in page)


if __name__ == "__main__":
    e.main()
