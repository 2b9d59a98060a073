"""Multipart bodies carved into their parts, on real traffic
(tests/data/objects, made by tools/make_object_captures.py): curl -F
uploads (plain, under hostile file names, in base64 and quoted-printable,
chunked), a multipart/mixed body from Python's email package, and nginx's
multipart/byteranges answer to a request of two ranges. The truth is the
files sent (uploads.expect: their md5; the email package's own decoding of
the mixed body) and the served file's ranges (byteranges.expect)."""
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

OBJECTS = "objects"


def expected_rows(name):
    with open(e.data(os.path.join(OBJECTS, name))) as f:
        return [line.rstrip("\n").split("\t") for line in f]


def as_reported(text):
    """A backslash as the reports write bytes that could read as an escape."""
    return text.replace("\\", "\\x5c")


def parts_of(root):
    """Each part's entry with the target of its request."""
    found = []
    for entry in root.iter("byte_run"):
        message, part = entry.find("http_message"), entry.find("http_message/mime_part")
        if part is not None:
            # The paths are one segment; the host may hold slashes.
            found.append(("/" + message.get("url", "").rsplit("/", 1)[-1], part, entry))
    return found


class MimeParts(e.TempDirTestCase):
    def carve(self, capture):
        out = self.path("out")
        status, _, err = e.run(["-AO", "--identify", "-o", out, "--json", self.path("r.json"),
                                "-r", e.data(os.path.join(OBJECTS, capture))])
        self.assertEqual((status, err), (0, ""))
        return ET.parse(os.path.join(out, "report.xml")).getroot()

    def test_every_uploaded_file_is_a_part_equal_to_the_file_sent(self):
        root = self.carve("uploads.pcap")
        carved = {}
        for path, part, entry in parts_of(root):
            if part.get("filename") is not None:
                key = (path, part.get("name", ""), part.get("filename"))
                carved[key] = (part.get("content_type"), part.get("transfer_encoding", ""),
                               entry.findtext("hashdigest"), part.get("multipart"), part.get("decoding"))
                # The file as it lies on disk is what the record says.
                self.assertEqual(e.md5_file(entry.findtext("filename")), entry.findtext("hashdigest"))
        expected = {}
        for path, name, filename, content_type, encoding, md5 in expected_rows("uploads.expect"):
            expected[(path, name, as_reported(filename))] = (content_type, encoding, md5, "complete",
                                                "complete" if encoding else None)
        self.assertEqual(carved, expected)
        # Each body says how its walk ended and how many parts it gave.
        walks = {"/" + m.get("url").rsplit("/", 1)[-1]: (m.get("multipart"), m.get("parts"))
                 for m in root.iter("http_message") if m.get("object") == "body" and m.get("kind") == "request"}
        self.assertEqual(walks, {"/form": ("complete", "3"), "/hostile": ("complete", "2"),
                                 "/encoded": ("complete", "2"), "/mixed": ("complete", "2")})
        # A form field without a file is a part too: its bytes are the value.
        fields = [entry for _, part, entry in parts_of(root) if part.get("name") == "comment"]
        self.assertEqual([e.md5_file(f.findtext("filename")) for f in fields], [e.md5_bytes(b"seen at 10:00")])

    def test_parts_are_named_as_sent_made_safe_and_typed_by_their_bytes(self):
        root = self.carve("uploads.pcap")
        names = {(path, part.get("filename")): (entry.findtext("served_name"), entry.find("file_type").get("mismatch"))
                 for path, part, entry in parts_of(root) if part.get("filename")}
        self.assertEqual(names["/hostile", "../../bin/tool"], (".__.__bin_tool", None))
        self.assertEqual(names["/hostile", as_reported("a/b\\c.zip")], ("a_b_c.zip", None))
        # An executable sent as image/png is said to be one; sent as one, not.
        self.assertEqual(names["/encoded", "logo.exe"], ("logo.exe", "yes"))
        self.assertEqual(names["/mixed", "logo.exe"], ("logo.exe", None))
        with open(self.path("r.json")) as f:
            parts = [obj for line in map(json.loads, f)
                     for message in line.get("brisand", {}).get("http", {}).get("messages", [])
                     for obj in message["objects"] if obj["role"] == "part"]
        self.assertEqual(len(parts), len(parts_of(root)))
        self.assertIn({"index": "1", "name": "logo", "filename": "logo.exe", "content_type": "image/png",
                       "transfer_encoding": "base64", "decoding": "complete", "multipart": "complete"},
                      [p["mime_part"] for p in parts])

    def test_a_byteranges_answer_gives_each_range(self):
        root = self.carve("ranges.pcap")
        ranges = {part.get("content_range"): entry.findtext("hashdigest")
                  for _, part, entry in parts_of(root) if part.get("content_range")}
        self.assertEqual(ranges, {"bytes " + r: md5 for _, r, md5 in expected_rows("byteranges.expect")})


if __name__ == "__main__":
    e.main()
