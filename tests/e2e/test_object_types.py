"""Every object identified and named as served: nginx serving a PNG, a PDF,
a ZIP and two executables, one of them as logo.png, one file under a
hostile Content-Disposition name (tests/data/objects, made by
tools/make_object_captures.py). The truth is the served files: their md5,
file(1)'s MIME type of them, and the name a client saves them under."""
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

CAPTURE = e.data(os.path.join("objects", "served-types.pcap"))
# The name from the wire, made safe: no separator, no "..".
SAFE_NAMES = {"../../invoice.pdf": ".__.__invoice.pdf"}


def served_files():
    with open(e.data(os.path.join("objects", "served-types.expect"))) as f:
        for line in f:
            path, md5, mime, name, contradicted = line.rstrip("\n").split("\t")
            yield path, md5, mime, SAFE_NAMES.get(name, name), contradicted == "contradicted"


class ObjectTypes(e.TempDirTestCase):
    def test_each_served_file_is_identified_and_named(self):
        out = self.path("out")
        status, _, err = e.run(["-a", "--identify", "-o", out, "--json", self.path("r.json"), "-r", CAPTURE])
        self.assertEqual((status, err), (0, ""))
        bodies = {}
        for entry in ET.parse(os.path.join(out, "report.xml")).getroot().iter("byte_run"):
            message = entry.find("http_message")
            if message is None or message.get("object") != "body" or message.get("kind") != "response":
                continue
            bodies[message.get("url")] = entry
        for path, md5, mime, name, contradicted in served_files():
            with self.subTest(path=path):
                entry = bodies["http://127.0.0.1:8081" + path]
                self.assertEqual(entry.findtext("hashdigest"), md5)
                self.assertEqual(entry.findtext("served_name"), name)
                file_type = entry.find("file_type")
                self.assertEqual(file_type.get("mime_type"), mime)
                self.assertTrue(file_type.text)
                self.assertEqual(file_type.get("mismatch") == "yes", contradicted)
        with open(self.path("r.json")) as f:
            lines = [line for line in map(json.loads, f) if "brisand" in line]
        names = set()
        for line in lines:
            for message in line["brisand"].get("http", {}).get("messages", []):
                for obj in message["objects"]:
                    if obj["role"] == "body" and message["kind"] == "response":
                        names.add((message["url"]["path"], obj["file"]["name"], obj["file"]["mime_type"]))
        # The path as the request sent it, percent-encoding and all.
        self.assertEqual(names, {(path, name, mime) for path, _, mime, name, _ in served_files()})


if __name__ == "__main__":
    e.main()
