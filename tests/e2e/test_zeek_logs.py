"""--zeek-logs: conn.log, http.log, ssl.log and files.log in Zeek's TSV
format (and --zeek-logs-json), read back by a reader of the format written
here, and held to facts tshark gave of the same captures, to the JSON
connection records, to themselves across thread counts, shards and the
merge, and to hostile strings from the wire."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

import e2e_util as e

LOGS = ["conn", "http", "ssl", "files"]
HEADER_KEYS = ["#separator", "#set_separator", "#empty_field", "#unset_field", "#path", "#open"]
CLOCK_RE = re.compile(r"^\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}$")
SET_TYPES = ("set[string]", "vector[string]")


def unescape(text):
    """Zeek's \\xHH escapes back to their bytes."""
    out, i = bytearray(), 0
    raw = text.encode("latin-1")
    while i < len(raw):
        if raw[i:i + 2] == b"\\x" and len(raw) >= i + 4:
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def field_value(text, zeek_type):
    if text == "-":
        return None
    if zeek_type in SET_TYPES:
        return [] if text == "(empty)" else [unescape(item) for item in text.split(",")]
    if text == "(empty)":
        return b""
    if zeek_type in ("count", "port"):
        return int(text)
    if zeek_type in ("time", "interval"):
        return text  # compared as written: six decimals
    if zeek_type == "bool":
        return {"T": True, "F": False}[text]
    return unescape(text)


def read_zeek_log(test, path, closed=True):
    """The header as a dict and the entries as dicts of values, after the
    format's checks: the header's lines in their order, one value per field
    in every line, nothing but whole lines, #close last."""
    with open(path, "rb") as f:
        blob = f.read()
    test.assertTrue(blob.endswith(b"\n"), path)
    lines = blob.decode("ascii").split("\n")[:-1]  # every byte outside ASCII is escaped
    test.assertEqual([l.split("\t" if not l.startswith("#separator") else " ")[0] for l in lines[:6]], HEADER_KEYS)
    test.assertEqual(lines[0], "#separator \\x09")
    header = {k: v for k, v in (l.split("\t", 1) for l in lines[1:6])}
    test.assertEqual((header["#set_separator"], header["#empty_field"], header["#unset_field"]), (",", "(empty)", "-"))
    test.assertRegex(header["#open"], CLOCK_RE)
    test.assertTrue(lines[6].startswith("#fields\t") and lines[7].startswith("#types\t"), path)
    fields, types = lines[6].split("\t")[1:], lines[7].split("\t")[1:]
    test.assertEqual(len(fields), len(types))
    body = lines[8:]
    if closed:
        test.assertTrue(body and body[-1].startswith("#close\t"), path)
    if body and body[-1].startswith("#close\t"):
        test.assertRegex(body[-1].split("\t")[1], CLOCK_RE)
        body = body[:-1]
    entries = []
    for line in body:
        test.assertFalse(line.startswith("#"), line)
        values = line.split("\t")
        test.assertEqual(len(values), len(fields), line)
        entries.append({f: field_value(v, t) for f, v, t in zip(fields, values, types)})
    return {"path": header["#path"], "fields": fields, "types": types}, entries


def read_logs(test, directory):
    return {name: read_zeek_log(test, os.path.join(directory, name + ".log"))[1] for name in LOGS}


def logs_without_clock(directory):
    """The logs' bytes less #open and #close, which give the wall clock."""
    texts = {}
    for name in LOGS:
        with open(os.path.join(directory, name + ".log"), "rb") as f:
            texts[name] = b"".join(l for l in f.readlines() if not l.startswith((b"#open", b"#close")))
    return texts


def read_json_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def run_with_logs(test, name, capture, extra=(), logs_option="--zeek-logs"):
    outdir, logs, json_path = test.path(name + ".out"), test.path(name + ".zeek"), test.path(name + ".json")
    status, out, err = e.run(["-a", "-o", outdir, "--json", json_path, logs_option, logs, "-r", capture] + list(extra))
    test.assertEqual((status, err), (0, ""))
    lines = read_json_lines(json_path)
    for line in lines:
        test.assertEqual([error.message for error in e.schema_validator().iter_errors(line)], [], line)
    return logs, lines


# A connection of our own: 10.0.0.1:1234 to 10.0.0.2:80, a handshake, one
# request and its response, both directions closed.
CLIENT, SERVER = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])


