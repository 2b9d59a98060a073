"""Hash lists and YARA rules on every carved object and flow file of real
traffic (tests/data/objects/served-types.pcap, nginx serving a PNG, a PDF,
a ZIP and two executables). The truth is the served files: their SHA-256 by
sha256sum's format (served-types.sha256, labels are the paths), and what the
yara command matches on each with served-types.yar (served-types.yara-expect),
both made by tools/make_object_captures.py."""
import hashlib
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

OBJECTS = os.path.join("objects")
CAPTURE = e.data(os.path.join(OBJECTS, "served-types.pcap"))
SHA256_LIST = e.data(os.path.join(OBJECTS, "served-types.sha256"))
RULES = e.data(os.path.join(OBJECTS, "served-types.yar"))
URL = "http://127.0.0.1:8081"


def yara_expectations():
    with open(e.data(os.path.join(OBJECTS, "served-types.yara-expect"))) as f:
        for line in f:
            path, rules = line.rstrip("\n").split("\t")
            yield path, set() if rules == "-" else set(rules.split(","))


def served_sha256():
    with open(SHA256_LIST) as f:
        return {path: digest for digest, path in (line.split() for line in f)}


def served_md5():
    with open(e.data(os.path.join(OBJECTS, "served-types.expect"))) as f:
        return {path: md5 for path, md5, *_ in (line.rstrip("\n").split("\t") for line in f)}


def response_bodies(root):
    """The entry of every response body carved, by its URL."""
    bodies = {}
    for entry in root.iter("byte_run"):
        message = entry.find("http_message")
        if message is not None and message.get("object") == "body" and message.get("kind") == "response":
            bodies[message.get("url")] = entry
    return bodies


def flow_rules(root):
    """The rules that matched each flow's own file, by its file name."""
    return {obj.findtext("filename"): {m.get("rule") for m in obj.findall("yara_match")}
            for obj in root.iter("fileobject")}


