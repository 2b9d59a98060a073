"""The JSON Lines report (--json): every line of every shipped capture's run
validates against doc/json-records.schema.json, the JSON and XML records
carry the same facts, the Community ID is tshark's, and a killed run, a
closed pipe and a full disk leave only whole lines."""
import glob
import json
import os
import resource
import signal
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import e2e_util as e
from test_damage import eth_ipv4, tcp

try:
    import jsonschema
except ImportError:  # tools/install-deps.sh test installs python3-jsonschema
    jsonschema = None

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc",
                      "json-records.schema.json")
# tshark decodes neither IEEE 802 framing nor a pseudowire without its
# heuristics: those captures hold the flows of the capture they were made from.
TSHARK_STAND_INS = {"http4-ieee802.pcap": "http4.pcap", "encap/mpls-pw.pcap": "http4-small.pcap"}
OTHER_SEED = 4242


def shipped_captures():
    names = (glob.glob(os.path.join(e.DATA, "*.pcap*")) + glob.glob(os.path.join(e.DATA, "encap", "*.pcap"))
             + glob.glob(os.path.join(e.DATA, "tls", "*.pcap*")))
    names = [os.path.relpath(n, e.DATA) for n in names if not n.endswith((".manifest", ".md5", ".tshark"))]
    return sorted(names)


def report_captures():
    """The shipped captures and the HTTP/2 ones, whose flows tshark's
    Community IDs were not made for."""
    names = [os.path.relpath(n, e.DATA) for n in glob.glob(os.path.join(e.DATA, "h2", "*.pcap"))]
    return shipped_captures() + sorted(names)


# The key log of each TLS capture that has one: its own, or that of the
# capture it was cut from.
KEY_LOG_OF = {"tls/ccm-gap.pcap": "ccm", "tls/tls12-cut.pcap": "tls12", "tls/tls12-gap.pcap": "tls12",
              "tls/reneg-head.pcap": "reneg", "tls/reneg-tail.pcap": "reneg"}


def key_log_options(capture):
    folder = os.path.dirname(capture)
    if folder not in ("tls", "h2"):
        return []
    stem = KEY_LOG_OF.get(capture, os.path.splitext(os.path.basename(capture))[0])
    keys = e.data(os.path.join(folder, stem + ".keys"))
    return ["--tls-keylog", keys] if os.path.exists(keys) else []


def read_lines(path):
    """The lines of a JSON Lines file, each checked to end with its line end."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob and not blob.endswith(b"\n"):
        raise AssertionError("%s ends inside a line: %r" % (path, blob[-80:]))
    return [json.loads(line) for line in blob.decode("utf-8").splitlines()]


def line_ends_in(path):
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def xml_time(text):
    """An XML time as the JSON's, to the microsecond: 2026-...T08:21:06.419850Z."""
    return text if "." in text else text[:-1] + ".000000Z"


def yes_no(text):
    return {"yes": True, "no": False}[text]


def numbers_of(attrib):
    return {k: int(v) if v.isdigit() else v for k, v in attrib.items()}


def xml_stream_file(element):
    if element is None:
        return None
    facts = {"path": element.findtext("filename"), "md5": element.findtext("hashdigest")}
    facts.update(numbers_of(element.attrib))
    write_error = element.find("write_error")
    if write_error is not None:
        facts["write_error"] = numbers_of(write_error.attrib)
    return facts


def xml_tls(tls, after):
    """The tls element and the objects carved from its plaintext (the
    entries after it), in the shape json_tls gives."""
    if tls is None:
        return None
    a = tls.attrib
    handshake = tls.find("handshake").attrib
    facts = {"role": a["role"], "version": a.get("version"), "cipher": a.get("cipher_suite"),
             "cipher_suite_id": a.get("cipher_suite_id"), "server_name": tls.findtext("server_name"),
             "alpn": tls.findtext("alpn"), "resumed": yes_no(handshake["resumed"]),
             "hello_retry_request": yes_no(handshake["hello_retry_request"]),
             "early_data": handshake["early_data"], "handshakes": int(handshake["handshakes"])}
    for name in ("ja3", "ja3s"):
        element = tls.find(name)
        facts[name] = None if element is None else (element.get("md5"), element.text)
    facts["decryption"] = numbers_of(tls.find("decryption").attrib)
    facts["gaps"] = [dict(numbers_of(g.attrib), resynchronised=yes_no(g.get("resynchronised")))
                     for g in tls.findall("tls_gap")]
    facts["plaintext"] = xml_stream_file(tls.find("plaintext"))
    facts["early_data_file"] = xml_stream_file(tls.find("early_data"))
    facts.update(xml_http_facts(after))
    return facts


