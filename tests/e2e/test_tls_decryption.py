"""TLS decryption with key logs: every decrypted direction equals tshark's
decryption of the same capture byte for byte, every served file is among
the HTTP objects carved from the plaintext, a lost segment costs only the
records it touches, and every TLS flow's record carries its facts."""
import json
import os
import re
import shutil
import xml.etree.ElementTree as ET

import e2e_util as e

TLS = e.data("tls")
NS = ""  # the report's elements as ElementTree names them

# capture, key log: tshark's decryption of each is under expected/<capture>.
WHOLE_CAPTURES = [
    ("tls13", "tls13"),          # AES-128-GCM, AES-256-GCM, ChaCha20 in TLS 1.3
    ("tls12", "tls12"),          # ECDHE and RSA: GCM, ChaCha20, CBC with encrypt-then-MAC
    ("ccm", "ccm"),              # TLS 1.3 AES-128-CCM and CCM-8
    ("mte", "mte"),              # TLS 1.2 CBC with MAC-then-encrypt
    ("hrr", "hrr"),              # a HelloRetryRequest
    ("keyupdate", "keyupdate"),  # KeyUpdate both ways, twice
    ("reneg", "reneg"),          # TLS 1.2 renegotiation, twice
    ("early", "early"),          # 0-RTT accepted, then rejected
    ("h2tls", "h2tls"),          # HTTP/2 over TLS 1.3
    ("openssl-variants", "openssl-variants"),  # resumption by ID, ticket and PSK; TLS 1.0 and 1.1
]
# Versions decrypted by tshark and, by design, not here.
UNDECRYPTED_VERSIONS = ("SSL 3.0", "TLS 1.0", "TLS 1.1")


def expected_dir(capture):
    return os.path.join(TLS, "expected", capture)


