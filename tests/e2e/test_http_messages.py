"""Every HTTP/1.x message carved (-AO, part of -a) on real traffic: a server of
tools/make_http_captures.py serving files in every coding and framing, with
keep-alive, pipelining, HEAD, 204, 100-continue and uploads. Every served and
uploaded file must be among the decoded objects, and the object count must
be tshark's --export-objects http count, but for the differences named
below. Also: hostile entries named like objects, stale objects of an
earlier run, and a flow file with a hole."""
import os
import re
import signal
import stat
import subprocess
import time
import xml.etree.ElementTree as ET

import e2e_util as e
from test_damage import eth_ipv4, tcp

CAPTURES = {
    "http-codings.pcap": ["hello.txt", "story.txt", "page.html", "data.bin"],
    "http-pipelined.pcap": ["hello.txt", "story.txt", "page.html"],
    "http-uploads.pcap": ["upload1.bin", "upload2.txt", "upload3.txt"],
}

# Objects brisand carves that tshark 4.0's --export-objects http leaves out:
# on http-codings, the zstd body and the one coded "gzip, br" (tshark exports
# neither; brisand's decoded objects have the served files' md5, checked
# below); on http-pipelined, three of the five pipelined responses (tshark
# exports one response for the segment that carries them all).
BEYOND_TSHARK = {"http-codings.pcap": 2, "http-pipelined.pcap": 3, "http-uploads.pcap": 0}


def read_pairs(name):
    """Lines of two words, as a dict from the first to the second."""
    with open(e.data(name)) as f:
        return dict(line.split() for line in f if line.strip())


SERVED = {name: md5 for md5, name in read_pairs("http-objects.md5").items()}
TSHARK = {name: int(count) for name, count in read_pairs("http-objects.tshark").items()}


