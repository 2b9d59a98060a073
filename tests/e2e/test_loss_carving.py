"""Carving past losses, on real traffic: curl fetching 150 files from nginx
over one keep-alive HTTP/1.1 connection (text gzip and chunked, the rest
with a Content-Length), in cleartext and over TLS 1.2, with 1% of the data
segments removed (tests/data/loss, tools/make_loss_captures.py). Which
responses are still whole on the wire was found when the captures were
made, from the traffic before the loss and, for TLS, from its records
opened by Python's cryptography package. Every such response is carved
byte for byte; nothing else is called complete, and a body over a hole
says so with its own coverage."""
import collections
import hashlib
import json
import os
import xml.etree.ElementTree as ET

import e2e_util as e

LOSS = os.path.join("loss")
CASES = {
    # name: capture, the run's extra arguments, the framings of the bodies
    # a loss damaged (over TLS a lost record of 16 KiB takes the small
    # chunked responses whole, header and all)
    "cleartext": ("curl-loss.pcap", [], {"chunked", "content_length"}),
    # Only the server's direction, as a one-sided tap gives it: nothing to
    # pair with, every response found by its status line.
    "server side only": ("curl-loss.pcap", ["src", "port", "8080"], {"chunked", "content_length"}),
    "tls": ("curl-tls-loss.pcap", ["--tls-keylog", e.data(os.path.join(LOSS, "tls12-loss.keys"))],
            {"content_length"}),
}


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def response_bodies(report):
    """Each response body carved: the md5 of what it holds as served (the
    decoded body when there is one), whether the record calls it complete,
    and its body element and entry."""
    bodies = []
    for record in ET.parse(report).getroot().iter("fileobject"):
        by_index = collections.defaultdict(dict)
        for run in record.iter("byte_run"):
            message = run.find("http_message")
            if message is not None and message.get("kind") == "response":
                by_index[message.get("index")][message.get("object")] = (run, message)
        for objects in by_index.values():
            if "body" not in objects:
                continue
            run, message = objects["body"]
            content = objects.get("decoded", objects["body"])
            complete = message.get("complete") == "yes" and content[1].get("decoding", "complete") == "complete"
            bodies.append({"md5": md5_of(content[0].findtext("filename")), "complete": complete,
                           "message": message, "run": run})
    return bodies


class CarvingPastLoss(e.TempDirTestCase):
    def carve(self, capture, extra):
        outdir = self.path(capture + ".out")
        status, _, err = e.run(["-a", "-AO", "--json", outdir + ".json", "-o", outdir,
                                "-r", e.data(os.path.join(LOSS, capture))] + extra)
        self.assertEqual(status, 0, err)
        return response_bodies(os.path.join(outdir, "report.xml"))

    def test_every_response_whole_on_the_wire_is_carved_and_nothing_else_is_complete(self):
        with open(e.data(os.path.join(LOSS, "served.md5"))) as f:
            served = {line.split()[0] for line in f}
        for name, (capture, extra, _) in CASES.items():
            with self.subTest(name):
                with open(e.data(os.path.join(LOSS, capture.replace(".pcap", ".expect.json")))) as f:
                    expected = json.load(f)
                whole = collections.Counter(r["md5"] for r in expected if r["whole_on_wire"])
                self.assertGreater(len(expected) - sum(whole.values()), 5, "the loss takes some responses")
                bodies = self.carve(capture, extra)
                complete = collections.Counter(b["md5"] for b in bodies if b["complete"])
                self.assertEqual(whole - complete, collections.Counter(), "whole on the wire, not carved whole")
                self.assertEqual([m for m in complete if m not in served], [], "called complete, and no served file")

    def test_a_body_over_a_hole_carries_its_damage(self):
        for name, (capture, extra, framings) in CASES.items():
            with self.subTest(name):
                damaged = [b for b in self.carve(capture, extra) if b["message"].get("damage") == "gap"]
                self.assertEqual({b["message"].get("framing") for b in damaged}, framings)
                for body in damaged:
                    message, coverage = body["message"], body["run"].find("coverage")
                    self.assertEqual((message.get("complete"), message.get("outcome")), ("no", "damaged"))
                    self.assertIsNotNone(coverage)
                    self.assertEqual(coverage.get("hole_bytes"), message.get("gap_bytes"))
                    self.assertEqual(int(coverage.get("captured_bytes")) + int(coverage.get("hole_bytes")),
                                     int(message.get("body_bytes")))
                    holes = [(int(h.get("offset")), int(h.get("len"))) for h in coverage.iter("hole")]
                    self.assertEqual(len(holes), int(coverage.get("holes")))
                    self.assertTrue(all(o + n <= int(message.get("body_bytes")) for o, n in holes))


if __name__ == "__main__":
    e.main()
