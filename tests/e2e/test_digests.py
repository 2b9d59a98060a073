"""A digest for every flow file: a flow whose writes were out of order (a
retransmission, segments reordered) has its file read back at its end, so
its record still gives the file's MD5. The captures are http4-small.pcap
with records repeated or swapped, so each flow file must come out as it
does from the capture as sent."""
import hashlib
import json
import os
import struct
import xml.etree.ElementTree as ET

import e2e_util as e


def split_records(blob):
    """The classic pcap's file header and its records, each with its header."""
    records, at = [], 24
    while at + 16 <= len(blob):
        caplen = struct.unpack_from("<I", blob, at + 8)[0]
        records.append(blob[at:at + 16 + caplen])
        at += 16 + caplen
    return blob[:24], records


def digests(outdir):
    root = ET.parse(os.path.join(outdir, "report.xml")).getroot()
    return {os.path.basename(r.findtext("filename")): (r.findtext("hashdigest"),
                                                       int(r.find("brisand").get("out_of_order_count")))
            for r in root.iter("fileobject")}


class Digests(e.TempDirTestCase):
    def test_out_of_order_flows_get_the_digest_of_their_file(self):
        with open(e.data("http4-small.pcap"), "rb") as f:
            header, records = split_records(f.read())
        # Frame 38 is the 9980-byte response, 26 and 29 the two responses
        # of one kept-alive connection (numbers from 1).
        cases = {
            "a spurious retransmission": records[:39] + [records[37]] + records[39:],
            "two segments swapped": records[:25] + [records[28], records[26], records[27], records[25]] + records[29:],
        }
        for options in (["-FM"], ["-a", "-j", "4"], ["-FM", "-j", "1"]):
            whole = self.path("whole%d" % len(options))
            status, _, err = e.run(options + ["-o", whole, "-r", e.data("http4-small.pcap")])
            self.assertEqual(status, 0, err)
            expected = digests(whole)
            for what, changed in cases.items():
                with self.subTest(what=what, options=options):
                    capture = self.write(what.replace(" ", "-") + ".pcap", header + b"".join(changed))
                    outdir = self.path(what.replace(" ", "-") + "%d" % len(options))
                    status, _, err = e.run(options + ["-o", outdir, "-r", capture])
                    self.assertEqual(status, 0, err)
                    got = digests(outdir)
                    self.assertEqual(sorted(got), sorted(expected))
                    reordered = [name for name, (_, out_of_order) in got.items() if out_of_order]
                    self.assertTrue(reordered)
                    for name, (md5, _) in got.items():
                        self.assertEqual(md5, expected[name][0], name)
                        self.assertEqual(md5, e.md5_file(os.path.join(outdir, name)), name)

    def test_the_digests_hash_chooses_for_flows_and_objects(self):
        for names in ("md5,sha1,sha256", "sha256"):
            with self.subTest(names=names):
                outdir = self.path(names.replace(",", "-"))
                status, _, err = e.run(["-a", "--hash", names, "--json", outdir + ".json", "-o", outdir,
                                        "-r", e.data("http4-small.pcap")])
                self.assertEqual(status, 0, err)
                chosen = names.split(",")
                root = ET.parse(os.path.join(outdir, "report.xml")).getroot()
                entries = [r for r in root.iter("fileobject")] + [r for r in root.iter("byte_run")]
                self.assertGreater(len(entries), 12)
                for entry in entries:
                    path = entry.findtext("filename")
                    with open(path, "rb") as f:
                        content = f.read()
                    got = {d.get("type"): d.text for d in entry.findall("hashdigest")}
                    self.assertEqual(got, {name.upper(): hashlib.new(name, content).hexdigest() for name in chosen},
                                     path)
                with open(outdir + ".json") as f:
                    lines = [l for l in map(json.loads, f) if l["brisand"]["kind"] == "flow"]
                for line in lines:
                    with open(line["file"]["path"], "rb") as f:
                        content = f.read()
                    self.assertEqual(line["file"]["hash"], {name: hashlib.new(name, content).hexdigest()
                                                            for name in chosen})

    def test_an_unknown_digest_is_refused(self):
        status, _, err = e.run(["--hash", "md5,crc32", "-o", self.path("out"), "-r", e.data("http4-small.pcap")])
        self.assertEqual(status, 1)
        self.assertIn("--hash: unknown digest 'crc32' (md5, sha1, sha256)", err)
        self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    e.main()
