"""FTP transfers carved from real traffic (tests/data/ftp, made by
tools/make_ftp_captures.py): pyftpdlib and vsftpd serving, curl and lftp
fetching and uploading over passive (EPSV, PASV) and active (EPRT, PORT)
data connections, binary and ASCII, a listing, a resumed download, two
transfers over one control connection. The truth is the files as the
servers held them (ftp-transfers.md5); tshark's export of ftp-data objects
(ftp-transfers.tshark) must be among brisand's objects."""
import collections
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

CAPTURE = e.data(os.path.join("ftp", "ftp-transfers.pcap"))
LOSSY = e.data(os.path.join("ftp", "ftp-lossy.pcap"))
PASSWORD = "s3cret-pass"


def sent_files():
    """(md5, command, name, type) of every transfer, as the server held the file."""
    with open(e.data(os.path.join("ftp", "ftp-transfers.md5"))) as f:
        return [tuple(line.split(" ", 3)) for line in f.read().splitlines()]


def tshark_objects():
    with open(e.data(os.path.join("ftp", "ftp-transfers.tshark"))) as f:
        return [line.split(" ", 2) for line in f.read().splitlines()]


def transfers_of(report):
    """Each ftp_transfer of the report: its facts, and per object role the
    object's md5, name as served and size."""
    found = collections.OrderedDict()
    root = ET.parse(report).getroot()
    for record in root.iter("fileobject"):
        for element in record:
            if element.tag == "ftp_transfer":
                found[(id(record), element.get("index"))] = {"facts": dict(element.attrib), "objects": {}}
                continue
            transfer = element.find("ftp_transfer")
            if element.tag != "byte_run" or transfer is None:
                continue
            entry = found.setdefault((id(record), transfer.get("index")), {"facts": dict(transfer.attrib), "objects": {}})
            entry["objects"][transfer.get("object")] = {
                "md5": element.findtext("hashdigest"), "name": element.findtext("served_name"),
                "len": int(element.get("len")), "path": element.findtext("filename")}
    return list(found.values())