def xml_http_facts(entries):
    walk = [x for x in entries if x.tag == "http_messages"]
    return {"byte_runs": [xml_entry(r) for r in entries if r.tag == "byte_run" and r.find("http_message") is None
                          and r.find("http2_object") is None],
            "messages": xml_messages(entries),
            "walk": numbers_of(walk[0].attrib) if walk else None,
            "http2": xml_h2(entries)}


H2_FLAGS = {"start_lost", "length_mismatch", "headers_capped", "body_capped", "refused_by_goaway", "hpack_desync", "interrupted"}
H2_NUMBERS = {"id", "promised_by", "status", "content_length", "body_bytes", "gap_bytes", "decoded_bytes",
              "reset_code", "streams", "frames", "oversize_frames", "unknown_frames", "window_updates",
              "streams_not_kept", "hpack_desync_offset", "resyncs", "goaway_last_stream", "goaway_code",
              "stop_offset"}


def xml_h2_value(name, text):
    if name in H2_FLAGS:
        return yes_no(text)
    if name in H2_NUMBERS:
        return int(text)
    if name == "codings":
        return text.split(",")
    if name == "interim_statuses":
        return [int(status) for status in text.split(",")]
    return text


def xml_h2_object(entry, element):
    facts = {"role": element.get("object"), "path": entry.findtext("filename")}
    facts.update(xml_identity(entry))
    if entry.tag == "open_error":
        facts["open_error"] = numbers_of(entry.attrib)
    else:
        facts.update(file_offset=int(entry.get("file_offset")), len=int(entry.get("len")),
                     md5=entry.findtext("hashdigest"))
        write_error = entry.find("write_error")
        if write_error is not None:
            facts["write_error"] = numbers_of(write_error.attrib)
    if element.get("interrupted") == "yes":
        facts["interrupted"] = True
    return facts


def xml_h2(entries):
    """The http2_connection, http2_stream and http2_object entries, in the
    shape of brisand.http2: each stream's objects come before it."""
    connection = [x for x in entries if x.tag == "http2_connection"]
    if not connection:
        return None
    streams, objects = [], []
    for entry in entries:
        element = entry.find("http2_object")
        if element is not None:
            objects.append((int(element.get("stream")), xml_h2_object(entry, element)))
        elif entry.tag == "http2_stream":
            stream = {k: xml_h2_value(k, v) for k, v in entry.attrib.items()}
            assert all(id == stream["id"] for id, _ in objects), (stream, objects)
            if objects:
                stream["objects"] = [facts for _, facts in objects]
            objects = []
            streams.append(stream)
    assert not objects, objects
    facts = {"connection": {k: xml_h2_value(k, v) for k, v in connection[0].attrib.items()}}
    if streams:
        facts["streams"] = streams
    return facts


def flow_facts_of_xml(record):
    """The facts of one fileobject, in the JSON's shape."""
    conn = record.find("brisand").attrib
    facts = {"src": (conn["src_ipn"], int(conn["srcport"])), "dst": (conn["dst_ipn"], int(conn["dstport"])),
             "type": {"2": "ipv4", "23": "ipv6"}[conn["family"]], "packets": int(conn["packets"]),
             "out_of_order_count": int(conn["out_of_order_count"]),
             "start": xml_time(conn["startime"]), "end": xml_time(conn["endtime"]),
             "path": record.findtext("filename"), "size": record.findtext("filesize"),
             "md5": record.findtext("hashdigest"), "community_id": record.findtext("community_id")}
    if facts["size"] is not None:
        facts["size"] = int(facts["size"])
    for name in ("open_error", "write_error"):
        element = record.find(name)
        facts[name] = None if element is None else {k: int(v) if v.isdigit() else v
                                                    for k, v in element.attrib.items()}
    # The entries after the tls element are its plaintext's.
    children = list(record)
    tls = record.find("tls")
    at = children.index(tls) if tls is not None else len(children)
    facts.update(xml_http_facts(children[:at]))
    facts["tls"] = xml_tls(tls, children[at + 1:])
    coverage = record.find("coverage")
    facts["coverage"] = {k: v == "yes" if k == "bounded" else int(v) for k, v in coverage.attrib.items()}
    facts["coverage"]["hole_ranges"] = [{k: int(v) for k, v in hole.attrib.items()} for hole in coverage]
    return facts


def xml_entry(run):
    entry = {k: int(v) for k, v in run.attrib.items() if k != "interrupted"}
    entry["path"] = run.findtext("filename")
    entry["md5"] = run.findtext("hashdigest")
    return entry


def xml_value(name, text):
    if text in ("yes", "no") and name in ("complete", "interim", "after_gap"):
        return text == "yes"
    if name in ("status", "content_length", "body_bytes", "missing_bytes", "gap_bytes"):
        return int(text)
    if name in ("transfer_coding", "content_coding", "codings"):
        return text.split(",")
    return text