def streams(capture):
    """(stream, client, client port, server, server port, node 0 "ip:port")."""
    node0 = {}
    with open(os.path.join(expected_dir(capture), "nodes.txt")) as f:
        for line in f:
            m = re.match(r"stream (\d+) Node 0: (.*)$", line.strip())
            node0[int(m.group(1))] = m.group(2)
    rows = []
    with open(os.path.join(expected_dir(capture), "streams.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            rows.append((int(fields[0]),) + tuple(fields[1:5]) + (node0[int(fields[0])],))
    return rows


def directions(row):
    """(node, flow file name) of both directions of a stream."""
    n, client, cport, server, sport, node0 = row
    to_server = e.default_flow_name(client, cport, server, sport)
    to_client = e.default_flow_name(server, sport, client, cport)
    client_first = node0 == "%s:%s" % (client, cport)
    return [(0, to_server if client_first else to_client), (1, to_client if client_first else to_server)]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def data_pieces(path):
    """The stretches of a sparse file that hold data, in order."""
    pieces = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        at = 0
        while at < size:
            try:
                start = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(f.fileno(), start, os.SEEK_HOLE)
            f.seek(start)
            pieces.append((start, f.read(end - start)))
            at = end
    return pieces


def tls_records(report):
    """{flow file name: the <tls> element} of a report."""
    records = {}
    root = ET.parse(report).getroot()
    for element in root.iter():
        element.tag = element.tag.split("}")[-1]
    for fileobject in root.iter("fileobject"):
        name = fileobject.find(NS + "filename")
        tls = fileobject.find(NS + "tls")
        if name is not None and tls is not None:
            records[os.path.basename(name.text)] = tls
    return records


class Decryption(e.TempDirTestCase):
    def decrypt(self, capture, keys, *options):
        out = self.path("out-" + capture)
        args = ["-o", out, "-r", os.path.join(TLS, capture + ".pcap")]
        if keys:
            args += ["--tls-keylog", os.path.join(TLS, keys + ".keys")]
        status, _, err = e.run(list(options) + args)
        self.assertEqual(status, 0, err)
        return out

    def assert_equals_tshark(self, capture, out):
        records = tls_records(os.path.join(out, "report.xml"))
        for row in streams(capture):
            for node, flow in directions(row):
                expected = read(os.path.join(expected_dir(capture), "stream%d.node%d" % (row[0], node)))
                plaintext = os.path.join(out, flow + "-TLS")
                label = "%s stream %d node %d (%s)" % (capture, row[0], node, flow)
                if records[flow].get("version") in UNDECRYPTED_VERSIONS:
                    self.assertFalse(os.path.exists(plaintext), label)
                    self.assertEqual(records[flow].find("decryption").get("not_decrypted"),
                                     "version_not_supported", label)
                    continue
                if not expected:
                    self.assertTrue(not os.path.exists(plaintext) or os.path.getsize(plaintext) == 0, label)
                    continue
                self.assertTrue(os.path.exists(plaintext), label)
                e.assert_same_bytes(self, read(plaintext), expected, label)

    def test_every_direction_equals_tshark(self):
        for capture, keys in WHOLE_CAPTURES:
            with self.subTest(capture=capture):
                self.assert_equals_tshark(capture, self.decrypt(capture, keys))

    def test_input_formats_and_run_options(self):
        # (capture whose expectation applies, options and inputs)
        cases = [
            ("keyupdate", ["-r", os.path.join(TLS, "keyupdate.pcapng")]),
            ("reneg", ["-r", os.path.join(TLS, "reneg-head.pcap"), "-R", os.path.join(TLS, "reneg-tail.pcap")]),
            ("reneg", ["-I", "10", "-r", os.path.join(TLS, "reneg.pcap")]),
            ("tls13", ["-j", "3", "-f", "4", "-r", os.path.join(TLS, "tls13.pcap")]),
        ]
        for capture, args in cases:
            with self.subTest(args=args):
                out = self.path("out-%d" % cases.index((capture, args)))
                status, _, err = e.run(["-o", out, "--tls-keylog", os.path.join(TLS, capture + ".keys")] + args)
                self.assertEqual(status, 0, err)
                self.assert_equals_tshark(capture, out)

    def test_with_writer_threads_and_the_flow_files_kept_as_evidence(self):
        out = self.decrypt("tls12", "tls12", "-j", "4")
        self.assert_equals_tshark("tls12", out)
        # The flow files are still the ciphertext, as captured.
        for row in streams("tls12"):
            for _, flow in directions(row):
                self.assertEqual(read(os.path.join(out, flow))[:1], b"\x16")

    def test_served_files_are_among_the_carved_objects(self):
        # served-files.md5 also lists small.txt, which only h2tls.pcap serves.
        cases = [("tls13", "served-files.md5"), ("tls12", "served-files.md5"),
                 ("ccm", "namespace-served.md5"), ("mte", "namespace-served.md5")]
        for capture, served in cases:
            with self.subTest(capture=capture):
                out = self.decrypt(capture, capture, "-a")
                carved = {e.md5_file(os.path.join(out, name)) for name in os.listdir(out)
                          if re.search(r"-TLS-HTTP-\d+-BODY(-DECODED)?$", name)}
                with open(os.path.join(TLS, served)) as f:
                    wanted = {line.split()[0] for line in f
                              if line.split() and line.split()[1] in ("index.html", "big.txt")}
                self.assertTrue(wanted <= carved, (capture, wanted - carved))

    def test_tshark_objects_are_among_the_carved_objects(self):
        for capture in ("tls13", "tls12"):
            with self.subTest(capture=capture):
                out = self.decrypt(capture, capture, "-a")
                carved = {e.md5_file(os.path.join(out, name)) for name in os.listdir(out)
                          if re.search(r"-TLS-HTTP-\d+-BODY(-DECODED)?$", name)}
                with open(os.path.join(expected_dir(capture), "objects.md5")) as f:
                    wanted = {line.split()[0] for line in f if line.strip()}
                self.assertTrue(wanted <= carved, wanted - carved)

    def test_facts_in_the_record(self):
        cases = [
            # capture, stream, from the client?, attribute checks
            ("tls13", 0, False, {"version": "TLS 1.3", "cipher_suite": "TLS_AES_128_GCM_SHA256"}),
            ("tls13", 2, True, {"version": "TLS 1.3", "cipher_suite": "TLS_CHACHA20_POLY1305_SHA256"}),
            ("tls12", 5, True, {"version": "TLS 1.2", "cipher_suite": "TLS_RSA_WITH_AES_128_GCM_SHA256"}),
            ("ccm", 1, False, {"cipher_suite": "TLS_AES_128_CCM_8_SHA256"}),
        ]
        for capture, stream, from_client, attributes in cases:
            with self.subTest(capture=capture, stream=stream):
                out = self.decrypt(capture, capture)
                row = streams(capture)[stream]
                n, client, cport, server, sport, _ = row
                flow = e.default_flow_name(client, cport, server, sport) if from_client else \
                    e.default_flow_name(server, sport, client, cport)
                tls = tls_records(os.path.join(out, "report.xml"))[flow]
                self.assertEqual(tls.get("role"), "client" if from_client else "server")
                for name, value in attributes.items():
                    self.assertEqual(tls.get(name), value)
                decryption = tls.find(NS + "decryption")
                self.assertEqual(decryption.get("keys"), "found")
                self.assertEqual(decryption.get("failed"), "0")
                plaintext = tls.find(NS + "plaintext")
                self.assertEqual(plaintext.find(NS + "hashdigest").text,
                                 e.md5_file(os.path.join(out, flow + "-TLS")))

    def handshake_of(self, capture, stream, from_client=True):
        out = self.decrypt(capture, capture)
        n, client, cport, server, sport, _ = streams(capture)[stream]
        flow = e.default_flow_name(client, cport, server, sport) if from_client else \
            e.default_flow_name(server, sport, client, cport)
        return tls_records(os.path.join(out, "report.xml"))[flow], out, flow

    def test_handshake_variants_are_named(self):
        tls, _, _ = self.handshake_of("hrr", 0)
        self.assertEqual(tls.find(NS + "handshake").get("hello_retry_request"), "yes")
        tls, _, _ = self.handshake_of("keyupdate", 0)
        self.assertEqual(tls.find(NS + "decryption").get("key_updates"), "2")
        tls, _, _ = self.handshake_of("reneg", 0)
        self.assertEqual(tls.find(NS + "handshake").get("handshakes"), "3")
        tls, _, _ = self.handshake_of("early", 1)
        self.assertEqual(tls.find(NS + "handshake").get("early_data"), "accepted")
        self.assertEqual(tls.find(NS + "handshake").get("resumed"), "yes")

    def test_rejected_early_data_is_not_taken_for_the_stream(self):
        # The server logged the keys; having rejected the session, it never
        # had the early secret: the early record is unread, and the
        # handshake's records after it still open.
        tls, out, flow = self.handshake_of("early", 2)
        self.assertEqual(tls.find(NS + "handshake").get("early_data"), "rejected")
        decryption = tls.find(NS + "decryption")
        self.assertEqual(decryption.get("early_records_unread"), "1")
        self.assertEqual(decryption.get("failed"), "0")
        self.assertNotEqual(decryption.get("decrypted"), "0")
        self.assertFalse(os.path.exists(os.path.join(out, flow + "-TLS")))
        self.assertFalse(os.path.exists(os.path.join(out, flow + "-TLS-EARLY")))

    def test_without_keys_the_facts_stay_and_nothing_is_decrypted(self):
        out = self.decrypt("tls13", None)
        records = tls_records(os.path.join(out, "report.xml"))
        self.assertEqual(len(records), 6)
        for flow, tls in records.items():
            self.assertEqual(tls.get("version"), "TLS 1.3")
            self.assertEqual(tls.find(NS + "decryption").get("keys"), "no_key_log")
            self.assertFalse(os.path.exists(os.path.join(out, flow + "-TLS")))
        client = [t for t in records.values() if t.get("role") == "client"][0]
        self.assertEqual(len(client.find(NS + "ja3").get("md5")), 32)

    def test_a_second_run_removes_what_the_first_derived(self):
        out = self.decrypt("tls13", "tls13", "-a")
        self.assertTrue(any(name.endswith("-TLS") for name in os.listdir(out)))
        status, _, err = e.run(["-o", out, "-r", os.path.join(TLS, "tls13.pcap")])
        self.assertEqual(status, 0, err)
        self.assertEqual([n for n in os.listdir(out) if "-TLS" in n], [])


    def test_a_stream_name_held_by_a_link_is_refused_and_fails_the_run(self):
        # Only a flow file an earlier run left with data has its derived
        # names swept; beside a new flow file, an entry under its stream's
        # name meets the stage itself, which must not write through it,
        # must say why in the record, and must end the run with status 1.
        first = self.decrypt("tls13", "tls13")
        stream = sorted(n for n in os.listdir(first) if n.endswith("-TLS"))[0]
        victim = self.write("victim", b"keep me")
        out = self.path("hostile")
        os.mkdir(out)
        keys = os.path.join(TLS, "tls13.keys")
        os.symlink(victim, os.path.join(out, stream))
        status, _, err = e.run(["-o", out, "--tls-keylog", keys, "-r", os.path.join(TLS, "tls13.pcap")])
        self.assertEqual(status, 1, err)
        self.assertIn("refusing to write %s: a symbolic link\n" % os.path.join(out, stream), err)
        self.assertIn("warning: 1 objects could not be written whole", err)
        e.assert_same_bytes(self, read(victim), b"keep me")
        self.assertTrue(os.path.islink(os.path.join(out, stream)))
        refused = [p for p in ET.parse(os.path.join(out, "report.xml")).iter("plaintext")
                   if p.get("errno")]
        self.assertEqual([(p.get("errno"), p.get("reason")) for p in refused], [("40", "a symbolic link")])


class Gaps(e.TempDirTestCase):
    """Captures with a segment taken out, or cut short: tshark decrypts a
    direction only up to the loss; here the records after it are opened
    too, each piece at its place."""

    def run_gap(self, capture, keys):
        out = self.path("out")
        status, _, err = e.run(["-a", "-o", out, "--tls-keylog", os.path.join(TLS, keys + ".keys"),
                                "-r", os.path.join(TLS, capture + ".pcap")])
        self.assertEqual(status, 0, err)
        return out

    def pieces(self, path, gaps):
        """The decrypted stretches of a -TLS file between the holes its
        record's gaps name."""
        content = read(path)
        pieces, at = [], 0
        for gap in gaps:
            offset, hole = int(gap.get("plaintext_offset")), int(gap.get("plaintext_hole"))
            pieces.append(content[at:offset])
            self.assertEqual(content[offset:offset + hole], bytes(hole), "a hole holds no data")
            at = offset + hole
        pieces.append(content[at:])
        return pieces

    def gap_elements(self, out, flow):
        return tls_records(os.path.join(out, "report.xml"))[flow].findall(NS + "tls_gap")

    def test_lost_segment_costs_only_its_records(self):
        # The segment taken out held the first record of the response
        # (ccm-gap), or the end of its second record (tls12-gap).
        for capture, whole in [("ccm-gap", "ccm"), ("tls12-gap", "tls12")]:
            with self.subTest(capture=capture):
                out = self.run_gap(capture, whole)
                row = streams(capture)[0]
                node, flow = [d for d in directions(row)
                              if d[1].startswith(e.ipv4_name(row[3]) + ".%05d" % int(row[4]))][0]
                gaps = self.gap_elements(out, flow)
                self.assertEqual(len(gaps), 1)
                self.assertEqual(gaps[0].get("resynchronised"), "yes")
                self.assertEqual(gaps[0].get("records_lost"), "1")
                self.assertEqual(gaps[0].get("cause"), "lost_segments")
                # The hole ends on a block, so the carvers see it as a flow file's hole.
                self.assertEqual((int(gaps[0].get("plaintext_offset")) + int(gaps[0].get("plaintext_hole"))) % 4096, 0)
                pieces = self.pieces(os.path.join(out, flow + "-TLS"), gaps)
                # What tshark decrypted, up to the loss, comes first and whole;
                # every piece is the sender's plaintext, in order.
                cut = read(os.path.join(expected_dir(capture), "stream0.node%d" % node))
                full = read(os.path.join(expected_dir(whole), "stream0.node%d" % node))
                self.assertEqual(pieces[0], cut)
                self.assertTrue(pieces[-1], "nothing decrypted after the gap")
                at = 0
                for piece in pieces:
                    found = full.find(piece, at)
                    self.assertGreaterEqual(found, 0, "a piece that is not the sender's plaintext")
                    at = found + len(piece)
                self.assertTrue(full.endswith(pieces[-1]))
                # HTTP carving stops at the gap, as in a cleartext flow: only
                # the responses before it are objects.
                carved = [n for n in os.listdir(out) if n.startswith(flow + "-TLS-HTTP-") and n.endswith("-BODY")]
                before = pieces[0].count(b"HTTP/1.")
                self.assertEqual(len(carved), before)

    def test_capture_cut_inside_a_record(self):
        out = self.run_gap("tls12-cut", "tls12")
        row = streams("tls12-cut")[0]
        for node, flow in directions(row):
            expected = read(os.path.join(expected_dir("tls12-cut"), "stream0.node%d" % node))
            e.assert_same_bytes(self, read(os.path.join(out, flow + "-TLS")), expected)
        server = e.default_flow_name(row[3], row[4], row[1], row[2])
        gaps = self.gap_elements(out, server)
        self.assertEqual([g.get("cause") for g in gaps], ["cut_at_end"])



def altered_key_log(source, target, keep=0):
    """The key log with each secret's first hex digit changed, but for the
    first `keep` lines."""
    lines = []
    with open(source) as f:
        for number, line in enumerate(f):
            fields = line.split()
            if number >= keep and len(fields) == 3 and not line.startswith("#"):
                secret = ("1" if fields[2][0] == "0" else "0") + fields[2][1:]
                line = " ".join(fields[:2] + [secret]) + "\n"
            lines.append(line)
    with open(target, "w") as f:
        f.writelines(lines)
    return target


WARNING_RE = (r"warning: (\d+) TLS flows not decrypted: the key log's secrets for them opened none of their "
              r"records \(keys_wrong\): (\S+(?:, \S+)*)(?: and (\d+) more)?\n")


class WrongKeys(e.TempDirTestCase):
    """Secrets that open no record are no decryption: no -TLS file of holes,
    the reason in the record, one warning for the run."""

    def run_keys(self, capture, keys, *options):
        out, json_path = self.path("out-" + capture), self.path(capture + ".json")
        status, _, err = e.run(["-a", "-o", out, "--json", json_path, "--tls-keylog", keys,
                                "-r", os.path.join(TLS, capture + ".pcap")] + list(options))
        self.assertEqual(status, 0, err)
        with open(json_path) as f:
            lines = [json.loads(line) for line in f]
        return out, err, lines

    def assert_one_warning(self, err, flows):
        """The warning is the run's one message; it counts the flows and
        names the first three of them."""
        found = re.fullmatch(e.PREFIX_RE + WARNING_RE, err)
        self.assertIsNotNone(found, err)
        named = found.group(2).split(", ")
        self.assertEqual(int(found.group(1)), len(flows))
        self.assertEqual(len(named), min(3, len(flows)))
        self.assertEqual(int(found.group(3) or 0), len(flows) - len(named))
        self.assertTrue(set(os.path.basename(n) for n in named) <= set(flows), named)

    def test_wrong_secrets_leave_no_plaintext_and_are_named(self):
        # TLS 1.2 GCM, ChaCha20 and CBC, MAC-then-encrypt, renegotiation;
        # TLS 1.3 GCM, ChaCha20 and CCM.
        for capture in ["tls12", "mte", "reneg", "tls13", "ccm"]:
            with self.subTest(capture=capture):
                keys = altered_key_log(os.path.join(TLS, capture + ".keys"), self.path(capture + "-wrong.keys"))
                out, err, lines = self.run_keys(capture, keys)
                self.assertEqual([n for n in os.listdir(out) if "-TLS" in n], [])
                records = tls_records(os.path.join(out, "report.xml"))
                wrong = []
                for flow, tls in records.items():
                    decryption = tls.find(NS + "decryption")
                    if decryption.get("keys") != "found":
                        continue
                    self.assertEqual(decryption.get("not_decrypted"), "keys_wrong", flow)
                    self.assertGreater(int(decryption.get("failed")), 0, flow)
                    self.assertIsNone(tls.find(NS + "plaintext"), flow)
                    wrong.append(flow)
                self.assertTrue(wrong)
                named = {os.path.basename(l["file"]["path"]): l["brisand"]["tls"]["decryption"]
                         for l in lines if "tls" in l.get("brisand", {})}
                for flow in wrong:
                    self.assertEqual(named[flow]["not_decrypted"], "keys_wrong")
                    self.assertNotIn("plaintext", named[flow])
                self.assert_one_warning(err, wrong)

    def test_only_the_connections_of_wrong_secrets_are_named(self):
        # The first connection's secret stays right: its directions decrypt
        # as tshark's do, and only the others are named.
        keys = altered_key_log(os.path.join(TLS, "tls12.keys"), self.path("tls12-some.keys"), keep=1)
        out, err, lines = self.run_keys("tls12", keys)
        records = tls_records(os.path.join(out, "report.xml"))
        right = [f for f, t in records.items() if t.find(NS + "decryption").get("not_decrypted") is None]
        wrong = [f for f, t in records.items() if t.find(NS + "decryption").get("not_decrypted") == "keys_wrong"]
        self.assertEqual(len(right), 2)
        self.assertEqual(len(right) + len(wrong), len(records))
        for flow in right:
            self.assertTrue(os.path.exists(os.path.join(out, flow + "-TLS")), flow)
        for flow in wrong:
            self.assertFalse(os.path.exists(os.path.join(out, flow + "-TLS")), flow)
        self.assert_one_warning(err, wrong)


if __name__ == "__main__":
    e.main()
