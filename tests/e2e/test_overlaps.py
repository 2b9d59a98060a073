"""Segments over bytes already stored, and the coverage cases beside them,
on an injection capture (tools/make_overlap_captures.py): a hole at the
start, in the middle and before the FIN, a snapshot length cut, identical
and differing retransmissions (across two earlier writes, over new and
stored bytes, past the listed 64, one whose earlier segment is forgotten),
a FIN close and a RST close. Each record, each flow file and each -OVERLAP
file must be what the generator worked out from the segments it sent,
under --overlap last and first."""
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

CAPTURE = "overlap-injection.pcap"
POLICIES = ("last", "first")


def expected_cases():
    with open(e.data("overlap-injection.expect")) as f:
        return json.load(f)


def xml_copy(conflict, side):
    copy = {"md5": conflict.get(side + "_md5")}
    if conflict.get(side + "_segment") == "unknown":
        copy["segment_known"] = False
        return copy
    copy.update(frame=int(conflict.get(side + "_frame")), time=conflict.get(side + "_time"),
                ttl=int(conflict.get(side + "_ttl")), ip_id=int(conflict.get(side + "_ip_id")))
    return copy


def xml_overlaps(record):
    element = record.find("overlap_conflicts")
    if element is None:
        return None
    facts = {k: int(v) for k, v in element.attrib.items() if k != "kept"}
    facts["kept"] = element.get("kept")
    facts["list"] = [{"offset": int(c.get("offset")), "len": int(c.get("len")),
                      "earlier": xml_copy(c, "earlier"), "later": xml_copy(c, "later")}
                     for c in element.iter("conflict")]
    return facts


def xml_coverage(record):
    element = record.find("coverage")
    facts = {k: int(v) for k, v in element.attrib.items()}
    facts["hole_ranges"] = [{k: int(v) for k, v in hole.attrib.items()} for hole in element]
    return facts


class Overlaps(e.TempDirTestCase):
    def run_policy(self, policy, *options):
        outdir = self.path(policy + "-" + "-".join(o.strip("-") for o in options) + ".out")
        status, _, err = e.run(["--overlap", policy, "--json", outdir + ".json", "-o", outdir,
                                "-r", e.data(CAPTURE)] + list(options))
        self.assertEqual(status, 0, err)
        records = ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject")
        by_name = {os.path.basename(r.findtext("filename")): r for r in records}
        with open(outdir + ".json") as f:
            lines = [json.loads(line) for line in f]
        json_by_name = {os.path.basename(line["file"]["path"]): line["brisand"]
                        for line in lines if line.get("brisand", {}).get("kind") == "flow"}
        return outdir, by_name, json_by_name

    def check_losing_file(self, outdir, name, record, json_record, expected):
        losing = os.path.join(outdir, name + "-OVERLAP")
        if expected is None:
            self.assertFalse(os.path.exists(losing))
            self.assertIsNone(record.find("overlap_conflicts/overlap_file"))
            return
        with open(losing, "rb") as f:
            content = f.read()
        self.assertEqual((len(content), e.md5_bytes(content)), (expected["size"], expected["md5"]))
        mention = record.find("overlap_conflicts/overlap_file")
        self.assertEqual((mention.get("path"), mention.get("md5")), (losing, expected["md5"]))
        self.assertEqual(json_record["overlap_conflicts"]["file"], {"path": losing, "hash": {"md5": expected["md5"]}})

    def test_records_and_files_are_what_was_sent(self):
        cases = expected_cases()
        for policy in POLICIES:
            outdir, records, json_records = self.run_policy(policy, "--overlap-bytes")
            for name, case in cases.items():
                with self.subTest(policy=policy, case=case["case"]):
                    expected = case[policy]
                    with open(os.path.join(outdir, name), "rb") as f:
                        content = f.read()
                    self.assertEqual((len(content), e.md5_bytes(content)), (expected["size"], expected["md5"]))
                    self.assertEqual(xml_coverage(records[name]), case["coverage"])
                    self.assertEqual(json_records[name]["coverage"], case["coverage"])
                    self.assertEqual(xml_overlaps(records[name]), expected["overlaps"])
                    json_overlaps = json_records[name].get("overlap_conflicts")
                    if json_overlaps:
                        json_overlaps = {k: v for k, v in json_overlaps.items() if k != "file"}
                    self.assertEqual(json_overlaps, expected["overlaps"])
                    self.check_losing_file(outdir, name, records[name], json_records[name], expected["losing"])

    def test_the_default_keeps_the_last_copy_and_writes_no_losing_file(self):
        status, _, err = e.run(["-o", self.path("out"), "-r", e.data(CAPTURE)])
        self.assertEqual(status, 0, err)
        for name, case in expected_cases().items():
            with self.subTest(case=case["case"]):
                self.assertEqual(e.md5_file(self.path("out", name)), case["last"]["md5"])
                self.assertFalse(os.path.exists(self.path("out", name + "-OVERLAP")))

    def test_writer_threads_make_the_same_files_and_records(self):
        for policy in POLICIES:
            with self.subTest(policy=policy):
                outputs = []
                for threads in ("1", "4"):
                    outdir = self.path("%s-j%s" % (policy, threads))
                    status, _, err = e.run(["-j", threads, "--overlap", policy, "--overlap-bytes", "-o", outdir,
                                            "-r", e.data(CAPTURE)])
                    self.assertEqual(status, 0, err)
                    with open(os.path.join(outdir, "report.xml")) as f:
                        report = f.read()
                    records = report[report.find("<fileobject>"):report.rfind("</fileobject>")]
                    outputs.append((e.files_of(outdir), records.replace(outdir + "/", "OUT/")))
                self.assertEqual(outputs[0][0], outputs[1][0])
                self.assertEqual(outputs[0][1], outputs[1][1])

    def test_an_earlier_runs_losing_copies_go_with_its_flow_file(self):
        outdir = self.path("out")
        status, _, err = e.run(["--overlap-bytes", "-o", outdir, "-r", e.data(CAPTURE)])
        self.assertEqual(status, 0, err)
        self.assertTrue(any(name.endswith("-OVERLAP") for name in os.listdir(outdir)))
        status, _, err = e.run(["-o", outdir, "-r", e.data(CAPTURE)])
        self.assertEqual(status, 0, err)
        self.assertEqual([name for name in os.listdir(outdir) if name.endswith("-OVERLAP")], [])

    def test_a_report_cannot_be_written_over_a_losing_copies_file(self):
        name = next(n for n, case in expected_cases().items() if case["last"]["losing"])
        status, _, err = e.run(["-o", self.path("out"), "-X", self.path("out", name + "-OVERLAP"),
                                "-r", e.data(CAPTURE)])
        self.assertEqual(status, 1)
        self.assertIn("a name the run may give a flow file or a file made from one", err)

    def test_a_policy_other_than_first_or_last_is_refused(self):
        status, _, err = e.run(["--overlap", "middle", "-o", self.path("out"), "-r", e.data(CAPTURE)])
        self.assertEqual(status, 1)
        self.assertIn("--overlap needs first or last, not 'middle'", e.messages(err))
        self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    e.main()
