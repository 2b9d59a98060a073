"""QUIC end to end, on captures of real browsers and servers in a network
namespace (tests/data/quic): every stream tshark follows equals the file
made for it; without keys the Initial packets still give the hellos; a
packet the capture lost leaves a hole in the streams it carried and the
rest decrypts; keys embedded in a pcapng work as a key log does; key
updates and a client's move to a new port are followed; 0-RTT opens with
the early secret; a v2 Initial is read; other UDP is counted, not stored; a shard keeps a connection or
leaves it whole."""
import hashlib
import os
import struct
import xml.etree.ElementTree as ET

import e2e_util as e

QUIC = e.data("quic")
PAGE = os.path.join(QUIC, "page.pcap")
PAGE_KEYS = os.path.join(QUIC, "page.keys")
SERVER_PORT = 8443


def read_expectations(path):
    """tools/quic_streams_expect.py's lines: ({(client port, stream, direction): (length, md5)},
    {client port: (sni, ja3, community id)})."""
    streams, hellos = {}, {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[1] == "hello":
                hellos[int(fields[0])] = tuple(fields[2:5])
            else:
                streams[(int(fields[0]), int(fields[1]), fields[2])] = (int(fields[3]), fields[4])
    return streams, hellos


def connections(report_path):
    """Each QUIC record of the report: (its quic facts, its streams' facts)."""
    found = []
    for record in ET.parse(report_path).getroot().iter("fileobject"):
        quic = record.find("quic")
        if quic is not None:
            found.append((quic.attrib, [s.attrib for s in record.findall("quic_stream")]))
    return found


def stream_file_name(client_port, stream, direction, client="::1", server="::1"):
    sender = (client, client_port, server, SERVER_PORT) if direction == "client" else (
        server, SERVER_PORT, client, client_port)
    return "%s-QUIC-%d" % (e.default_flow_name(*sender), stream)


def h3_data_of(stream_bytes):
    """The DATA frames' payload of an HTTP/3 request stream (RFC 9114 section 7)."""
    def varint(at):
        length = 1 << (stream_bytes[at] >> 6)
        value = stream_bytes[at] & 0x3F
        for b in stream_bytes[at + 1:at + length]:
            value = value << 8 | b
        return value, at + length
    data, at = b"", 0
    while at < len(stream_bytes):
        frame_type, at = varint(at)
        length, at = varint(at)
        if frame_type == 0:
            data += stream_bytes[at:at + length]
        at += length
    return data


class Quic(e.TempDirTestCase):
    def run_on(self, name, args, expect_status=0):
        """Runs into a directory of its own: (output directory, its QUIC records)."""
        out = self.path(name)
        status, _, err = e.run(args + ["-o", out, "--json", os.path.join(out, "report.json")])
        self.assertEqual(status, expect_status, err)
        return out, connections(os.path.join(out, "report.xml"))

    def test_every_stream_tshark_follows_equals_its_file(self):
        expected, hellos = read_expectations(os.path.join(QUIC, "page.expect"))
        out, records = self.run_on("page", ["-FM", "-r", PAGE, "--tls-keylog", PAGE_KEYS])
        self.assertEqual(1, len(records))
        quic, streams = records[0]
        self.assertEqual("decrypted", quic["decryption"])
        self.assertEqual("none", quic["decryption_reason"])
        self.assertEqual("0", quic["failed_packets"])
        self.assertEqual("h3", quic["alpn"])
        written = {name for name in os.listdir(out) if "-QUIC-" in name}
        wanted = set()
        for (port, stream, direction), (length, md5) in expected.items():
            name = stream_file_name(port, stream, direction)
            wanted.add(name)
            with self.subTest(stream=stream, direction=direction):
                self.assertEqual((length, md5), (os.path.getsize(os.path.join(out, name)),
                                                 e.md5_file(os.path.join(out, name))))
        self.assertEqual(wanted, written)
        # -FM: each stream's record carries its file's MD5, tshark's bytes'.
        by_file = {os.path.basename(s["filename"]): s["md5"] for s in streams if "filename" in s}
        self.assertEqual({stream_file_name(*key): md5 for key, (_, md5) in expected.items()}, by_file)
        # The page's fourteen requests went over the one connection at once.
        requests = [s for s in streams if s["direction"] == "client" and int(s["id"]) % 4 == 0]
        self.assertEqual(14, len(requests))
        self.assertTrue(all(s["fin"] == "yes" and s["holes"] == "0" for s in streams if int(s["id"]) % 4 == 0))

    def test_without_keys_the_initial_packets_give_the_hellos(self):
        _, hellos = read_expectations(os.path.join(QUIC, "page.expect"))
        (port, (sni, ja3, community_id)), = hellos.items()
        out, records = self.run_on("no-keys", ["-r", PAGE])
        (quic, streams), = records
        self.assertEqual((sni, ja3), (quic["sni"], quic["ja3"]))
        self.assertEqual("0x00000001", quic["version"])
        self.assertTrue(quic["ja4"].startswith("q13d"), quic["ja4"])
        self.assertEqual("TLS_AES_128_GCM_SHA256", quic["cipher_suite"])
        self.assertEqual(("initial_only", "no_keys"), (quic["decryption"], quic["decryption_reason"]))
        self.assertEqual([], streams)
        self.assertEqual([], [name for name in os.listdir(out) if "-QUIC" in name])
        line = [r for r in self.json_lines(out) if r["brisand"]["kind"] == "quic"][0]
        self.assertEqual("udp", line["network"]["transport"])
        self.assertEqual(community_id, line["network"]["community_id"])
        self.assertEqual(port, line["source"]["port"])
        self.assertEqual(sni, line["brisand"]["quic"]["sni"])

    def json_lines(self, out):
        import json
        with open(os.path.join(out, "report.json")) as f:
            return [json.loads(line) for line in f][1:-1]

    def test_the_page_shows_each_connection(self):
        # (key log, the connection's text in its row)
        cases = [(["--tls-keylog", PAGE_KEYS], "QUIC 0x00000001 localhost h3 q13d0312h3_55b375c5d22e_178839b6cec1, "
                  "decrypted, 30 streams"),
                 ([], "QUIC 0x00000001 localhost q13d0312h3_55b375c5d22e_178839b6cec1, initial_only: no_keys, "
                  "0 streams")]
        for keys, text in cases:
            with self.subTest(keys=keys):
                out = self.path("html%d" % len(keys))
                status, _, err = e.run(["-r", PAGE, "-o", out, "--html", os.path.join(out, "index.html")] + keys)
                self.assertEqual(0, status, err)
                with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
                    self.assertIn(text, f.read())

    def test_a_lost_packet_leaves_a_hole_and_decryption_goes_on(self):
        expected, _ = read_expectations(os.path.join(QUIC, "page.expect"))
        holes = {}
        with open(os.path.join(QUIC, "page-lossy.holes")) as f:
            for line in f:
                port, stream, direction, offset, length = line.split()
                holes[(int(port), int(stream), direction)] = (int(offset), int(length))
        whole, _ = self.run_on("whole", ["-r", PAGE, "--tls-keylog", PAGE_KEYS])
        out, records = self.run_on("lossy", ["-r", os.path.join(QUIC, "page-lossy.pcap"), "--tls-keylog", PAGE_KEYS])
        (quic, streams), = records
        self.assertEqual("0", quic["failed_packets"])
        by_key = {(int(s["id"]), s["direction"]): s for s in streams}
        for (port, stream, direction) in expected:
            name = stream_file_name(port, stream, direction)
            with open(os.path.join(whole, name), "rb") as f:
                truth = f.read()
            with open(os.path.join(out, name), "rb") as f:
                made = f.read()
            record = by_key[(stream, direction)]
            with self.subTest(stream=stream, direction=direction):
                hole = holes.get((port, stream, direction))
                if hole is None:
                    self.assertEqual(truth, made)
                    self.assertEqual("0", record["holes"])
                    continue
                offset, length = hole
                self.assertEqual(("1", str(length), "%d-%d" % (offset, offset + length)),
                                 (record["holes"], record["hole_bytes"], record["hole_ranges"]))
                self.assertEqual(truth[:offset] + bytes(length) + truth[offset + length:], made)
        self.assertEqual(2, sum(int(s["holes"]) for s in streams))

    def test_keys_embedded_in_the_capture_work_as_a_key_log(self):
        from_log, log_records = self.run_on("log", ["-r", PAGE, "--tls-keylog", PAGE_KEYS])
        embedded, records = self.run_on("embedded", ["-r", os.path.join(QUIC, "page-dsb.pcapng")])
        def files_renamed(streams):
            return [dict(s, filename=s["filename"].replace(embedded, from_log)) for s in streams]
        self.assertEqual(log_records, [(quic, files_renamed(streams)) for quic, streams in records])
        e.assert_same_files(self, e.files_of(embedded, ("report.xml", "report.json")),
                            e.files_of(from_log, ("report.xml", "report.json")))

    def test_key_updates_and_a_new_client_port_are_followed(self):
        out, records = self.run_on("moves", ["-r", os.path.join(QUIC, "moves.pcap"), "--tls-keylog",
                                             os.path.join(QUIC, "moves.keys")])
        (quic, streams), = records
        self.assertEqual(("decrypted", "0"), (quic["decryption"], quic["failed_packets"]))
        self.assertEqual("2", quic["key_updates"])  # one each way
        self.assertEqual("2", quic["client_addresses"])
        self.assertEqual("yes", quic["closed"])
        with open(os.path.join(QUIC, "moves-served.md5")) as f:
            served_md5 = f.read().split()[0]
        response = [s for s in streams if s["id"] == "0" and s["direction"] == "server"][0]
        self.assertEqual(("yes", "0"), (response["fin"], response["holes"]))
        with open(response["filename"], "rb") as f:
            self.assertEqual(served_md5, hashlib.md5(h3_data_of(f.read())).hexdigest())

    def test_each_cipher_suite_opens_and_its_response_is_the_served_file(self):
        # (capture, suite): the page is AES-128-GCM; these the other two.
        cases = [("chacha20", "TLS_CHACHA20_POLY1305_SHA256"), ("aes256", "TLS_AES_256_GCM_SHA384")]
        for name, suite in cases:
            with self.subTest(suite=suite):
                _, records = self.run_on(name, ["-r", os.path.join(QUIC, name + ".pcap"), "--tls-keylog",
                                                os.path.join(QUIC, name + ".keys")])
                (quic, streams), = records
                self.assertEqual((suite, "decrypted", "0"),
                                 (quic["cipher_suite"], quic["decryption"], quic["failed_packets"]))
                with open(os.path.join(QUIC, name + "-served.md5")) as f:
                    served_md5 = f.read().split()[0]
                response = [s for s in streams if s["id"] == "0" and s["direction"] == "server"][0]
                with open(response["filename"], "rb") as f:
                    self.assertEqual(served_md5, hashlib.md5(h3_data_of(f.read())).hexdigest())

    def test_zero_rtt_data_is_read_with_the_early_secret(self):
        _, records = self.run_on("0rtt", ["-r", os.path.join(QUIC, "zero-rtt.pcap"), "--tls-keylog",
                                          os.path.join(QUIC, "zero-rtt.keys")])
        (quic, streams), = records
        self.assertEqual(("decrypted", "1", "0"), (quic["decryption"], quic["zero_rtt_packets"], quic["failed_packets"]))
        with open(os.path.join(QUIC, "zero-rtt-served.md5")) as f:
            served_md5 = f.read().split()[0]
        request = [s for s in streams if s["id"] == "0" and s["direction"] == "client"][0]
        response = [s for s in streams if s["id"] == "0" and s["direction"] == "server"][0]
        self.assertEqual("yes", request["fin"])
        with open(response["filename"], "rb") as f:
            self.assertEqual(served_md5, hashlib.md5(h3_data_of(f.read())).hexdigest())

    def test_v2_initials_are_read_and_a_server_answering_in_v2(self):
        _, hellos = read_expectations(os.path.join(QUIC, "v2-initials.expect"))
        (_, (sni, ja3, _)), = hellos.items()
        # (capture, the client's version, the server's when it differs)
        cases = [("v2-initials.pcap", "0x6b3343cf", None), ("v2-answer.pcap", "0x00000001", "0x6b3343cf")]
        for capture, version, answered in cases:
            with self.subTest(capture=capture):
                _, records = self.run_on(capture, ["-r", os.path.join(QUIC, capture)])
                (quic, _), = records
                self.assertEqual((version, answered, sni, ja3),
                                 (quic["version"], quic.get("negotiated_version"), quic["sni"], quic["ja3"]))
                # The ServerHello came in the server's Initial, in its version.
                self.assertEqual("TLS_AES_128_GCM_SHA256", quic["cipher_suite"])
                self.assertEqual(("decrypted", "0"), (quic["decryption"], quic["failed_packets"]))

    def test_other_udp_is_counted_not_stored(self):
        def udp_frame(sport, dport, payload):
            udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes([10, 0, 0, 1]),
                             bytes([10, 0, 0, 2])) + udp
            return b"\x00" * 12 + b"\x08\x00" + ip
        cases = [
            udp_frame(5353, 53, b"\x12\x34\x01\x00\x00\x01" + b"\x00" * 6),  # a DNS query
            udp_frame(40000, 443, b"\x40" + b"\x00" * 40),  # a short header of no connection
            udp_frame(40001, 443, b"\xc0\x00\x00\x00\x01\x04abcd\x00" + b"\x00" * 30),  # an Initial that opens with no key
        ]
        capture = self.write("udp.pcap", e.pcap_bytes(1, [(1, i, frame) for i, frame in enumerate(cases)]))
        out, records = self.run_on("udp", ["-r", capture])
        self.assertEqual([], records)
        report = ET.parse(os.path.join(out, "report.xml")).getroot()
        drops = {d.get("reason"): d.get("count") for d in report.iter("drop")}
        self.assertEqual({"udp_not_quic": "2", "quic_no_connection": "1"}, drops)
        self.assertEqual(["report.json", "report.xml"], sorted(os.listdir(out)))

    def test_shards_keep_a_connection_whole_and_merge_to_the_single_run(self):
        # The page beside a TCP capture, so records of both kinds interleave.
        inputs = ["-r", e.data("http4-small.pcap"), "-r", PAGE, "--tls-keylog", PAGE_KEYS]
        single = self.path("single")
        status, _, err = e.run(inputs + ["-o", single])
        self.assertEqual(0, status, err)
        shared = self.path("shards")
        kept = []
        for index in (0, 1):
            status, _, err = e.run(["--shard", "%d/2" % index, "-o", shared] + inputs)
            self.assertEqual(0, status, err)
            kept.append(len(connections(os.path.join(shared, "report.%d-of-2.xml" % index))))
        self.assertEqual([0, 1], sorted(kept))
        self.assertEqual(sorted(n for n in os.listdir(single) if "-QUIC-" in n),
                         sorted(n for n in os.listdir(shared) if "-QUIC-" in n))
        merged = self.path("merged.xml")
        status, _, err = e.run(["--merge", merged] + [os.path.join(shared, "report.%d-of-2.xml" % k) for k in (0, 1)])
        self.assertEqual(0, status, err)
        self.assertEqual(e.normalised_report(os.path.join(single, "report.xml")).replace(single, shared),
                         e.normalised_report(merged))


if __name__ == "__main__":
    e.main()