def xml_identity(entry):
    """The served name and the type of an object's entry, in the JSON's names."""
    facts = {}
    if entry.find("served_name") is not None:
        facts["name"] = entry.findtext("served_name")
    file_type = entry.find("file_type")
    if file_type is not None:
        facts.update(mime_type=file_type.get("mime_type"), type_description=file_type.text or "",
                     type_mismatch=file_type.get("mismatch") == "yes")
        if file_type.get("extension"):
            facts["extension"] = file_type.get("extension")
    return facts


def json_identity(file):
    return {k: file[k] for k in ("name", "mime_type", "type_description", "type_mismatch", "extension")
            if k in file}


def xml_messages(record):
    """index -> the message's facts and its objects, from the -AO entries."""
    messages = {}
    for entry in record:
        message = entry.find("http_message")
        if message is None:
            continue
        attrs = dict(message.attrib)
        index = int(attrs.pop("index"))
        role = attrs.pop("object")
        attrs.pop("interrupted", None)
        m = messages.setdefault(index, {"kind": attrs.pop("kind"), "objects": []})
        attrs.pop("kind", None)
        url = attrs.pop("url", None)
        if url is not None:
            m["url"] = url
        m.update({k: xml_value(k, v) for k, v in attrs.items()})
        obj = {"role": role, "path": entry.findtext("filename")}
        obj.update(xml_identity(entry))
        if entry.tag == "open_error":
            obj["open_error"] = int(entry.get("errno"))
        else:
            obj.update(file_offset=int(entry.get("file_offset")), len=int(entry.get("len")),
                       md5=entry.findtext("hashdigest"))
        m["objects"].append(obj)
    return messages


def json_stream_file(entry):
    if entry is None:
        return None
    facts = {"path": entry["file"]["path"], "md5": entry["file"].get("hash", {}).get("md5")}
    if "open_error" in entry:
        facts["errno"] = entry["open_error"]["errno"]
    else:
        facts["len"] = entry["len"]
    if "write_error" in entry:
        facts["write_error"] = entry["write_error"]
    return facts


def json_tls(line):
    """The ECS tls fields and brisand.tls, in one shape with the XML's."""
    if "tls" not in line:
        return None
    ecs, b = line["tls"], line["brisand"]["tls"]
    version = None
    if "version" in ecs:
        version = ("SSL " if ecs["version_protocol"] == "ssl" else "TLS ") + ecs["version"]
        assert b["version"] == version, (b["version"], version)
    facts = {"role": b["role"], "version": b.get("version"), "cipher": ecs.get("cipher"),
             "cipher_suite_id": b.get("cipher_suite_id"),
             "server_name": ecs.get("client", {}).get("server_name"), "alpn": ecs.get("next_protocol"),
             "resumed": ecs["resumed"], "hello_retry_request": b["hello_retry_request"],
             "early_data": b["early_data"], "handshakes": b["handshakes"]}
    for name, side, string in (("ja3", "client", "ja3_string"), ("ja3s", "server", "ja3s_string")):
        md5 = ecs.get(side, {}).get(name)
        facts[name] = None if md5 is None else (md5, b[string])
    facts["decryption"] = b["decryption"]
    facts["gaps"] = b.get("gaps", [])
    facts["plaintext"] = json_stream_file(b.get("plaintext"))
    facts["early_data_file"] = json_stream_file(b.get("early_data_file"))
    facts.update(json_http_facts(b))
    return facts


def json_http_facts(b):
    """byte_runs, messages and the walk of brisand or of brisand.tls."""
    facts = {"byte_runs": [{"file_offset": r["file_offset"], "len": r["len"], "path": r["file"]["path"],
                            "md5": r["file"].get("hash", {}).get("md5")}
                           for r in b.get("byte_runs", []) if "write_error" not in r]}
    http = b.get("http", {})
    facts["messages"] = {}
    for m in http.get("messages", []):
        m = dict(m)
        index = m.pop("index")
        objects = []
        if "url" in m:
            m["url"] = m["url"].get("full")
            if m["url"] is None:
                del m["url"]
        for o in m.pop("objects"):
            obj = {"role": o["role"], "path": o["file"]["path"]}
            obj.update(json_identity(o["file"]))
            if "open_error" in o:
                obj["open_error"] = o["open_error"]["errno"]
            else:
                obj.update(file_offset=o["file_offset"], len=o["len"], md5=o["file"].get("hash", {}).get("md5"))
            objects.append(obj)
        m["objects"] = objects
        facts["messages"][index] = m
    walk = {k: v for k, v in http.items() if k != "messages"}
    facts["walk"] = None if not walk else {k: v for k, v in walk.items() if k != "interrupted"}
    facts["http2"] = json_h2(b.get("http2"))
    return facts