class FtpTransfers(e.TempDirTestCase):
    def carve(self, capture, *options):
        out = self.path("out")
        status, _, err = e.run(["-a", "-o", out, "--json", self.path("r.json"), "--html", self.path("page.html"),
                                "-r", capture] + list(options))
        self.assertEqual((status, e.without_earlier_run_warning(err)), (0, ""))
        return out

    def test_every_sent_file_is_carved_byte_for_byte(self):
        out = self.carve(CAPTURE)
        transfers = transfers_of(os.path.join(out, "report.xml"))
        self.assertEqual(len(transfers), 21)  # the RETR, STOR, LIST and NLST commands tshark lists
        unmatched = list(transfers)
        for md5, command, name, kind in sent_files():
            with self.subTest(command=command, name=name, type=kind):
                # TYPE A: the wire's CR LF made the LF the server's file has.
                role = "converted" if kind == "A" else "data"
                match = next((t for t in unmatched if t["facts"]["command"] == command and
                              t["facts"]["complete"] == "yes" and
                              (t["objects"].get(role, {}).get("md5") == md5 and
                               t["objects"][role]["name"] == name or
                               # An empty file leaves its data connection no file to name an object after.
                               md5 == e.md5_bytes(b"") and not t["objects"] and t["facts"]["data_bytes"] == "0")),
                             None)
                self.assertIsNotNone(match, "no whole object of %s %s" % (command, name))
                unmatched.remove(match)
                if role in match["objects"]:
                    self.assertEqual(e.md5_file(match["objects"][role]["path"]), md5)
        # What is left is the listings: whole, from the server's side.
        self.assertEqual(sorted(t["facts"]["command"] for t in unmatched), ["LIST", "NLST"])
        for t in transfers:
            self.assertEqual(t["facts"]["complete"], "yes", t["facts"])

    def test_the_dialogue_tells_mode_rest_size_and_directory(self):
        out = self.carve(CAPTURE)
        facts = [t["facts"] for t in transfers_of(os.path.join(out, "report.xml"))]
        modes = collections.Counter(f.get("mode") for f in facts)
        self.assertEqual(set(modes), {"passive", "active"})
        resumed = [f for f in facts if f.get("rest")]
        self.assertEqual([(f["rest"], f["announced_size"], f["data_bytes"]) for f in resumed],
                         [("40000", "60000", "20000")])
        self.assertIn("/sub dir/inner;name.txt", [f.get("path") for f in facts])
        uploads = [f for f in facts if f["direction"] == "upload"]
        self.assertEqual(sorted(f["argument"] for f in uploads), ["upload.bin", "upload.txt"])
        # vsftpd names the size in its 150 reply, for an ASCII file the size on disk.
        self.assertIn(("A", "24890", "25390"),
                      [(f["type"], f.get("announced_size"), f["data_bytes"]) for f in facts])

    def test_tshark_exports_are_among_the_objects(self):
        out = self.carve(CAPTURE)
        carved = {(o["md5"], o["len"]) for t in transfers_of(os.path.join(out, "report.xml"))
                  for o in t["objects"].values()}
        for md5, size, name in tshark_objects():
            with self.subTest(name=name):
                self.assertIn((md5, int(size)), carved)

    def test_lost_segments_give_damage_marks_not_wrong_bytes(self):
        out = self.carve(LOSSY)
        truth = collections.defaultdict(set)
        for md5, _, name, _ in sent_files():
            truth[name].add(md5)
        transfers = transfers_of(os.path.join(out, "report.xml"))
        damaged = [t for t in transfers if t["facts"]["complete"] == "no"]
        self.assertTrue(damaged)
        self.assertTrue(all(t["facts"].get("damage") for t in damaged))
        self.assertIn("gap", [t["facts"]["damage"] for t in damaged])
        for t in transfers:
            if t["facts"]["complete"] != "yes" or t["facts"]["command"] in ("LIST", "NLST"):
                continue
            role = "converted" if t["facts"]["type"] == "A" else "data"
            if role in t["objects"]:
                with self.subTest(transfer=t["facts"]):
                    self.assertIn(t["objects"][role]["md5"], truth[t["objects"][role]["name"]])

    def test_the_password_only_with_credentials(self):
        reports = ("out/report.xml", "r.json", "page.html")
        self.carve(CAPTURE)
        for name in reports:
            with open(self.path(name), "rb") as f:
                self.assertNotIn(PASSWORD.encode(), f.read(), name)
        self.carve(CAPTURE, "--credentials")
        root = ET.parse(self.path("out/report.xml")).getroot()
        self.assertIn(PASSWORD, {s.get("password") for s in root.iter("ftp_session")})
        # anonymous vsftpd logins send no password at all
        self.assertIn("no", {s.get("password_sent") for s in root.iter("ftp_session")})

    def test_json_and_page_list_the_same_objects(self):
        out = self.carve(CAPTURE)
        xml_objects = sorted((o["path"], o["md5"]) for t in transfers_of(os.path.join(out, "report.xml"))
                             for o in t["objects"].values())
        json_objects, users = [], set()
        with open(self.path("r.json")) as f:
            text = f.read()
        e.assert_json_report_validates(text, ["-a"])
        for line in map(json.loads, text.splitlines()):
            ftp = line.get("brisand", {}).get("ftp")
            if not ftp:
                continue
            users.add(ftp.get("user"))
            for transfer in ftp["transfers"]:
                json_objects += [(o["file"]["path"], o["file"]["hash"]["md5"]) for o in transfer["objects"]]
        self.assertEqual(sorted(json_objects), xml_objects)
        self.assertEqual(users, {"analyst", "anonymous"})
        with open(self.path("page.html")) as f:
            page = f.read()
        self.assertIn("FTP RETR /sub dir/inner;name.txt", page)
        self.assertIn("ftp user analyst", page)

    def test_writer_threads_change_nothing(self):
        # A control connection's end stays on the reading thread while the
        # data connections' ends are made on writers: the pairing must not
        # depend on which.
        found = []
        for threads in ("1", "8"):
            out = self.carve(LOSSY, "-j", threads)
            found.append(sorted((t["facts"].get("index"), t["facts"]["command"], t["facts"].get("argument"),
                                 t["facts"]["complete"], t["facts"].get("damage"),
                                 tuple(sorted((role, o["md5"], os.path.basename(o["path"]))
                                              for role, o in t["objects"].items())))
                                for t in transfers_of(os.path.join(out, "report.xml"))))
        self.assertEqual(found[0], found[1])

    def test_a_second_run_leaves_no_stale_object(self):
        out = self.carve(CAPTURE)
        first = sorted(name for name in os.listdir(out) if "-FTP-" in name)
        stale = os.path.join(out, first[0].split("-FTP-")[0] + "-FTP-left-by-an-earlier-run")
        with open(stale, "w") as f:
            f.write("stale")
        self.carve(CAPTURE)
        self.assertEqual(sorted(name for name in os.listdir(out) if "-FTP-" in name), first)


if __name__ == "__main__":
    e.main()