class HttpMessages(e.TempDirTestCase):
    def carve(self, capture, *options, outdir=None):
        outdir = outdir or self.path(os.path.basename(capture) + ".out")
        status, out, err = e.run(list(options) + ["-o", outdir, "-r", capture], timeout=60)
        ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
        self.assertTrue(ok, why)
        return status, err, outdir

    def messages(self, outdir):
        root = ET.parse(os.path.join(outdir, "report.xml")).getroot()
        return [(run, run.find("http_message")) for run in root.iter("byte_run")
                if run.find("http_message") is not None]

    def test_served_files_are_among_the_decoded_objects(self):
        for capture, files in CAPTURES.items():
            with self.subTest(capture=capture):
                status, err, outdir = self.carve(e.data(capture), "-a")
                self.assertEqual((status, err), (0, ""))
                carved = {}
                for run, message in self.messages(outdir):
                    name = run.findtext("filename")
                    self.assertEqual(int(run.get("len")), os.path.getsize(name))
                    self.assertEqual(run.findtext("hashdigest"), e.md5_file(name))
                    carved.setdefault(message.get("object"), []).append((name, message))
                found = {e.md5_file(n) for role in ("body", "decoded") for n, _ in carved.get(role, [])}
                for served in files:
                    self.assertIn(SERVED[served], found, served)
                self.assertEqual(len(carved["body"]), TSHARK[capture] + BEYOND_TSHARK[capture])
                for _, message in carved.get("decoded", []):
                    self.assertEqual(message.get("decoding"), "complete")

    def test_keepalive_with_segments_removed_resumes_after_each_gap(self):
        # http-keepalive-lost.pcap is http-keepalive.pcap without three whole
        # responses and two bodies (editcap): what is left of the others
        # lies between holes and runs of zeros.
        status, err, outdir = self.carve(e.data("http-keepalive.pcap"), "-AO")
        self.assertEqual((status, err), (0, ""))
        bodies = [m for _, m in self.messages(outdir) if m.get("object") == "body"]
        self.assertEqual(len(bodies), TSHARK["http-keepalive.pcap"])

        with open(e.data("http-keepalive-lost.tshark")) as f:
            lines = [line.split() for line in f]
        starts = next(int(count) for word, count in lines if word == "responses")
        exported = sorted(md5 for word, md5 in lines if word == "exported")
        self.assertEqual(len(exported), TSHARK["http-keepalive-lost.pcap"])
        status, err, outdir = self.carve(e.data("http-keepalive-lost.pcap"), "-AO")
        self.assertEqual((status, err), (0, ""))
        carved = self.messages(outdir)
        responses = [m for _, m in carved if m.get("object") == "header" and m.get("kind") == "response"]
        self.assertEqual(len(responses), starts)
        # Every response tshark exports is whole here too, and the others
        # are those whose bodies were removed.
        whole = sorted(e.md5_file(run.findtext("filename")) for run, m in carved
                       if m.get("object") == "body" and m.get("kind") == "response" and m.get("complete") == "yes")
        self.assertEqual(whole, exported)
        # The first response is paired; those after the first gap are not.
        self.assertEqual(responses[0].get("request_target"), "/slice/0/700")
        self.assertEqual([m.get("after_gap") for m in responses], [None, None] + ["yes"] * (starts - 2))
        self.assertEqual({m.get("request_target") for m in responses[2:]}, {None})
        root = ET.parse(os.path.join(outdir, "report.xml")).getroot()
        summaries = {s.get("count"): (s.get("stop"), s.get("gaps")) for s in root.iter("http_messages")}
        self.assertEqual(summaries[str(starts)], ("end_of_flow", "3"))

    def test_pairing_head_204_and_interim_responses(self):
        _, _, outdir = self.carve(e.data("http-pipelined.pcap"), "-AO")
        headers = [m for _, m in self.messages(outdir) if m.get("object") == "header"]
        responses = [(m.get("status"), m.get("request_method"), m.get("request_target"))
                     for m in headers if m.get("kind") == "response"]
        self.assertIn(("200", "HEAD", "/plain/story.txt"), responses)
        self.assertIn(("204", "GET", "/nocontent"), responses)
        bodies = {(m.get("index"), m.get("kind")) for _, m in self.messages(outdir)
                  if m.get("object") == "body"}
        head_index = next(m.get("index") for m in headers if m.get("request_method") == "HEAD")
        self.assertNotIn((head_index, "response"), bodies)

        _, _, outdir = self.carve(e.data("http-uploads.pcap"), "-AO")
        headers = [m for _, m in self.messages(outdir) if m.get("object") == "header"]
        self.assertIn("yes", [m.get("interim") for m in headers if m.get("status") == "100"])
        methods = {m.get("method") for m in headers if m.get("kind") == "request"}
        self.assertEqual(methods, {"PUT", "POST"})

    def flow_names(self, outdir):
        return [n for n in os.listdir(outdir) if re.fullmatch(r"[0-9.]+-[0-9.]+", n)]

    def test_entries_named_like_objects_are_refused_recorded_and_fail_the_run(self):
        # The sweep at a flow file's creation stops at the first message
        # index with no object, so entries for later indexes meet the
        # carver itself: it must neither write through nor block on them,
        # and an object it could not keep is missing evidence: its record
        # says why, and the run ends with status 1.
        outdir = self.path("hostile")
        self.carve(e.data("http-codings.pcap"), "-AO", outdir=outdir)
        server = next(n for n in self.flow_names(outdir) if n.startswith("127.000.000.001.08080"))
        for name in os.listdir(outdir):
            if name != "report.xml":
                os.unlink(os.path.join(outdir, name))
        victim = self.write("victim", b"keep me")
        link = os.path.join(outdir, server + "-HTTP-5")
        fifo = os.path.join(outdir, server + "-HTTP-6-BODY")
        hard = os.path.join(outdir, server + "-HTTP-7")
        os.symlink(victim, link)
        os.mkfifo(fifo)
        os.link(victim, hard)
        status, err, _ = self.carve(e.data("http-codings.pcap"), "-AO", outdir=outdir)
        self.assertEqual(status, 1)
        self.assertEqual(e.messages(e.without_earlier_run_warning(err)),
                         "refusing to write %s: a symbolic link\n"
                         "refusing to write %s: not a regular file\n"
                         "refusing to write %s: a regular file with other links\n"
                         "warning: 3 objects could not be written whole\n" % (link, fifo, hard))
        with open(victim, "rb") as f:
            e.assert_same_bytes(self, f.read(), b"keep me")
        self.assertTrue(os.path.islink(link))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        root = ET.parse(os.path.join(outdir, "report.xml")).getroot()
        refused = {x.findtext("filename"): (x.get("errno"), x.get("reason"))
                   for x in root.iter("open_error")}
        self.assertEqual(refused, {link: ("40", "a symbolic link"),
                                   fifo: ("6", "not a regular file"),
                                   hard: ("1", "a regular file with other links")})
        # The rest of the connection is carved as usual.
        self.assertTrue(os.path.exists(os.path.join(outdir, server + "-HTTP-6")))
        self.assertTrue(os.path.exists(os.path.join(outdir, server + "-HTTP-7-BODY")))

    def test_a_refused_first_response_object_is_recorded_too(self):
        outdir = self.path("split")
        self.carve(e.data("http4.pcap"), "-AH", outdir=outdir)
        header = next(n for n in os.listdir(outdir) if n.endswith("-HTTP"))
        os.unlink(os.path.join(outdir, header))
        os.symlink(self.write("victim", b"keep me"), os.path.join(outdir, header))
        # The flow file is left empty, so no sweep removes the link first.
        flow = os.path.join(outdir, header[:-len("-HTTP")])
        open(flow, "wb").close()
        status, err, _ = self.carve(e.data("http4.pcap"), "-AH", outdir=outdir)
        self.assertEqual(status, 1, err)
        root = ET.parse(os.path.join(outdir, "report.xml")).getroot()
        refused = [(x.findtext("filename"), x.get("reason")) for x in root.iter("open_error")]
        self.assertEqual(refused, [(os.path.join(outdir, header), "a symbolic link")])
        e.assert_same_bytes(self, open(self.path("victim"), "rb").read(), b"keep me")

    def test_stale_objects_of_an_earlier_run_are_removed(self):
        outdir = self.path("rerun")
        self.carve(e.data("http-codings.pcap"), "-a", outdir=outdir)
        server = next(n for n in self.flow_names(outdir) if n.startswith("127.000.000.001.08080"))
        stale = [server + s for s in ("-HTTP-11", "-HTTP-11-BODY", "-HTTP-12-BODY-DECODED")]
        for name in stale:
            self.write(os.path.join("rerun", name), b"stale")
        victim = self.write("victim", b"keep me")
        os.symlink(victim, os.path.join(outdir, server + "-HTTP-13"))
        status, _, _ = self.carve(e.data("http-codings.pcap"), "-AH", outdir=outdir)
        self.assertEqual(status, 0)
        left = set(os.listdir(outdir))
        for name in stale + [server + "-HTTP-13", server + "-HTTP-1", server + "-HTTP-10-BODY"]:
            self.assertNotIn(name, left)
        self.assertIn(server + "-HTTPBODY", left)
        with open(victim, "rb") as f:
            e.assert_same_bytes(self, f.read(), b"keep me")

    def test_a_hole_is_copied_as_a_hole_and_named_in_the_record(self):
        gap = 150 * 1000 * 1000
        capture = self.write("hole.pcap", hole_capture(gap_bytes=gap))
        status, err, outdir = self.carve(capture, "-a", "-m", "200000000")
        self.assertEqual((status, err), (0, ""))
        flow = os.path.join(outdir, e.default_flow_name("10.0.0.1", 1234, "10.0.0.2", 80))
        for obj in (flow + "-HTTP-1-BODY", flow + "-HTTPBODY"):
            info = os.stat(obj)
            self.assertGreater(info.st_size, gap)
            self.assertLess(info.st_blocks * 512, 1 << 20, obj)
        with open(flow + "-HTTP-1-BODY", "rb") as f:
            self.assertEqual(f.read(2), b"AB")
            f.seek(gap)
            e.assert_same_bytes(self, f.read(), b"CD")
        body = next(m for _, m in self.messages(outdir) if m.get("object") == "body")
        self.assertEqual((body.get("complete"), body.get("damage")), ("no", "gap"))
        self.assertGreater(int(body.get("gap_bytes")), gap - 8192)

    def test_termination_stops_a_long_copy_cleanly(self):
        # A 2 GB hole costs no disk, but its digest still reads 2 GB of
        # zeros per object: seconds, during which SIGTERM must be honoured.
        gap = 2000 * 1000 * 1000
        capture = self.write("long.pcap", hole_capture(gap_bytes=gap))
        outdir = self.path("long.out")
        proc = subprocess.Popen([e.BINARY, "-a", "-m", "2100000000", "-o", outdir, "-r", capture],
                                  stderr=subprocess.PIPE)
        time.sleep(0.5)
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(proc.returncode, 0, err)
        report = os.path.join(outdir, "report.xml")
        ok, why = e.xml_is_well_formed(report)
        self.assertTrue(ok, why)
        text = open(report).read()
        self.assertIn("interrupted='yes'", text)


def hole_capture(gap_bytes):
    """A response whose body has two bytes at its start and two more
    gap_bytes further on: the flow file has a hole between them."""
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (gap_bytes + 2)
    first = tcp(head + b"AB", seq=1000)
    second = tcp(b"CD", seq=1000 + len(head) + gap_bytes)
    return e.pcap_bytes(1, [(1, 0, eth_ipv4(first)), (2, 0, eth_ipv4(second))])


if __name__ == "__main__":
    e.main()