def json_h2_object(entry):
    facts = {"role": entry["role"], "path": entry["file"]["path"]}
    facts.update(json_identity(entry["file"]))
    if "open_error" in entry:
        facts["open_error"] = entry["open_error"]
    else:
        facts.update(file_offset=entry["file_offset"], len=entry["len"],
                     md5=entry["file"].get("hash", {}).get("md5"))
        if "write_error" in entry:
            facts["write_error"] = entry["write_error"]
    if entry.get("interrupted"):
        facts["interrupted"] = True
    return facts


def json_h2(http2):
    if http2 is None:
        return None
    streams = []
    for stream in http2.get("streams", []):
        stream = dict(stream)
        if "url" in stream:
            stream["url"] = stream["url"].get("full")
            if stream["url"] is None:
                del stream["url"]
        if "objects" in stream:
            stream["objects"] = [json_h2_object(o) for o in stream["objects"]]
        streams.append(stream)
    facts = {"connection": http2["connection"]}
    if streams:
        facts["streams"] = streams
    return facts


def flow_facts_of_json(line):
    b = line["brisand"]
    file = line.get("file", {})
    facts = {"src": (line["source"]["ip"], line["source"]["port"]),
             "dst": (line["destination"]["ip"], line["destination"]["port"]),
             "type": line["network"]["type"], "packets": b["packets"],
             "out_of_order_count": b["out_of_order_count"],
             "start": line["event"]["start"][:26] + "Z", "end": line["event"]["end"][:26] + "Z",
             "path": file.get("path"), "size": file.get("size"), "md5": file.get("hash", {}).get("md5"),
             "community_id": line["network"]["community_id"],
             "open_error": b.get("open_error"), "write_error": b.get("write_error")}
    facts.update(json_http_facts(b))
    facts["tls"] = json_tls(line)
    facts["coverage"] = b["coverage"]
    return facts


def assert_connections_pair_the_flows(test, lines):
    """Each connection line follows the record of the direction that
    completes it; every flow's uid has one connection line, which holds
    that flow's file as its side's, and no connection is left unpaired."""
    open_uids, connections = {}, {}
    for number, line in enumerate(lines):
        b = line["brisand"]
        if b["kind"] == "flow":
            open_uids.setdefault(b["uid"], []).append((number, line))
        elif b["kind"] == "connection":
            test.assertNotIn(b["uid"], connections, "two connection lines for one uid")
            connections[b["uid"]] = line
            flows = open_uids.get(b["uid"], [])
            test.assertTrue(flows, "a connection line before its flows' records")
            test.assertEqual(flows[-1][0], number - 1, "not right after the record that completes it")
            test.assertNotIn("unpaired", b)
            for _, flow in flows:
                role = "source" if flow["brisand"]["side"] == "client" else "destination"
                test.assertEqual(b[role].get("file", {}).get("path"), flow.get("file", {}).get("path"))
                test.assertEqual(line[role]["ip"], flow["source"]["ip"])
                test.assertEqual(line[role]["port"], flow["source"]["port"])
                test.assertEqual(line[role]["packets"], flow["brisand"]["packets"])
            test.assertLessEqual(len(flows), 2)
            if len(flows) == 2:
                test.assertEqual({f["brisand"]["side"] for _, f in flows}, {"client", "server"})
    test.assertEqual(set(open_uids), set(connections))