class Scans(e.TempDirTestCase):
    def run_scans(self, *extra, out_name="out"):
        out = self.path(out_name)
        args = ["-a", "-o", out, "--json", self.path("r.json"), "--html", self.path("i.html"),
                "--hash-list", SHA256_LIST, "--yara", RULES] + list(extra) + ["-r", CAPTURE]
        status, _, err = e.run(args)
        self.assertEqual((status, err), (0, ""))
        return ET.parse(os.path.join(out, "report.xml")).getroot()

    def test_every_object_gets_its_rules_and_its_listing_whatever_the_threads(self):
        sha256 = served_sha256()
        rules_by_path = dict(yara_expectations())
        for threads in ("1", "3"):
            with self.subTest(threads=threads):
                root = self.run_scans("-j", threads, out_name="out-" + threads)
                bodies = response_bodies(root)
                for path, rules in yara_expectations():
                    entry = bodies[URL + path]
                    self.assertEqual({m.get("rule") for m in entry.findall("yara_match")}, rules, path)
                    listed = [(m.get("list"), m.get("kind"), m.get("label"), m.text)
                              for m in entry.findall("hash_list_match")]
                    self.assertEqual(listed, [(SHA256_LIST, "sha256", path, sha256[path])])
                    # The list's digest is made though --hash asks for MD5 only.
                    digests = {d.get("type"): d.text for d in entry.findall("hashdigest")}
                    self.assertEqual(digests["SHA256"], sha256[path])
                # The flow files begin with the HTTP head: only the rule that
                # looks anywhere for the archive's bytes matches one of them.
                matched = {name: rules for name, rules in flow_rules(root).items() if rules}
                self.assertEqual(list(matched.values()), [{"zip_holding_notes"}])
                # Nothing else matches anywhere: every other entry a rule fired
                # on holds a served file's bytes, and the rules are that file's.
                rules_of_md5 = {md5: rules_by_path[path] for path, md5 in served_md5().items()}
                for entry in root.iter("byte_run"):
                    fired = {m.get("rule") for m in entry.findall("yara_match")}
                    if fired:
                        self.assertEqual(fired, rules_of_md5.get(entry.findtext("hashdigest")),
                                         entry.findtext("filename"))

    def test_tags_and_meta_in_both_reports_and_on_the_page(self):
        root = self.run_scans()
        pe = response_bodies(root)[URL + "/img/logo.png"].find("yara_match")
        self.assertEqual(pe.get("tags"), "executable,windows")
        self.assertEqual([(m.get("name"), m.text) for m in pe.findall("meta")],
                         [("description", "an MZ stub pointing at a PE header"), ("score", "80")])
        found = []
        with open(self.path("r.json")) as f:
            for line in map(json.loads, f):
                for message in line.get("brisand", {}).get("http", {}).get("messages", []):
                    for obj in message["objects"]:
                        if obj["role"] == "body" and message.get("url", {}).get("path") == "/img/logo.png":
                            found.append((obj["yara"], obj["hash_list"][0]["label"]))
        self.assertEqual(found, [({"matches": [{"rule": "pe_executable", "tags": ["executable", "windows"],
                                                "meta": [{"name": "description",
                                                          "value": "an MZ stub pointing at a PE header"},
                                                         {"name": "score", "value": "80"}]}]},
                                  "/img/logo.png")])
        with open(self.path("i.html"), encoding="utf-8") as f:
            page = f.read()
        logo = [row for row in e.page_rows(page, "objects") if row["name"].endswith("-HTTP-1-BODY")
                and row["request"] == "GET /img/logo.png"]
        self.assertEqual([(row["yara"], row["hashlists"]) for row in logo],
                         [("pe_executable", "/img/logo.png (%s)" % SHA256_LIST)])
        # A flow file's own findings, in its row's findings column.
        self.assertIn("yara: zip_holding_notes", [row["findings"] for row in e.page_rows(page, "flows")])

    def test_a_flow_file_is_marked_without_the_flow_digests_asked(self):
        # The flow's own file hashed here: its digest is the list's.
        root = self.run_scans()
        flows = [obj.findtext("filename") for obj in root.iter("fileobject")]
        flow = next(name for name in flows if name.endswith("08081"))
        with open(flow, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        listed = self.write("flows.md5", ("%s the request\n" % digest).encode())
        out = self.path("again")
        status, _, err = e.run(["-AO", "-o", out, "--hash-list", listed, "-r", CAPTURE])
        self.assertEqual((status, err), (0, ""))
        marked = {obj.findtext("filename"): obj.find("hash_list_match")
                  for obj in ET.parse(os.path.join(out, "report.xml")).getroot().iter("fileobject")}
        hits = {os.path.basename(name): (m.get("label"), m.text) for name, m in marked.items() if m is not None}
        self.assertEqual(hits, {os.path.basename(flow): ("the request", digest)})

    def test_lists_and_rules_that_cannot_be_read_end_the_run_before_it_starts(self):
        bad_list = self.write("bad.txt", b"# fine\n900150983cd24fb0d6963f7d28e17f72 abc\nnot-a-digest\n")
        bad_rules = self.write("bad.yar", b"rule ok { condition: true }\nrule broken { condition: $x }\n")
        cases = [
            (["--hash-list", bad_list], "%s:3: not an MD5, SHA-1 or SHA-256 digest in hex\n" % bad_list),
            (["--hash-list", self.path("none")], "%s: No such file or directory\n" % self.path("none")),
            (["--hash-list", SHA256_LIST, "--hash-list-max", "0"], None),
            (["--yara", bad_rules], "%s:2: " % bad_rules),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = self.path("out-%d" % cases.index((args, message)))
                status, _, err = e.run(args + ["-o", out, "-r", CAPTURE])
                self.assertEqual(status, 1)
                if message:
                    self.assertTrue(e.messages(err).startswith(message), err)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    e.main()
