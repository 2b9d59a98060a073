"""HTTP/2 carving on real cleartext traffic: every stream's header fields
are those tshark decodes, every body is the file the server sent (or the
client uploaded), and the report names each object and each stream's
facts. Expectations under tests/data/h2 were made once with tshark
(tools/h2_tshark_expect.py) and with the served files' md5."""
import glob
import json
import os
import re
import struct
import xml.etree.ElementTree as ET

import e2e_util as e

H2 = os.path.join(e.DATA, "h2")
CAPTURES = ["h2c2", "h2-push-padded", "h2-python"]
# tshark 4.0 reassembles padded DATA frames wrongly (padding counted in, or
# bytes lost), so only these captures' bodies are compared with tshark's;
# every body is compared with the served files.
TSHARK_BODIES_RIGHT = {"h2c2", "h2-python"}
# Fields tshark decodes but does not show: the 40 KB x-big value.
NOT_SHOWN_BY_TSHARK = {"x-big"}
OBJECT_RE = re.compile(r"^[0-9.]+\.(\d{5})-[0-9.]+\.(\d{5})(?:-TLS)?-H2-(\d+)"
                       r"(-BODY|-BODY-DECODED|-TRAILERS|-PROMISE)?$")


def served_md5s(capture):
    """The md5 of the files the capture's servers sent and its clients uploaded."""
    md5s = {}
    name = "h2c2-served-files.md5" if capture == "h2c2" else "served-files.md5"
    with open(os.path.join(H2, name)) as f:
        for line in f:
            digest, served = line.split()
            md5s[served] = digest
    return md5s


def unescaped(text):
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def tshark_lines(capture):
    """(direction, stream, kind) -> header lines, and (direction, stream) ->
    the md5 of the body, as tshark decodes the capture."""
    headers, bodies = {}, {}
    with open(os.path.join(H2, capture + ".tshark")) as f:
        for line in f:
            direction, stream, kind, rest = line.rstrip("\n").split(" ", 3)
            key = (direction, int(stream), "promise" if kind == "promise" else "header")
            if kind == "body":
                bodies[(direction, int(stream))] = rest.split()[0]
            else:
                headers.setdefault(key, []).append(rest)
    return headers, bodies


def carved_headers(outdir):
    """(direction, stream, kind) -> "name: value" lines of the head,
    trailer and promise files, in the order tshark lists them."""
    found = {}
    for path in sorted(glob.glob(os.path.join(outdir, "*-H2-*"))):
        m = OBJECT_RE.match(os.path.basename(path))
        if not m or m.group(4) in ("-BODY", "-BODY-DECODED"):
            continue
        key = ("%d>%d" % (int(m.group(1)), int(m.group(2))), int(m.group(3)),
               "promise" if m.group(4) == "-PROMISE" else "header")
        with open(path, encoding="latin-1") as f:
            lines = [unescaped(line.rstrip("\r\n")) for line in f if line.strip()]
        if m.group(4) == "-TRAILERS":
            found[key] = found.get(key, []) + lines
        else:
            found[key] = lines + found.get(key, [])
    return found


def streams_in_report(outdir):
    """(flow file name, stream id) -> the http2_stream element's attributes."""
    streams = {}
    for record in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject"):
        name = os.path.basename(record.findtext("filename"))
        for stream in record.iter("http2_stream"):
            streams[(name, int(stream.get("id")))] = stream.attrib
    return streams


def json_h2_objects(line):
    """Every HTTP/2 object of a JSON report's line."""
    h2 = line.get("brisand", {}).get("http2", {})
    return [o for stream in h2.get("streams", []) for o in stream["objects"]]


def pcap_records(path):
    """A classic pcap's header, then each record with its own header."""
    with open(path, "rb") as f:
        blob = f.read()
    parts, at = [blob[:24]], 24
    while at < len(blob):
        caplen = struct.unpack_from("<I", blob, at + 8)[0]
        parts.append(blob[at:at + 16 + caplen])
        at += 16 + caplen
    return parts