class JsonReport(e.TempDirTestCase):
    maxDiff = None
    runs = {}  # capture -> (status, stderr, json lines, xml root), made once

    def run_capture(self, capture):
        if capture not in JsonReport.runs:
            outdir = self.path(capture.replace("/", "_") + ".out")
            json_path = outdir + ".json"
            status, out, err = e.run(["-a", "--json", json_path, "-o", outdir, "-r", e.data(capture)]
                                     + key_log_options(capture))
            lines = read_lines(json_path) if os.path.exists(json_path) else None
            report = os.path.join(outdir, "report.xml")
            root = ET.parse(report).getroot() if os.path.exists(report) else None
            JsonReport.runs[capture] = (status, err, lines, root)
        return JsonReport.runs[capture]

    def test_every_line_of_every_shipped_capture_validates(self):
        self.assertIsNotNone(jsonschema, "python3-jsonschema is missing: tools/install-deps.sh test")
        with open(SCHEMA) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        for capture in report_captures():
            with self.subTest(capture=capture):
                e.skip_unless_readable(self, e.data(capture))
                status, err, lines, root = self.run_capture(capture)
                if lines is None:  # refused before anything was written (mixed link types)
                    self.assertEqual(status, 1, err)
                    continue
                for number, line in enumerate(lines):
                    errors = [error.message for error in validator.iter_errors(line)]
                    self.assertEqual(errors, [], "line %d: %s" % (number + 1, json.dumps(line)[:120]))
                kinds = [line["brisand"]["kind"] for line in lines]
                self.assertEqual((kinds[0], kinds[-1]), ("start", "run"))
                self.assertEqual(set(kinds[1:-1]) - {"flow", "connection"}, set())
                self.assertEqual(lines[-1]["brisand"]["status"], status)
                flows = [line for line in lines if line["brisand"]["kind"] == "flow"]
                self.assertEqual(lines[-1]["brisand"]["flows"], len(flows))
                assert_connections_pair_the_flows(self, lines)

    def test_json_and_xml_records_carry_the_same_facts(self):
        for capture in report_captures():
            with self.subTest(capture=capture):
                e.skip_unless_readable(self, e.data(capture))
                status, err, lines, root = self.run_capture(capture)
                if lines is None:
                    continue
                xml_records = [flow_facts_of_xml(r) for r in root.findall("fileobject")]
                json_records = [flow_facts_of_json(l) for l in lines[1:-1] if l["brisand"]["kind"] == "flow"]
                self.assertEqual(len(json_records), len(xml_records))
                for got, want in zip(json_records, xml_records):
                    self.assertEqual(got, want)
                drops = {d.get("reason"): int(d.get("count")) for d in root.find("drops")}
                self.assertEqual(lines[-1]["brisand"]["drops"], drops)

    def test_first_http2_stream_fills_the_ecs_fields(self):
        """A flow without an HTTP/1 message is found by the method, path and
        status of its first HTTP/2 stream, cleartext or decrypted."""
        seen = set()
        for capture in ["tls/h2tls.pcap"] + [c for c in report_captures() if c.startswith("h2/")]:
            with self.subTest(capture=capture):
                e.skip_unless_readable(self, e.data(capture))
                status, err, lines, root = self.run_capture(capture)
                self.assertEqual(status, 0, err)
                for line in lines[1:-1]:
                    b = line["brisand"]
                    http2 = b.get("http2") or b.get("tls", {}).get("http2")
                    if "http" in b or "http" in b.get("tls", {}) or not http2 or "streams" not in http2:
                        continue
                    first = http2["streams"][0]
                    server = http2["connection"]["direction"] == "server"
                    want = {"version": "2"}
                    if "method" in first:
                        want["request"] = {"method": first["method"]}
                    if server and "status" in first:
                        want["response"] = {"status_code": first["status"]}
                    self.assertEqual(line["http"], want)
                    self.assertEqual(line.get("url"), {"original": first["path"]} if "path" in first else None)
                    seen.add((capture, http2["connection"]["direction"]))
        self.assertIn(("tls/h2tls.pcap", "client"), seen)
        self.assertIn(("tls/h2tls.pcap", "server"), seen)
        self.assertTrue([c for c, _ in seen if c.startswith("h2/")], seen)

    def test_tls_sessions_without_keys_or_with_the_wrong_ones(self):
        with open(SCHEMA) as f:
            validator = jsonschema.Draft202012Validator(json.load(f)) if jsonschema else None
        cases = [([], "no_key_log"), (["--tls-keylog", e.data("tls/tls12.keys")], "missing")]
        for options, keys in cases:
            with self.subTest(keys=keys):
                outdir = self.path("tls13-" + keys)
                status, out, err = e.run(["-a", "--json", "-", "-o", outdir, "-r", e.data("tls/tls13.pcap")] + options)
                self.assertEqual(status, 0, err)
                lines = [json.loads(l) for l in out.decode().splitlines()]
                if validator:
                    for line in lines:
                        self.assertEqual([x.message for x in validator.iter_errors(line)], [])
                # Both directions of its three connections; the last ACKs after
                # a FIN make flows of their own, without a handshake.
                lines = [line for line in lines if "tls" in line and line["brisand"]["kind"] == "flow"]
                self.assertEqual(len(lines), 6)
                for line in lines:
                    self.assertEqual(line["tls"]["client"]["server_name"], "test.local")
                    self.assertEqual(line["brisand"]["tls"]["decryption"]["keys"], keys)
                    self.assertEqual(line["brisand"]["tls"]["decryption"]["decrypted"], 0)
                    self.assertNotIn("plaintext", line["brisand"]["tls"])
                    self.assertNotIn("http", line)

    def test_community_id_is_tsharks(self):
        expected = {}
        with open(e.data("community-id.tshark")) as f:
            for line in f:
                capture, seed, src, sport, dst, dport, cid = line.split()
                expected.setdefault((capture, int(seed)), {})[(src, int(sport), dst, int(dport))] = cid
        for capture in shipped_captures():
            for seed in (0, OTHER_SEED):
                want = expected.get((TSHARK_STAND_INS.get(capture, capture), seed))
                with self.subTest(capture=capture, seed=seed):
                    e.skip_unless_readable(self, e.data(capture))
                    status, out, err = e.run(["--json", "-", "--community-id-seed", str(seed), "-FX",
                                              "-o", self.path("cid"), "-r", e.data(capture)])
                    if status != 0 and not out:
                        continue  # refused before anything was written (mixed link types)
                    self.assertIsNotNone(want, "no tshark expectation for %s" % capture)
                    got = {}
                    for line in [json.loads(l) for l in out.decode().splitlines()][1:-1]:
                        key = (line["source"]["ip"], line["source"]["port"],
                               line["destination"]["ip"], line["destination"]["port"])
                        got[key] = line["network"]["community_id"]
                    self.assertTrue(got)
                    for key, cid in got.items():
                        self.assertEqual(cid, want.get(key), key)
                    # Both directions of a connection share its ID; a capture
                    # may hold one direction only (tso-jumbogram.pcap).
                    for k in got:
                        reverse = (k[2], k[3], k[0], k[1])
                        if reverse in got:
                            self.assertEqual(got[k], got[reverse], k)


