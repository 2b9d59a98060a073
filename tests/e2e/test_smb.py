"""SMB2/3 files carved from real traffic: Debian's smbd and smbclient in a
network namespace of their own (tools/make_smb_captures.sh): gets, puts, a
2 MiB file read in nine multi-credit READs, a signed session, an encrypted
one, SMB 2.1, and the plain capture with 1% of its segments removed. The
sent files' MD5s (sent.md5) are the truth; tshark 4.0.17's
--export-objects smb gave <case>.tshark."""
import hashlib
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

SMB = "smb"
# case: the files each direction's objects hold, by path: "read" objects are
# the server's, "write" objects the client's
CASES = {
    "smb3-plain": {"read": {"notes.txt", "large.bin"}, "write": {"upload.bin"}},
    "smb3-signed": {"read": {"notes.txt"}, "write": {"small up.txt"}},
    "smb2-dialect": {"read": {"notes.txt"}, "write": {"up21.txt"}},
    "smb3-encrypted": {"read": set(), "write": set()},
}
# What tshark exports that is not what was sent: it leaves out the READ the
# server answered after an interim STATUS_PENDING (offset 1572864 of
# large.bin), and exports the rest of that file a second time.
TSHARK_WRONG = {"smb3-plain": {"%5clarge.bin", "%5clarge(1).bin"}}
SENT_AS = {"up21.txt": "small up.txt"}


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def sent_md5s():
    with open(e.data(os.path.join(SMB, "sent.md5"))) as f:
        return {line[34:].rstrip("\n"): line[:32] for line in f}


def smb_files(report):
    """Each smb_file of the report: its facts, its entry and its coverage."""
    files = []
    for run in ET.parse(report).getroot().iter("byte_run"):
        facts = run.find("smb_file")
        if facts is not None:
            files.append({"facts": facts.attrib, "name": run.findtext("filename"), "run": run,
                          "coverage": run.find("coverage"), "served": run.findtext("served_name")})
    return files