class Http2Carving(e.TempDirTestCase):
    def carve(self, capture, *options):
        outdir = self.path(capture + "".join(options))
        status, out, err = e.run(list(options) + ["-a", "-o", outdir, "-r", os.path.join(H2, capture + ".pcap")])
        self.assertEqual((status, out, e.without_earlier_run_warning(err)), (0, b"", ""))
        self.assertTrue(e.xml_is_well_formed(os.path.join(outdir, "report.xml")))
        return outdir

    def test_header_fields_are_those_tshark_decodes(self):
        for capture in CAPTURES:
            with self.subTest(capture=capture):
                expected, _ = tshark_lines(capture)
                carved = carved_headers(self.carve(capture))
                for key, lines in expected.items():
                    ours = [l for l in carved.get(key, []) if l.split(":", 1)[0] not in NOT_SHOWN_BY_TSHARK
                            or l.startswith(":")]
                    self.assertEqual(ours, lines, key)
                # The upgraded request (stream 1 of the client) is HTTP/1.1 to tshark.
                extra = set(carved) - set(expected)
                self.assertTrue(all(k[1] == 1 and k[0].endswith(">8083") for k in extra), extra)

    def test_bodies_are_the_served_files(self):
        for capture in CAPTURES:
            with self.subTest(capture=capture):
                outdir = self.carve(capture)
                _, tshark_bodies = tshark_lines(capture)
                served_md5 = served_md5s(capture)
                checked = compared_with_tshark = 0
                for (name, stream), facts in streams_in_report(outdir).items():
                    base = os.path.join(outdir, "%s-H2-%d-BODY" % (name, stream))
                    if not os.path.exists(base):
                        continue
                    decoded = base + "-DECODED"
                    body = decoded if os.path.exists(decoded) else base
                    served = os.path.basename(facts["path"])
                    if facts["kind"] == "request":
                        served = "upload.txt" if facts["path"] == "/big.txt" else "big.txt"
                    elif facts["path"] == "/echo":
                        served = "big.txt"
                    self.assertEqual(e.md5_file(body), served_md5[served], (name, stream))
                    m = OBJECT_RE.match(os.path.basename(base))
                    key = ("%d>%d" % (int(m.group(1)), int(m.group(2))), stream)
                    # tshark shows no body for a single deflated DATA frame.
                    if capture in TSHARK_BODIES_RIGHT and key in tshark_bodies:
                        self.assertEqual(e.md5_file(base), tshark_bodies[key], key)
                        compared_with_tshark += 1
                    checked += 1
                self.assertGreater(checked, 2)
                if capture in TSHARK_BODIES_RIGHT:
                    self.assertGreater(compared_with_tshark, 2)

    def test_stream_facts(self):
        # (capture, server port, client-side facts of one stream, attributes expected)
        cases = [
            ("h2c2", 8080, 15, {"kind": "response", "path": "/big.txt", "codings": "gzip",
                                 "decoding": "complete", "decoded_bytes": "40000", "outcome": "complete"}),
            ("h2c2", 8083, 1, {"kind": "response", "path": "/index.html", "status": "200",
                                "content_length": "40", "body_bytes": "40"}),
            ("h2-push-padded", 8085, 2, {"promised_by": "13", "path": "/small.txt", "status": "200"}),
            ("h2-python", 8086, 13, {"interim_statuses": "103", "status": "200"}),
            ("h2-python", 8086, 1, {"path": "/reset/big.txt", "outcome": "reset", "reset_by": "server",
                                     "reset_code": "8", "body_bytes": "0"}),
        ]
        for capture, port, stream, expected in cases:
            with self.subTest(capture=capture, stream=stream):
                streams = streams_in_report(self.carve(capture))
                matching = [facts for (name, sid), facts in streams.items()
                            if sid == stream and name.startswith("127.000.000.001.%05d-" % port)
                            and facts.get("path") == expected.get("path", facts.get("path"))]
                self.assertTrue(matching, streams.keys())
                for facts in matching:
                    for attribute, value in expected.items():
                        self.assertEqual(facts.get(attribute), value, attribute)

    # h2c2's first connection with two of the server's segments removed
    # (editcap): the head of /big.txt's response, then 8688 bytes that end
    # its second DATA frame and hold its third's header. The frames between
    # the losses are found again, the body keeps its place with the lost
    # bytes zeros, and the stream says it has a gap. The body's expected
    # digest is tshark's two DATA payloads of the uncut capture, the lost
    # stretch zeroed.
    def test_bodies_are_carved_between_and_after_losses(self):
        outdir = self.carve("h2c2-lost")
        server = "127.000.000.001.08080-127.000.000.001.38118"
        streams = streams_in_report(outdir)
        big = streams[(server, 15)]
        self.assertEqual((big["outcome"], big["body_bytes"], big["gap_bytes"], big["headers"]),
                         ("gap", "16384", "7714", "unknown"))
        self.assertEqual(e.md5_file(os.path.join(outdir, server + "-H2-15-BODY")), "5313ac27eb81471aa8e401eec2a41573")
        # The body says which of its bytes are zeros for lost ones, in the
        # XML and in the JSON.
        coverage = [(c.attrib, [h.attrib for h in c.iter("hole")])
                    for run in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("byte_run")
                    if run.findtext("filename").endswith("-H2-15-BODY") for c in run.iter("coverage")]
        expected = ({"captured_bytes": "8670", "holes": "1", "hole_bytes": "7714", "truncated_segments": "0",
                     "truncated_bytes": "0"}, [{"offset": "8670", "len": "7714"}])
        self.assertEqual(coverage, [expected])
        json_path = self.path("lost.json")
        status, _, _ = e.run(["-a", "-o", self.path("lost-json"), "--json", json_path,
                              "-r", os.path.join(H2, "h2c2-lost.pcap")])
        self.assertEqual(status, 0)
        objects = [o for line in open(json_path) for o in json_h2_objects(json.loads(line)) if "coverage" in o]
        self.assertEqual([o["coverage"] for o in objects],
                         [{"captured_bytes": 8670, "holes": 1, "hole_bytes": 7714, "truncated_segments": 0,
                           "truncated_bytes": 0, "hole_ranges": [{"offset": 8670, "len": 7714}]}])
        self.assertEqual((streams[(server, 17)]["outcome"], streams[(server, 17)]["body_bytes"]), ("complete", "11"))
        self.assertEqual(streams[(server, 13)]["outcome"], "complete")
        connection = [c.attrib for c in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("http2_connection")
                      if c.get("direction") == "server"]
        self.assertEqual([(c["resyncs"], c["stop"]) for c in connection], [("2", "end_of_flow")])

    # The same over TLS: h2tls.pcap less the segment of a record that held
    # /big.txt's head and 16 KB of its body (tls_gap). The stream's last
    # DATA frame is found after the loss; the body lacks its start, and
    # says so rather than complete.
    def test_a_stream_that_lost_its_start_is_not_complete(self):
        outdir = self.path("h2tls-lost")
        status, _, _ = e.run(["-a", "-o", outdir, "--tls-keylog", os.path.join(TLS, "h2tls.keys"),
                              "-r", os.path.join(TLS, "h2tls-lost.pcap")])
        self.assertEqual(status, 0)
        responses = [s.attrib for s in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("http2_stream")
                     if s.get("kind") == "response" and s.get("id") == "3"]
        self.assertEqual([(s["outcome"], s.get("start_lost"), s["body_bytes"]) for s in responses],
                         [("gap", "yes", "5076")])

    # h2c2's first connection from its 9th frame on (editcap -r 9-24): no
    # handshake, no preface, no SETTINGS; the server's direction begins
    # with /index.html's DATA. It is read as met in its middle, and the
    # bodies are the served files (h2c2-served-files.md5); the first lost
    # its head, and says so.
    def test_a_connection_met_in_its_middle_is_read(self):
        outdir = self.carve("h2c2-mid")
        server = "127.000.000.001.08080-127.000.000.001.38118"
        served = served_md5s("h2c2")
        body = lambda stream, suffix: e.md5_file(os.path.join(outdir, "%s-H2-%d%s" % (server, stream, suffix)))
        self.assertEqual(body(15, "-BODY-DECODED"), served["big.txt"])
        self.assertEqual(body(17, "-BODY"), served["small.txt"])
        self.assertEqual(body(13, "-BODY"), served["index.html"])
        streams = streams_in_report(outdir)
        self.assertEqual((streams[(server, 13)]["outcome"], streams[(server, 13)].get("start_lost")), ("gap", "yes"))
        self.assertEqual((streams[(server, 17)]["outcome"], streams[(server, 17)]["status"]), ("complete", "200"))
        starts = [(c.get("start"), c.get("direction"))
                  for c in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("http2_connection")]
        self.assertEqual(starts, [("mid_connection", "server")])

    def test_connection_start_is_named(self):
        outdir = self.carve("h2c2")
        starts = {}
        for element in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("http2_connection"):
            starts.setdefault(element.get("start"), set()).add(element.get("direction"))
        self.assertEqual(starts, {"prior_knowledge": {"client", "server"}, "upgrade": {"client", "server"}})

    def test_a_rerun_removes_stale_objects_and_writes_the_same(self):
        outdir = self.carve("h2-push-padded")
        first = {os.path.basename(p): e.md5_file(p) for p in glob.glob(os.path.join(outdir, "*-H2-*"))}
        flow = sorted(glob.glob(os.path.join(outdir, "*.08085-*")))[0].split("-H2-")[0]
        stale = flow + "-H2-99-BODY"
        with open(stale, "wb") as f:
            f.write(b"stale evidence")
        status, _, err = e.run(["-a", "-o", outdir, "-r", os.path.join(H2, "h2-push-padded.pcap")])
        self.assertEqual((status, e.without_earlier_run_warning(err)), (0, ""))
        self.assertFalse(os.path.exists(stale))
        again = {os.path.basename(p): e.md5_file(p) for p in glob.glob(os.path.join(outdir, "*-H2-*"))}
        self.assertEqual(again, first)

    def test_without_carving_options_nothing_is_carved(self):
        outdir = self.carve("h2c2")
        plain = self.path("plain")
        status, _, err = e.run(["-AH", "-o", plain, "-r", os.path.join(H2, "h2c2.pcap")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(glob.glob(os.path.join(plain, "*-H2-*")), [])
        self.assertTrue(glob.glob(os.path.join(outdir, "*-H2-*")))

    def test_bodies_stay_coded_with_Z(self):
        outdir = self.carve("h2c2", "-Z")
        self.assertEqual(glob.glob(os.path.join(outdir, "*-H2-*-BODY-DECODED")), [])
        self.assertTrue(glob.glob(os.path.join(outdir, "*-H2-15-BODY")))

    def test_a_lost_segment_costs_the_header_table_not_the_bodies(self):
        # Record 10 of h2c2.pcap is nginx's HEADERS of stream 15 alone (115
        # bytes): lost, it leaves zeros in the flow file where a frame
        # header should be.
        records = pcap_records(os.path.join(H2, "h2c2.pcap"))
        del records[10]
        lost = self.write("lost.pcap", b"".join(records))
        outdir = self.path("lost")
        status, _, err = e.run(["-a", "-o", outdir, "-r", lost])
        self.assertEqual((status, err), (0, ""))
        whole = self.carve("h2c2")
        server = "127.000.000.001.08080-127.000.000.001.38118"
        connection = [c.attrib for r in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject")
                      if r.findtext("filename").endswith(server) for c in r.iter("http2_connection")][0]
        self.assertEqual((connection["hpack_desync"], connection["resyncs"], connection["stop"]),
                         ("yes", "1", "end_of_flow"))
        streams = streams_in_report(outdir)
        self.assertEqual(streams[(server, 15)]["headers"], "unknown")
        self.assertEqual(streams[(server, 17)]["headers"], "unknown")
        for body in ("-H2-15-BODY", "-H2-17-BODY"):
            self.assertEqual(e.md5_file(os.path.join(outdir, server + body)),
                             e.md5_file(os.path.join(whole, server + body)), body)
        self.assertEqual(e.md5_file(os.path.join(outdir, server + "-H2-13-BODY")), served_md5s("h2c2")["index.html"])

    # A capture cut anywhere (a frame, a header block, a body cut short)
    # gives a run that ends normally with a well-formed report.
    def test_a_capture_cut_anywhere_is_carved_as_far_as_it_goes(self):
        with open(os.path.join(H2, "h2c2.pcap"), "rb") as f:
            whole = f.read()
        for cut in range(24, len(whole), len(whole) // 40):
            with self.subTest(cut=cut):
                capture = self.write("cut.pcap", whole[:cut])
                outdir = self.path("cut-%d" % cut)
                status, _, err = e.run(["-a", "-o", outdir, "-r", capture])
                self.assertEqual(status, 0, err)
                self.assertTrue(e.xml_is_well_formed(os.path.join(outdir, "report.xml")))


# h2 over TLS: the connection is decrypted with its key log, and its
# streams are carved from the two -TLS plaintext files as a cleartext
# connection's are from its flow files. Expectations: tshark's HTTP/2
# fields with the key log (tests/data/h2/*.tshark) and the served files.
TLS = os.path.join(e.DATA, "tls")
TLS_CAPTURES = {"h2tls": (os.path.join(TLS, "h2tls.pcap"), os.path.join(TLS, "h2tls.keys"),
                          os.path.join(TLS, "served-files.md5")),
                "h2tls-python": (os.path.join(H2, "h2tls-python.pcap"), os.path.join(H2, "h2tls-python.keys"),
                                 os.path.join(H2, "served-files.md5"))}
# Bodies tshark shows none for: a single deflated DATA frame.
TSHARK_SHOWS_NO_BODY = {("h2tls-python", "8087>39568", 13)}


class Http2OverTls(e.TempDirTestCase):
    def carve(self, capture, *options):
        pcap, keys, _ = TLS_CAPTURES[capture]
        outdir = self.path(capture + "".join(options))
        status, out, err = e.run(list(options) + ["-a", "--tls-keylog", keys, "-o", outdir, "-r", pcap])
        self.assertEqual((status, out, e.without_earlier_run_warning(err)), (0, b"", ""))
        self.assertTrue(e.xml_is_well_formed(os.path.join(outdir, "report.xml")))
        return outdir

    def test_header_fields_and_bodies_are_those_tshark_decodes(self):
        for capture, (_, _, served) in TLS_CAPTURES.items():
            with self.subTest(capture=capture):
                outdir = self.carve(capture)
                expected, bodies = tshark_lines(capture)
                self.assertEqual(carved_headers(outdir), expected)
                carved_bodies = {}
                for path in glob.glob(os.path.join(outdir, "*-TLS-H2-*-BODY")):
                    m = OBJECT_RE.match(os.path.basename(path))
                    carved_bodies[("%d>%d" % (int(m.group(1)), int(m.group(2))), int(m.group(3)))] = \
                        e.md5_file(path)
                self.assertEqual({key: carved_bodies.get(key) for key in bodies}, bodies)
                self.assertEqual({(capture,) + key for key in set(carved_bodies) - set(bodies)},
                                 {c for c in TSHARK_SHOWS_NO_BODY if c[0] == capture})
                served_md5 = {}
                with open(served) as f:
                    for line in f:
                        digest, name = line.split()
                        served_md5[digest] = name
                # A body as the server sent it: decoded where it was coded.
                sent = {e.md5_file(p + "-DECODED" if os.path.exists(p + "-DECODED") else p)
                        for p in glob.glob(os.path.join(outdir, "*-TLS-H2-*-BODY"))}
                self.assertLessEqual(set(served_md5), sent, served_md5)

    def test_pushes_padding_and_trailers(self):
        outdir = self.carve("h2tls-python")
        streams = streams_in_report(outdir)
        server = "127.000.000.001.08087-127.000.000.001.39558"
        pushed = streams[(server, 2)]
        self.assertEqual((pushed["promised_by"], pushed["path"], pushed["body_bytes"]), ("13", "/small.txt", "11"))
        # 36 DATA frames of 1000 bytes, each padded with 200: the padding is off.
        self.assertEqual(streams[(server, 15)]["body_bytes"], "35893")
        with open(os.path.join(outdir, server + "-TLS-H2-17-TRAILERS"), "rb") as f:
            e.assert_same_bytes(self, f.read(), b"x-checksum: none\r\nx-served-by: h2_test_server\r\n")
        echo = streams[("127.000.000.001.08087-127.000.000.001.39568", 13)]
        self.assertEqual((echo["codings"], echo["decoded_bytes"]), ("deflate", "15"))

    def test_records_hold_the_streams_under_the_tls_element(self):
        outdir = self.carve("h2tls")
        seen = {}
        for record in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject"):
            name = os.path.basename(record.findtext("filename"))
            tls = record.find("tls")
            if tls is None:
                continue
            self.assertEqual(tls.findtext("alpn"), "h2")
            connection = record.find("http2_connection")
            self.assertEqual(connection.get("start"), "alpn")
            self.assertEqual(connection.get("direction"), tls.get("role"))
            for stream in record.iter("http2_stream"):
                seen[(tls.get("role"), stream.get("path"))] = stream.attrib
            for entry in record.iter("byte_run"):
                self.assertTrue(entry.findtext("filename").startswith(os.path.join(outdir, name) + "-TLS-H2-"))
        self.assertEqual(seen[("server", "/big.txt")]["decoded_bytes"], "40000")
        self.assertEqual(seen[("server", "/index.html")]["status"], "200")
        # The POST's client record knows the server's answer and its reset.
        post = seen[("client", "/echo")]
        self.assertEqual((post["method"], post["status"], post["reset_by"], post["reset_code"]),
                         ("POST", "200", "server", "0"))
        self.assertEqual(glob.glob(os.path.join(outdir, "*-TLS-HTTP*")), [])

    def test_without_carving_or_keys_nothing_is_carved(self):
        pcap, keys, _ = TLS_CAPTURES["h2tls"]
        for options in (["-AH", "--tls-keylog", keys], ["-a"]):
            with self.subTest(options=options):
                outdir = self.path("plain%d" % len(options))
                status, _, err = e.run(options + ["-o", outdir, "-r", pcap])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(glob.glob(os.path.join(outdir, "*-H2-*")), [])

    def test_the_server_may_end_first(self):
        # The first connection's FINs (records 26 and 27) swapped: the
        # server's end now comes first and makes the client's plaintext
        # from what it holds, and the client's end reads the server's.
        pcap, keys, _ = TLS_CAPTURES["h2tls"]
        records = pcap_records(pcap)
        records[26], records[27] = records[27], records[26]
        swapped = self.write("swapped.pcap", records[0] + b"".join(records[1:]))
        outdirs = [self.carve("h2tls"), self.path("swapped")]
        status, _, err = e.run(["-a", "--tls-keylog", keys, "-o", outdirs[1], "-r", swapped])
        self.assertEqual((status, err), (0, ""))
        objects = [{os.path.basename(p): e.md5_file(p) for p in glob.glob(os.path.join(d, "*-TLS-H2-*"))}
                   for d in outdirs]
        self.assertEqual(objects[1], objects[0])
        self.assertEqual(streams_in_report(outdirs[1]), streams_in_report(outdirs[0]))

    def test_writer_threads_and_a_rerun_give_the_same_objects(self):
        first = self.carve("h2tls")
        objects = {os.path.basename(p): e.md5_file(p) for p in glob.glob(os.path.join(first, "*-TLS-H2-*"))}
        stale = sorted(objects)[0].split("-TLS-H2-")[0] + "-TLS-H2-77-BODY"
        with open(os.path.join(first, stale), "wb") as f:
            f.write(b"stale evidence")
        for options in (["-j", "1"], ["-j", "4"]):
            with self.subTest(options=options):
                pcap, keys, _ = TLS_CAPTURES["h2tls"]
                status, _, err = e.run(options + ["-a", "--tls-keylog", keys, "-o", first, "-r", pcap])
                self.assertEqual((status, e.without_earlier_run_warning(err)), (0, ""))
                again = {os.path.basename(p): e.md5_file(p) for p in glob.glob(os.path.join(first, "*-TLS-H2-*"))}
                self.assertEqual(again, objects)


if __name__ == "__main__":
    e.main()