def segment(src, dst, sport, dport, seq, ack, flags, payload=b""):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, src, dst) + tcp
    return b"\x00" * 12 + b"\x08\x00" + ip


def exchange(request, response, close=True):
    c, s = 1000, 5000
    frames = [segment(CLIENT, SERVER, 1234, 80, c, 0, 0x02), segment(SERVER, CLIENT, 80, 1234, s, c + 1, 0x12),
              segment(CLIENT, SERVER, 1234, 80, c + 1, s + 1, 0x18, request),
              segment(SERVER, CLIENT, 80, 1234, s + 1, c + 1 + len(request), 0x18, response)]
    if close:
        frames += [segment(CLIENT, SERVER, 1234, 80, c + 1 + len(request), s + 1 + len(response), 0x11),
                   segment(SERVER, CLIENT, 80, 1234, s + 1 + len(response), c + 2 + len(request), 0x11)]
    return e.pcap_bytes(1, [(1, i, frame) for i, frame in enumerate(frames)])


class ZeekLogsOfHttp(e.TempDirTestCase):
    maxDiff = None

    def test_conn_and_http_logs_hold_tsharks_facts(self):
        logs, lines = run_with_logs(self, "http4", e.data("http4.pcap"))
        got = read_logs(self, logs)
        # conn.log: one line per connection, originator the SYN's sender,
        # its bytes those tshark's stream gave each direction.
        manifest = {}
        for src, sport, dst, dport, size, _ in (l.split() for l in open(e.data("http4.manifest"))):
            manifest[(int(sport), int(dport))] = int(size)
        community = {int(sport): cid for cap, seed, src, sport, dst, dport, cid in
                     (l.split() for l in open(e.data("community-id.tshark"))) if cap == "http4.pcap" and seed == "0"}
        self.assertEqual(len(got["conn"]), len(manifest) // 2)
        for c in got["conn"]:
            port = c["id.orig_p"]
            self.assertEqual((c["id.orig_h"], c["id.resp_h"], c["id.resp_p"]), (b"127.0.0.1", b"127.0.0.1", 8080))
            self.assertEqual((c["orig_bytes"], c["resp_bytes"]), (manifest[(port, 8080)], manifest[(8080, port)]))
            self.assertEqual((c["proto"], c["service"], c["conn_state"], c["history"]),
                             (b"tcp", b"http", b"SF", b"ShDdFf"))
            self.assertEqual((c["missed_bytes"], c["local_orig"], c["orig_ip_bytes"]), (0, None, None))
            self.assertEqual(c["community_id"].decode(), community[port])
            self.assertRegex(c["uid"].decode(), r"^C[0-9A-Za-z]{11}$")
        self.assertEqual(len({c["uid"] for c in got["conn"]}), len(got["conn"]))
        # http.log: a line per transaction, from the response that answers
        # the request: tshark's method, host, uri and status.
        requests, responses = [], []
        for line in open(e.data("http4-http.tshark")):
            kind, port, *rest = line.rstrip("\n").split("\t")
            (requests if kind == "request" else responses).append((int(port), rest))
        # tshark gives the body's length where the response declares one.
        want = [(p, r[0].encode(), r[1].encode(), r[2].encode(), int(s[0]), int(s[1]) if s[1] else None)
                for (p, r), (_, s) in zip(requests, responses)]
        http = [(h["id.orig_p"], h["method"], h["host"], h["uri"], h["status_code"],
                 h["response_body_len"] if h["id.orig_p"] != 47338 else None) for h in got["http"]]
        self.assertEqual(sorted(http), sorted(want))
        uid_of = {c["id.orig_p"]: c["uid"] for c in got["conn"]}
        for h in got["http"]:
            self.assertEqual(h["uid"], uid_of[h["id.orig_p"]])
            self.assertEqual(h["version"], b"1.1")
        depths = [(h["id.orig_p"], h["trans_depth"]) for h in got["http"] if h["id.orig_p"] == 47362]
        self.assertEqual(depths, [(47362, 1), (47362, 2)])
        self.assertEqual(got["ssl"], [])

    def test_requests_without_a_response_get_their_own_lines(self):
        # Three pipelined requests, one answered; the client closes first,
        # so its record is written before the server's says what it answered.
        request = b"".join(b"GET /%d HTTP/1.1\r\nHost: h\r\n\r\n" % n for n in (1, 2, 3))
        response = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        capture = self.write("pipelined.pcap", exchange(request, response))
        logs, lines = run_with_logs(self, "pipelined", capture)
        http = read_logs(self, logs)["http"]
        self.assertEqual([(h["trans_depth"], h["uri"], h["status_code"], h["response_body_len"]) for h in http],
                         [(1, b"/1", 200, 2), (2, b"/2", None, None), (3, b"/3", None, None)])
        [connection] = [l for l in lines if l["brisand"]["kind"] == "connection"]
        self.assertEqual(connection["brisand"]["http"], {"requests": 3, "responses": 1})

    def test_unanswered_requests_past_the_bound_are_counted_and_said(self):
        request = b"".join(b"GET /%d HTTP/1.1\r\nHost: h\r\n\r\n" % n for n in range(1, 301))
        response = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        capture = self.write("many.pcap", exchange(request, response))
        logs = self.path("many.zeek")
        status, out, err = e.run(["-a", "-o", self.path("many.out"), "--zeek-logs", logs, "-r", capture])
        self.assertEqual(status, 0, err)
        self.assertEqual(e.messages(err), "warning: 43 HTTP requests that no response answered have no http.log "
                                          "line: past those kept (the last 256 of a connection, 64 MiB in all)\n")
        http = read_logs(self, logs)["http"]
        self.assertEqual([h["trans_depth"] for h in http], [1] + list(range(45, 301)))

    def test_files_log_names_every_carved_body(self):
        logs, lines = run_with_logs(self, "http4", e.data("http4.pcap"))
        got = read_logs(self, logs)
        uids = {c["uid"] for c in got["conn"]}
        fuids = set()
        for f in got["files"]:
            self.assertIn(f["uid"], uids)
            self.assertRegex(f["fuid"].decode(), r"^F[0-9A-Za-z]{11}$")
            fuids.add(f["fuid"])
            path = f["extracted"].decode()
            with open(path, "rb") as blob:
                content = blob.read()
            self.assertEqual((f["seen_bytes"], f["md5"].decode()), (len(content), e.md5_bytes(content)))
            self.assertEqual((f["source"], f["is_orig"]), (b"HTTP", False))
            self.assertTrue(path.endswith(("-BODY", "-DECODED")) or "-BODY" in path, path)
            if path.endswith("-BODY"):  # the declared length, where there is one
                self.assertIn(f["total_bytes"], (None, f["seen_bytes"]))
            else:
                self.assertIsNone(f["total_bytes"])
        self.assertEqual(len(fuids), len(got["files"]))
        # Each transaction lists its bodies' fuids, and each fuid is a file.
        listed = [fuid for h in got["http"] for fuid in (h["resp_fuids"] or [])]
        self.assertEqual(sorted(listed), sorted(fuids))

    def test_logs_and_connection_records_tell_one_story(self):
        logs, lines = run_with_logs(self, "http4", e.data("http4.pcap"))
        got = read_logs(self, logs)
        connections = {l["brisand"]["uid"]: l for l in lines if l["brisand"]["kind"] == "connection"}
        self.assertEqual(set(connections), {c["uid"].decode() for c in got["conn"]})
        for c in got["conn"]:
            j = connections[c["uid"].decode()]
            self.assertEqual((j["source"]["port"], j["source"]["bytes"], j["source"]["packets"]),
                             (c["id.orig_p"], c["orig_bytes"], c["orig_pkts"]))
            self.assertEqual((j["destination"]["port"], j["destination"]["bytes"], j["destination"]["packets"]),
                             (c["id.resp_p"], c["resp_bytes"], c["resp_pkts"]))
            self.assertEqual((j["brisand"]["conn_state"], j["brisand"]["history"]),
                             (c["conn_state"].decode(), c["history"].decode()))
            self.assertEqual(j["network"]["community_id"], c["community_id"].decode())
            seconds = j["event"]["duration"] / 1e9
            self.assertEqual("%.6f" % seconds, c["duration"])

    def test_the_logs_do_not_depend_on_the_writer_threads(self):
        texts, connections = [], []
        for threads in ("1", "3"):
            logs, lines = run_with_logs(self, "j" + threads, e.data("http4.pcap"), ["-j", threads])
            texts.append({k: v.replace(b"j%s.out" % threads.encode(), b"OUT")
                          for k, v in logs_without_clock(logs).items()})
            connections.append([json.dumps(l, sort_keys=True).replace("j%s.out" % threads, "OUT")
                                for l in lines if l["brisand"]["kind"] == "connection"])
        self.assertEqual(texts[0], texts[1])
        self.assertEqual(connections[0], connections[1])
        self.assertTrue(connections[0])

    def test_json_form_holds_the_same_entries(self):
        tsv_logs, _ = run_with_logs(self, "tsv", e.data("http4.pcap"))
        json_logs, _ = run_with_logs(self, "json", e.data("http4.pcap"), logs_option="--zeek-logs-json")
        for name in LOGS:
            header, entries = read_zeek_log(self, os.path.join(tsv_logs, name + ".log"))
            with open(os.path.join(json_logs, name + ".log")) as f:
                objects = [json.loads(line) for line in f]
            self.assertEqual(len(objects), len(entries), name)
            for obj, entry in zip(objects, entries):
                for field, zeek_type in zip(header["fields"], header["types"]):
                    value = entry[field]
                    if value is None:
                        self.assertNotIn(field, obj)
                    elif zeek_type in ("time", "interval"):
                        self.assertEqual("%.6f" % obj[field], value)
                    elif zeek_type in SET_TYPES:
                        self.assertEqual([v.encode() for v in obj[field]], value)
                    elif isinstance(value, bytes):
                        text = obj[field].replace("json.out", "tsv.out")
                        self.assertEqual(text.encode(), value)
                    else:
                        self.assertEqual(obj[field], value)


class ZeekLogsOfTls(e.TempDirTestCase):
    def test_ssl_log_holds_tsharks_handshake_facts(self):
        logs, lines = run_with_logs(self, "h2tls", e.data("tls/h2tls.pcap"),
                                    ["--tls-keylog", e.data("tls/h2tls.keys")])
        got = read_logs(self, logs)
        hellos = {}
        for line in open(e.data("tls/h2tls-ssl.tshark")):
            kind, sport, dport, *rest = line.rstrip("\n").split("\t")
            port = int(sport) if kind == "client_hello" else int(dport)
            hellos.setdefault(port, {})[kind] = rest
        self.assertEqual(sorted(s["id.orig_p"] for s in got["ssl"]), sorted(hellos))
        versions = {"0x0304": b"TLSv13", "0x0303": b"TLSv12"}
        for s in got["ssl"]:
            client, server = hellos[s["id.orig_p"]]["client_hello"], hellos[s["id.orig_p"]]["server_hello"]
            self.assertEqual((s["server_name"], s["ja3"], s["ja3s"], s["version"]),
                             (client[0].encode(), client[1].encode(), server[0].encode(), versions[server[1]]))
            self.assertEqual((s["cipher"], s["next_protocol"], s["established"], s["resumed"]),
                             (b"TLS_AES_256_GCM_SHA384", b"h2", True, False))
        uids = {s["uid"] for s in got["ssl"]}
        self.assertEqual(uids, {c["uid"] for c in got["conn"]})
        self.assertEqual({c["service"] for c in got["conn"]}, {b"ssl,http"})
        # The decrypted HTTP/2 streams are the connections' transactions.
        self.assertEqual({h["uid"] for h in got["http"]}, uids)
        self.assertEqual({h["version"] for h in got["http"]}, {b"2"})
        self.assertIn(b"/index.html", [h["uri"] for h in got["http"]])


class HostileStrings(e.TempDirTestCase):
    """Strings from a capture can hold the separator, line ends, the set
    separator, the marks of unset and empty fields, backslashes and bytes
    outside ASCII: each must come back from the log as it was sent, and
    none may shift a field or a line."""

    def test_escaping_keeps_fields_and_bytes(self):
        # The Host field takes any byte but a line end (RFC 9110 lets a
        # field hold HTAB and obs-text); the served name goes into a set.
        hosts = [b"a\tb", b"\xff\xfe\\x41", b"-", b"(empty)", b"x,y", b"back\\slash\x7f\x01"]
        for number, host in enumerate(hosts):
            with self.subTest(host=host):
                request = b"GET /index.html?q=1 HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
                response = (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                            b"Content-Disposition: attachment; filename=\"a,b\\c.txt\"\r\n\r\nok")
                name = "case%d" % number
                capture = self.write(name + ".pcap", exchange(request, response))
                logs, lines = run_with_logs(self, name, capture)
                got = read_logs(self, logs)
                self.assertEqual(len(got["http"]), 1, got["http"])
                h = got["http"][0]
                self.assertEqual((h["host"], h["uri"], h["status_code"]), (host, b"/index.html?q=1", 200))
                self.assertEqual((h["id.orig_p"], h["id.resp_p"], h["trans_depth"]), (1234, 80, 1))
                served = [o["file"]["name"] for l in lines if l["brisand"]["kind"] == "flow"
                          for m in l["brisand"].get("http", {}).get("messages", []) for o in m["objects"]
                          if "name" in o["file"]]
                self.assertEqual(h["resp_filenames"], [n.encode() for n in served])
                self.assertEqual([f["filename"] for f in got["files"]], [n.encode() for n in served])
                conn = got["conn"][0]
                self.assertEqual((conn["conn_state"], conn["history"]), (b"SF", b"ShDdFf"))

    def test_the_escaping_table(self):
        # Through one log, a value at a time: the host field of http.log.
        table = [
            (b"plain", "plain"),
            (b"", "(empty)"),
            (b"-", "\\x2d"),
            (b"(empty)", "\\x28empty)"),
            (b"a\tb", "a\\x09b"),
            (b"back\\slash", "back\\x5cslash"),
            (b"\xe9", "\\xe9"),
            (b"a,b", "a,b"),  # outside a set the comma stays
        ]
        for raw, written in table:
            with self.subTest(raw=raw):
                request = b"GET / HTTP/1.1\r\nHost: " + raw + b"\r\n\r\n"
                response = b"HTTP/1.1 204 No Content\r\n\r\n"
                name = "t%d" % [r for r, _ in table].index(raw)
                capture = self.write(name + ".pcap", exchange(request, response))
                logs, _ = run_with_logs(self, name, capture)
                with open(os.path.join(logs, "http.log"), "rb") as f:
                    entry = [l for l in f.read().decode("ascii").split("\n") if l and not l.startswith("#")]
                self.assertEqual(len(entry), 1)
                header, _ = read_zeek_log(self, os.path.join(logs, "http.log"))
                host = entry[0].split("\t")[header["fields"].index("host")]
                # An empty Host header is no host the request gives.
                self.assertEqual(host, "-" if raw == b"" else written)


class ConnectionStates(e.TempDirTestCase):
    """conn_state and history of connections cut at each step, as the
    SYN, SYN/ACK, FIN and RST each direction carried tell them."""

    def test_states_of_cut_connections(self):
        c, s = 1000, 5000
        syn = segment(CLIENT, SERVER, 1234, 80, c, 0, 0x02)
        syn_ack = segment(SERVER, CLIENT, 80, 1234, s, c + 1, 0x12)
        rst_ack = segment(SERVER, CLIENT, 80, 1234, 0, c + 1, 0x14)
        data = segment(CLIENT, SERVER, 1234, 80, c + 1, s + 1, 0x18, b"hello")
        client_rst = segment(CLIENT, SERVER, 1234, 80, c + 6, s + 1, 0x04)
        client_fin = segment(CLIENT, SERVER, 1234, 80, c + 6, s + 1, 0x11)
        mid_data = segment(SERVER, CLIENT, 80, 1234, s + 100, c + 1, 0x18, b"later")
        cases = [
            ("syn only", [syn], b"S0", b"S"),
            ("refused", [syn, rst_ack], b"REJ", b"Sr"),
            ("open, not closed", [syn, syn_ack, data], b"S1", b"ShD"),
            ("client closed", [syn, syn_ack, data, client_fin], b"S2", b"ShDF"),
            ("client reset", [syn, syn_ack, data, client_rst], b"RSTO", b"ShDR"),
            # No SYN from either side: the first sender is the originator.
            ("midstream", [mid_data], b"OTH", b"D"),
        ]
        for name, frames, state, history in cases:
            with self.subTest(case=name):
                capture = self.write(name.replace(" ", "_") + ".pcap",
                                     e.pcap_bytes(1, [(1, i, f) for i, f in enumerate(frames)]))
                logs, lines = run_with_logs(self, name.replace(" ", "_").replace(",", ""), capture)
                conn = read_logs(self, logs)["conn"]
                self.assertEqual(len(conn), 1, conn)
                self.assertEqual((conn[0]["conn_state"], conn[0]["history"]), (state, history))
                connection = [l for l in lines if l["brisand"]["kind"] == "connection"]
                self.assertEqual(connection[0]["brisand"]["conn_state"], state.decode())

    def test_a_lone_server_direction_keeps_the_client_as_originator(self):
        frames = [segment(SERVER, CLIENT, 80, 1234, 5000, 1001, 0x12),
                  segment(SERVER, CLIENT, 80, 1234, 5001, 1001, 0x18, b"HTTP/1.1 204 No Content\r\n\r\n")]
        capture = self.write("server-only.pcap", e.pcap_bytes(1, [(1, i, f) for i, f in enumerate(frames)]))
        logs, lines = run_with_logs(self, "server-only", capture)
        conn = read_logs(self, logs)["conn"][0]
        self.assertEqual((conn["id.orig_h"], conn["id.orig_p"], conn["id.resp_p"]), (b"10.0.0.1", 1234, 80))
        self.assertEqual((conn["orig_bytes"], conn["orig_pkts"], conn["resp_pkts"]), (None, None, 2))
        connection = [l for l in lines if l["brisand"]["kind"] == "connection"][0]
        self.assertEqual(connection["brisand"]["source"], {"seen": False})
        self.assertEqual(connection["source"], {"ip": "10.0.0.1", "port": 1234})


class RealTraffic(e.TempDirTestCase):
    """Loopback traffic in a network namespace of the test's own, captured
    by tcpdump: the kernel's own handshakes, closes, refusals and resets."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a network namespace needs root (unshare -n)")
        for tool in ("unshare", "tcpdump", "ip"):
            if not shutil.which(tool):
                self.skipTest(tool + " is missing")

    def test_states_escaping_and_files_of_real_connections(self):
        served = self.path("served")
        os.mkdir(served)
        content = bytes(range(256)) * 40
        with open(os.path.join(served, "blob.bin"), "wb") as f:
            f.write(content)
        capture = self.path("traffic.pcap")
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zeek_namespace_traffic.py")
        proc = subprocess.run(["unshare", "-n", sys.executable, helper, capture, served, "blob.bin"],
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        ports = json.loads(proc.stdout)
        logs, lines = run_with_logs(self, "real", capture)
        got = read_logs(self, logs)
        by_port = {c["id.orig_p"]: c for c in got["conn"]}
        self.assertEqual(sorted(by_port), sorted([ports["fetch"], ports["refused"], ports["reset"]]))
        fetched, refused, reset = by_port[ports["fetch"]], by_port[ports["refused"]], by_port[ports["reset"]]
        self.assertEqual((fetched["conn_state"], fetched["history"], fetched["service"]), (b"SF", b"ShDdFf", b"http"))
        self.assertEqual((refused["conn_state"], refused["id.resp_p"], refused["service"]),
                         (b"REJ", ports["closed"], None))
        self.assertEqual((reset["conn_state"], reset["id.resp_p"]), (b"RSTO", ports["server"]))
        self.assertEqual(reset["history"][-1:], b"R")
        [h] = got["http"]
        self.assertEqual((h["uid"], h["host"], h["uri"], h["status_code"]),
                         (fetched["uid"], b"a\tb\xff\\-,x", b"/blob.bin", 200))
        [f] = got["files"]
        self.assertEqual((f["uid"], f["seen_bytes"], f["md5"].decode(), f["fuid"]),
                         (fetched["uid"], len(content), e.md5_bytes(content), h["resp_fuids"][0]))
        with open(f["extracted"].decode(), "rb") as blob:
            e.assert_same_bytes(self, blob.read(), content)


class ZeekLogRefusals(e.TempDirTestCase):
    def test_directories_that_are_refused(self):
        os.mkdir(self.path("real"))
        os.symlink(self.path("real"), self.path("link"))
        outdir = self.path("out")
        cases = [
            (["--zeek-logs", self.path("link")], "a symbolic link"),
            (["--zeek-logs", outdir, "-T", "conn.log"], "a name the run may give a flow file"),
            (["--zeek-logs", "-"], "give the Zeek logs a directory of their own"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                status, out, err = e.run(args + ["-o", outdir, "-r", e.data("http6.pcap")])
                self.assertEqual(status, 1, err)
                self.assertIn(reason, err)
                self.assertEqual(os.listdir(self.path("real")), [])

    def test_a_log_in_place_of_a_symbolic_link_is_refused(self):
        logs = self.path("logs")
        os.mkdir(logs)
        victim = self.write("victim", b"evidence")
        earlier = self.write(os.path.join("logs", "conn.log"), b"an earlier run's log\n")
        os.symlink(victim, os.path.join(logs, "http.log"))
        status, out, err = e.run(["--zeek-logs", logs, "-o", self.path("out"), "-r", e.data("http6.pcap")])
        self.assertEqual(status, 1, err)
        self.assertIn("http.log: a symbolic link; not used as a Zeek log", err)
        for path, content in ((victim, b"evidence"), (earlier, b"an earlier run's log\n")):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content)


class KilledRun(e.TempDirTestCase):
    def test_a_killed_run_leaves_whole_lines(self):
        capture = self.path("many.pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", capture,
                        "--flows", "3000", "--concurrent", "100", "--bytes", "3000", "--request", "100"], check=True)
        for delay in (0.1, 0.3):
            with self.subTest(delay=delay):
                logs = self.path("logs%s" % delay)
                proc = subprocess.Popen([e.BINARY, "-a", "--zeek-logs", logs, "-o", self.path("k%s" % delay),
                                         "-r", capture], stderr=subprocess.PIPE)
                time.sleep(delay)
                proc.kill()
                proc.communicate(timeout=60)
                for name in LOGS:
                    path = os.path.join(logs, name + ".log")
                    if os.path.exists(path):
                        read_zeek_log(self, path, closed=False)


class ShardsAndMerge(e.TempDirTestCase):
    def test_merged_shard_logs_equal_a_single_runs(self):
        captures = ["-r", e.data("http4.pcap"), "-r", e.data("tls/h2tls.pcap"),
                    "--tls-keylog", e.data("tls/h2tls.keys")]
        for option in ("--zeek-logs", "--zeek-logs-json"):
            with self.subTest(option=option):
                outdir, logs = self.path(option + ".out"), self.path(option + ".logs")
                for k in range(3):
                    status, out, err = e.run(["--shard", "%d/3" % k, "-a", "-o", outdir, option, logs] + captures)
                    self.assertEqual((status, err), (0, ""))
                reports = [os.path.join(outdir, "report.%d-of-3.xml" % k) for k in range(3)]
                status, out, err = e.run(["--merge", self.path(option + ".xml")] + reports + [option, logs])
                self.assertEqual((status, err), (0, ""))
                single = self.path(option + ".single")
                status, out, err = e.run(["-a", "-o", self.path(option + "1"), option, single] + captures)
                self.assertEqual((status, err), (0, ""))
                merged = {k: v.replace(outdir.encode(), b"OUT") for k, v in logs_without_clock(logs).items()}
                expected = {k: v.replace(self.path(option + "1").encode(), b"OUT")
                            for k, v in logs_without_clock(single).items()}
                self.assertEqual(merged, expected)
                self.assertTrue(all(merged.values()))
                if option == "--zeek-logs":
                    for name in LOGS:
                        read_zeek_log(self, os.path.join(logs, name + ".log"))

    def test_a_shard_log_cut_or_foreign_is_refused(self):
        outdir, logs = self.path("out"), self.path("logs")
        for k in range(2):
            status, out, err = e.run(["--shard", "%d/2" % k, "-o", outdir, "--zeek-logs", logs,
                                      "-r", e.data("http4.pcap")])
            self.assertEqual((status, err), (0, ""))
        reports = [os.path.join(outdir, "report.%d-of-2.xml" % k) for k in range(2)]
        shard_log = os.path.join(logs, "http.shard-1-of-2.log")
        with open(shard_log, "rb") as f:
            whole = f.read()
        body = whole[:whole.rindex(b"#close")]
        cases = [
            (body + b"1.0\tCxx\tnot-a-stamp\n", "end stamp 'not-a-stamp' is none brisand writes"),
            (whole + b"1.0\tCxx\t1.1.1\n", "lines after its #close"),
            (body + b"1.0\tCxx", "its last line is cut short"),
            (whole.replace(b"\tbrisand_end_order", b""), "its fields end without the shard's end stamp"),
        ]
        for text, reason in cases:
            with self.subTest(reason=reason):
                with open(shard_log, "wb") as f:
                    f.write(text)
                status, out, err = e.run(["--merge", self.path("m.xml")] + reports + ["--zeek-logs", logs])
                self.assertEqual(status, 1)
                self.assertIn("http.shard-1-of-2.log: " + reason, err)
                self.assertEqual([n for n in os.listdir(logs) if "merging" in n or ".shard-" not in n], [])


if __name__ == "__main__":
    e.main()
