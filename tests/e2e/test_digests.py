"""A digest for every flow file: a flow whose writes were out of order (a
retransmission, segments reordered) has its file read back at its end, so
its record still gives the file's MD5. The captures are http4-small.pcap
with records repeated or swapped, so each flow file must come out as it
does from the capture as sent."""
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


if __name__ == "__main__":
    e.main()