class SmbCarving(e.TempDirTestCase):
    def carve(self, case, extra=()):
        outdir = self.path(case + ".out")
        status, _, err = e.run(["-AO", "--json", outdir + ".json", "-o", outdir,
                                "-r", e.data(os.path.join(SMB, case + ".pcap"))] + list(extra))
        self.assertEqual(status, 0, err)
        return outdir

    def test_every_sent_file_is_carved_byte_for_byte_with_its_path_and_user(self):
        sent = sent_md5s()
        for case, expected in CASES.items():
            with self.subTest(case):
                outdir = self.carve(case)
                files = smb_files(os.path.join(outdir, "report.xml"))
                by_command = {"read": set(), "write": set()}
                for f in files:
                    facts = f["facts"]
                    by_command[facts["command"]].add(facts["path"])
                    self.assertEqual(md5_of(f["name"]), sent[SENT_AS.get(facts["path"], facts["path"])])
                    self.assertEqual(f["run"].findtext("hashdigest"), md5_of(f["name"]))
                    # a backslash from the wire is written \x5c, as every text from outside
                    self.assertEqual((facts["user"], facts["tree"], facts["closed"]),
                                     ("TEST\\x5croot", "\\x5c\\x5c127.0.0.1\\x5cshare", "yes"))
                    self.assertIsNone(f["coverage"], "a whole object has no coverage of its own")
                    self.assertEqual(f["served"], facts["path"])
                self.assertEqual(by_command, expected)

    def test_everything_tshark_exports_is_among_the_objects(self):
        for case in CASES:
            with self.subTest(case):
                outdir = self.carve(case)
                ours = {md5_of(f["name"]) for f in smb_files(os.path.join(outdir, "report.xml"))}
                with open(e.data(os.path.join(SMB, case + ".tshark"))) as f:
                    exported = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f)
                wrong = TSHARK_WRONG.get(case, set())
                self.assertEqual({n for n, m in exported.items() if m not in ours}, wrong)

    def test_the_connection_says_dialect_signing_and_encryption(self):
        for case, dialect, signed, encrypted in [("smb3-plain", "3.1.1", False, False),
                                                 ("smb3-signed", "3.1.1", True, False),
                                                 ("smb3-encrypted", "3.1.1", False, True),
                                                 ("smb2-dialect", "2.1", False, False)]:
            with self.subTest(case):
                outdir = self.carve(case)
                connections = list(ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("smb_connection"))
                self.assertEqual(sorted(c.get("role") for c in connections), ["client", "server"])
                for c in connections:
                    self.assertEqual(c.get("dialect"), dialect)
                    # smbclient signs its session setup whatever the server asks
                    self.assertEqual(int(c.get("signed")) > int(c.get("messages")) // 2, signed)
                    self.assertEqual(int(c.get("encrypted")) > 0, encrypted)
                    self.assertEqual("encrypted" in (c.get("not_carved") or "").split(","), encrypted)

    def test_json_lines_carry_the_same_files(self):
        outdir = self.carve("smb3-plain")
        with open(outdir + ".json") as f:
            lines = [json.loads(line) for line in f if line.startswith("{")]
        files = [s for line in lines for s in line.get("brisand", {}).get("smb", {}).get("files", [])]
        self.assertEqual(sorted((s["command"], s["path"], s["object"]["role"]) for s in files),
                         [("read", "large.bin", "smb-read"), ("read", "notes.txt", "smb-read"),
                          ("write", "upload.bin", "smb-write")])
        with open(outdir + ".json") as f:
            e.assert_json_report_validates(f.read(), ["-AO"])

    def test_a_lossy_capture_gives_damaged_marks_not_wrong_bytes(self):
        whole = {f["facts"]["path"]: f["name"] for f in smb_files(os.path.join(self.carve("smb3-plain"),
                                                                                "report.xml"))}
        lossy = smb_files(os.path.join(self.carve("smb3-loss"), "report.xml"))
        self.assertEqual(sorted(f["facts"]["path"] for f in lossy), sorted(whole))
        damaged = 0
        for f in lossy:
            with open(whole[f["facts"]["path"]], "rb") as g:
                truth = g.read()
            with open(f["name"], "rb") as g:
                carved = g.read()
            self.assertEqual(len(carved), len(truth))
            coverage = f["coverage"]
            if coverage is None:
                self.assertEqual(carved, truth)
                continue
            holes = [(int(h.get("offset")), int(h.get("len"))) for h in coverage.iter("hole")]
            self.assertEqual(len(holes), int(coverage.get("holes")))
            in_hole = bytearray(len(truth))
            for offset, length in holes:
                in_hole[offset:offset + length] = b"\1" * length
                self.assertEqual(carved[offset:offset + length], bytes(length))
            wrong = [i for i in range(len(truth)) if carved[i] != truth[i] and not in_hole[i]]
            self.assertEqual(wrong, [], f["facts"]["path"])
            self.assertEqual(int(coverage.get("captured_bytes")) + int(coverage.get("hole_bytes")), len(truth))
            damaged += bool(holes)
        self.assertEqual(damaged, 2, "the loss takes bytes of large.bin and upload.bin")

    def test_the_page_lists_the_files_beside_http_objects(self):
        page_path = self.path("index.html")
        self.carve("smb3-plain", ["--html", page_path])
        with open(page_path, encoding="utf-8") as f:
            page = f.read()
        # as the page's rows hold them: JSON of the texts, a backslash from the wire as \x5c
        for request in (r'"SMB READ large.bin (TEST\\x5croot)"', r'"SMB WRITE upload.bin (TEST\\x5croot)"'):
            self.assertIn(request, page)

    def test_a_rerun_removes_the_objects_of_the_earlier_one(self):
        outdir = self.carve("smb3-plain")
        stale = [n for n in os.listdir(outdir) if "-SMB-" in n]
        self.assertEqual(len(stale), 3)
        status, _, err = e.run(["-o", outdir, "-r", e.data(os.path.join(SMB, "smb3-plain.pcap"))])
        self.assertEqual(status, 0, err)
        self.assertEqual([n for n in os.listdir(outdir) if "-SMB-" in n], [])


if __name__ == "__main__":
    e.main()