def syn_frame(flags, seq, sport=1234):
    """Ethernet, IPv4 10.0.0.1 -> 10.0.0.2, TCP sport -> 80, no payload."""
    tcp = struct.pack("!HHIIBBHHH", sport, 80, seq, 0, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    return b"\x00" * 12 + b"\x08\x00" + ip + tcp


class JsonTimes(e.TempDirTestCase):
    @e.libpcap_only
    def test_nanoseconds_of_a_nanosecond_capture(self):
        capture = self.write("ns.pcap", e.pcap_bytes(1, [(1330837567, 123456789, syn_frame(0x02, 1)),
                                                         (1330837568, 1, syn_frame(0x10, 2))],
                                                     magic=0xA1B23C4D))
        outdir = self.path("out")
        status, out, err = e.run(["--json", "-", "-o", outdir, "-r", capture])
        self.assertEqual((status, err), (0, ""))
        event = [json.loads(l) for l in out.decode().splitlines()][1]["event"]
        self.assertEqual((event["start"], event["end"]),
                         ("2012-03-04T05:06:07.123456789Z", "2012-03-04T05:06:08.000000001Z"))
        conn = ET.parse(os.path.join(outdir, "report.xml")).getroot().find("fileobject/brisand")
        self.assertEqual((conn.get("startime"), conn.get("endtime")),
                         ("2012-03-04T05:06:07.123456Z", "2012-03-04T05:06:08Z"))


    # A record's fraction of a second or more carries into the seconds, and
    # libpcap reads a classic record's fields as signed, so 0xFFFFFFFF is one
    # before zero: every report and the file names give the same carried time.
    @e.libpcap_only
    def test_carried_and_negative_times_alike_in_every_report_and_name(self):
        microseconds = self.write("us.pcap", e.pcap_bytes(1, [
            (1330837567, 1000001, syn_frame(0x02, 1, 1234)),
            (1330837567, 4294967295, syn_frame(0x10, 2, 1234)),
            (0xFFFFFFFF, 999999, syn_frame(0x02, 1, 1235)),
            (0xFFFFFFFF, 1000000, syn_frame(0x10, 2, 1235))]))
        nanoseconds = self.write("ns.pcap", e.pcap_bytes(1, [
            (1330837567, 2000000001, syn_frame(0x02, 1, 1236)),
            (0xFFFFFFFF, 4294967295, syn_frame(0x10, 2, 1236))], magic=0xA1B23C4D))
        expected = {  # sport: (file name, XML start and end, JSON start and end)
            1234: ("1330837568_2012-03-04T05:06:08Z_01234", "2012-03-04T05:06:08.000001Z",
                   "2012-03-04T05:06:06.999999Z", "2012-03-04T05:06:08.000001Z", "2012-03-04T05:06:06.999999Z"),
            1235: ("-1_1969-12-31T23:59:59Z_01235", "1969-12-31T23:59:59.999999Z", "1970-01-01T00:00:00Z",
                   "1969-12-31T23:59:59.999999Z", "1970-01-01T00:00:00.000000Z"),
            1236: ("1330837569_2012-03-04T05:06:09Z_01236", "2012-03-04T05:06:09Z", "1969-12-31T23:59:58.999999Z",
                   "2012-03-04T05:06:09.000000001Z", "1969-12-31T23:59:58.999999999Z"),
        }
        outdir = self.path("out")
        page = self.path("index.html")
        status, out, err = e.run(["--json", "-", "--html", page, "-T", "%t_%T_%a", "-o", outdir,
                                  "-r", microseconds, "-r", nanoseconds])
        self.assertEqual((status, err), (0, ""))
        lines = [json.loads(l) for l in out.decode().splitlines()]
        got = {}
        for line, record in zip([l for l in lines if l["brisand"]["kind"] == "flow"],
                                ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject")):
            conn = record.find("brisand")
            got[int(conn.get("srcport"))] = (os.path.basename(record.findtext("filename")), conn.get("startime"),
                                             conn.get("endtime"), line["event"]["start"], line["event"]["end"])
        self.assertEqual(got, expected)
        with open(page, encoding="utf-8") as f:
            html = f.read()
        shown = {(row["start"], row["end"]) for row in e.page_rows(html, "flows")}
        for _, _, _, start, end in expected.values():  # the page cuts the JSON's times to microseconds
            self.assertIn((start[:26] + "Z", end[:26] + "Z"), shown)


class JsonDurability(e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.capture = self.path("many.pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", self.capture,
                        "--flows", "3000", "--concurrent", "100", "--bytes", "3000", "--request", "100"],
                       check=True)

    def test_killed_run_leaves_only_whole_lines(self):
        # Mid-input: the reader waits for the rest of a pipe. Then at a
        # moment of the reading itself.
        with open(self.capture, "rb") as f:
            blob = f.read()
        json_path = self.path("piped.json")
        proc = subprocess.Popen([e.BINARY, "-FX", "--json", json_path, "-o", self.path("piped"), "-r", "-"],
                                stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(blob[:len(blob) // 2])
        proc.stdin.flush()
        deadline = time.time() + 60
        # While the run writes, a read may meet the line being written: the
        # whole lines are held to after the kill.
        while time.time() < deadline and line_ends_in(json_path) < 100:
            time.sleep(0.05)
        proc.kill()
        proc.communicate(timeout=60)
        lines = read_lines(json_path)
        self.assertGreater(len(lines), 100)
        self.assertIn({l["brisand"]["kind"] for l in lines}, ({"start", "flow"}, {"start", "flow", "connection"}))
        for delay in (0.05, 0.2):
            with self.subTest(delay=delay):
                json_path = self.path("killed%s.json" % delay)
                proc = subprocess.Popen([e.BINARY, "-j", "2", "--json", json_path, "-o", self.path("k%s" % delay),
                                         "-r", self.capture], stderr=subprocess.PIPE)
                time.sleep(delay)
                proc.kill()
                proc.communicate(timeout=60)
                if os.path.exists(json_path):
                    read_lines(json_path)  # raises on a partial line

    def test_pipe_closed_by_its_reader_ends_the_run(self):
        proc = subprocess.run(["sh", "-c", "'%s' --json - -FX -o '%s' -r '%s' | head -1"
                               % (e.BINARY, self.path("out"), self.capture)],
                              capture_output=True, timeout=120)
        out = proc.stdout.decode().splitlines()
        self.assertEqual(len(out), 1)
        self.assertEqual(json.loads(out[0])["brisand"]["kind"], "start")
        # Again without the shell, to see the program's own status and words.
        reader = subprocess.Popen([e.BINARY, "--json", "-", "-FX", "-o", self.path("out2"), "-r", self.capture],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = reader.stdout.readline()
        reader.stdout.close()
        err = reader.stderr.read().decode()
        reader.wait(timeout=120)
        self.assertEqual(json.loads(first)["brisand"]["kind"], "start")
        self.assertEqual(reader.returncode, 1, err)
        self.assertRegex(err, "^" + e.PREFIX_RE + "terminating\n" + e.PREFIX_RE + "standard output: write failed: Broken pipe\n$")
        ok, why = e.xml_is_well_formed(os.path.join(self.path("out2"), "report.xml"))
        self.assertTrue(ok, why)

    def test_full_disk_leaves_whole_lines_and_says_so(self):
        json_path = self.path("full.json")
        limit = 40000

        def preexec():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        proc = subprocess.run([e.BINARY, "-FX", "--json", json_path, "-X", self.path("r.xml"), "-o",
                               self.path("out"), "-r", self.capture], capture_output=True,
                              preexec_fn=preexec, timeout=120)
        err = proc.stderr.decode()
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("%s: write failed: File too large\n" % json_path, err)
        lines = read_lines(json_path)
        self.assertLessEqual(os.path.getsize(json_path), limit)
        self.assertGreater(len(lines), 10)


CAUSE_RANK = {"idle": 0, "segment": 1, "end_of_run": 2}


class ShardReports(e.TempDirTestCase):
    """Shards started with one command line write a JSON and an HTML file
    each, named like their reports; the JSON lines of all sort by their
    end_order into the single run's, record for record."""

    def test_each_shard_writes_its_own_files(self):
        captures = ["-r", e.data("http4.pcap"), "-r", e.data("tls/tls12.pcap")]
        outdir = self.path("out")
        common = ["-a", "--json", os.path.join(outdir, "flows.json"), "--html", os.path.join(outdir, "index.html"),
                  "-o", outdir] + captures
        for k in range(2):
            status, out, err = e.run(["--shard", "%d/2" % k] + common)
            self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(n for n in os.listdir(outdir) if n.startswith(("flows", "index"))),
                         ["flows.0-of-2.json", "flows.1-of-2.json", "index.0-of-2.html", "index.1-of-2.html"])
        status, out, err = e.run(["-a", "--json", "-", "-o", self.path("single")] + captures)
        self.assertEqual(status, 0, err)
        single = [json.loads(l) for l in out.decode().splitlines()][1:-1]
        sharded = []
        for k in range(2):
            lines = read_lines(os.path.join(outdir, "flows.%d-of-2.json" % k))
            self.assertEqual(lines[0]["brisand"]["options"]["shard"], {"index": k, "count": 2})
            self.assertEqual(lines[0]["brisand"]["options"]["json"], os.path.join(outdir, "flows.%d-of-2.json" % k))
            self.assertTrue(lines[1:-1], "shard %d kept no flow" % k)
            sharded += lines[1:-1]
            with open(os.path.join(outdir, "index.%d-of-2.html" % k)) as f:
                self.assertIn("<li>shard: %d of 2 (this page holds its flows only)</li>" % k, f.read())

        def order(line):
            o = line["brisand"]["end_order"]
            return (o["at_segment"], CAUSE_RANK[o["cause"]], o["flow_segment"])
        sharded.sort(key=order)
        for line in sharded:
            del line["brisand"]["end_order"]
        comparable = [json.dumps(l, sort_keys=True).replace(outdir, "OUT") for l in sharded]
        expected = [json.dumps(l, sort_keys=True).replace(self.path("single"), "OUT") for l in single]
        self.assertEqual(comparable, expected)

    def test_standard_output_and_a_name_without_extension(self):
        outdir = self.path("out")
        status, out, err = e.run(["--shard", "1/3", "--json", "-", "--html", os.path.join(outdir, "index"),
                                  "-o", outdir, "-r", e.data("http4.pcap")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out.decode().splitlines()[0])["brisand"]["options"]["json"], "-")
        self.assertTrue(os.path.isfile(os.path.join(outdir, "index.1-of-3")))


class JsonRefusals(e.TempDirTestCase):
    def test_paths_and_options_that_are_refused(self):
        victim = self.write("victim", b"evidence")
        os.symlink(victim, self.path("link"))
        os.link(victim, self.path("second-name"))
        os.mkfifo(self.path("fifo"))
        outdir = self.path("out")
        cases = [
            (["--json", self.path("link")], self.path("link") + ": a symbolic link; not used as the JSON report\n"),
            (["--json", self.path("second-name")],
             self.path("second-name") + ": a regular file with other links; not used as the JSON report\n"),
            (["--json", self.path("fifo")], self.path("fifo") + ": not a regular file; not used as the JSON report\n"),
            (["--json", "-", "-c"], "--json -: standard output carries the console output of -c and -C; "
                                    "give the JSON report a file\n"),
            (["--json", self.path("r.xml"), "-X", self.path("r.xml")],
             "--json %s: that is the XML report's file\n" % self.path("r.xml")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = e.run(args + ["-o", outdir, "-r", e.data("http6.pcap")])
                self.assertEqual((status, out, e.messages(err)), (1, b"", message))
                self.assertFalse(os.path.exists(outdir))
        with open(victim, "rb") as f:
            e.assert_same_bytes(self, f.read(), b"evidence")



class FramingStops(e.TempDirTestCase):
    """A message whose framing cannot be read stops the carving with a
    reason the schema names (the run's hook validates every line)."""

    def test_each_framing_stop_validates(self):
        cases = [
            (b"Content-Length: 3\r\nContent-Length: 4\r\n", b"abc", "conflicting_content_length"),
            (b"Content-Length: x3\r\n", b"abc", "invalid_content_length"),
            (b"Transfer-Encoding: chunked\r\n", b"zz\r\nabc\r\n0\r\n\r\n", "invalid_chunked_framing"),
        ]
        for fields, body, stop in cases:
            with self.subTest(stop=stop):
                payload = b"HTTP/1.1 200 OK\r\n" + fields + b"\r\n" + body
                capture = self.write(stop + ".pcap", e.pcap_bytes(1, [(1, 0, eth_ipv4(tcp(payload)))]))
                json_path = self.path(stop + ".json")
                status, _, err = e.run(["-a", "--json", json_path, "-o", self.path(stop), "-r", capture])
                self.assertEqual(status, 0, err)
                flows = [line for line in read_lines(json_path) if line["brisand"]["kind"] == "flow"]
                self.assertEqual([line["brisand"]["http"]["stop"] for line in flows], [stop])


if __name__ == "__main__":
    e.main()
