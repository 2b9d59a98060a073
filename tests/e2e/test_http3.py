"""HTTP/3 carving end to end, from the capture and its key log: chromium
against caddy over QUIC in a namespace of its own, each served file carved
byte for byte (a gzip-coded one once decoded) and named in the QUIC
connection's record with its request. The served files' md5 were taken
when the captures were made (tools/make_h3_captures.sh,
../shared/tools/make_h3.sh)."""
import json
import os
import random
import xml.etree.ElementTree as ET

import e2e_util as e

QUIC = os.path.join(e.DATA, "quic")
# capture, key log, the served files' md5
CAPTURES = [
    ("h3.pcap", "h3.keys", "streams/served-files.md5"),
    ("h3/h3-many.pcap", "h3/h3-many.keys", "h3/served-files.md5"),
    # ngtcp2's client and server (nghttp3 on both sides, its QPACK dynamic
    # table in use), with key updates and a client's move; then 0-RTT.
    ("moves.pcap", "moves.keys", "moves-served.md5"),
    ("zero-rtt.pcap", "zero-rtt.keys", "zero-rtt-served.md5"),
    # The same peers with ChaCha20-Poly1305 and with AES-256-GCM.
    ("chacha20.pcap", "chacha20.keys", "chacha20-served.md5"),
    ("aes256.pcap", "aes256.keys", "aes256-served.md5"),
]


def served_md5s(name):
    with open(os.path.join(QUIC, name)) as f:
        return {"/" + served: digest for digest, served in (line.split() for line in f)}


def records_of(report):
    """Each QUIC connection's record: (its http3_stream elements, its
    http3_object elements by (direction, stream, object))."""
    found = []
    for record in ET.parse(report).getroot().iter("fileobject"):
        streams = record.findall(".//http3_stream")
        objects = {(o.get("direction"), o.get("stream"), o.get("object")): o for o in record.findall(".//http3_object")}
        if streams:
            found.append((streams, objects))
    return found


class Http3Carving(e.TempDirTestCase):
    def carve(self, capture, keys):
        out = self.path("out")
        # The JSON report is checked against the shipped schema as it is written.
        status, _, err = e.run(["-AO", "-o", out, "--json", out + ".json", "--tls-keylog", os.path.join(QUIC, keys),
                                "-r", os.path.join(QUIC, capture)])
        self.assertEqual(status, 0, err)
        return out

    def test_every_served_file_is_carved_byte_for_byte(self):
        for capture, keys, sums in CAPTURES:
            with self.subTest(capture=capture):
                out = self.carve(capture, keys)
                served = served_md5s(sums)
                carved = {}
                for streams, objects in records_of(os.path.join(out, "report.xml")):
                    for stream in streams:
                        if stream.get("kind") != "response" or stream.get("path") not in served:
                            continue
                        self.assertEqual(stream.get("status"), "200")
                        self.assertEqual(stream.get("outcome"), "complete")
                        key = ("server", stream.get("id"))
                        obj = objects.get(key + ("decoded",)) if stream.get("codings") else objects.get(key + ("body",))
                        if obj is None:
                            # An empty file has no body to carve.
                            self.assertEqual(stream.get("body_bytes"), "0")
                            carved[stream.get("path")] = e.md5_bytes(b"")
                            continue
                        self.assertEqual(e.md5_file(obj.get("filename")), obj.get("md5"))
                        self.assertEqual(obj.get("served_name"), stream.get("path")[1:])
                        carved[stream.get("path")] = e.md5_file(obj.get("filename"))
                self.assertEqual(carved, served)

    def test_one_connection_carries_many_concurrent_streams(self):
        out = self.carve("h3/h3-many.pcap", "h3/h3-many.keys")
        records = records_of(os.path.join(out, "report.xml"))
        many = [streams for streams, _ in records if any(s.get("path") == "/many.html" for s in streams)]
        self.assertEqual(len(many), 1)
        requests = [s for s in many[0] if s.get("kind") == "request"]
        # The page, its twelve files and the favicon, each on a stream of its own.
        self.assertEqual(len(requests), 14)
        self.assertEqual(sorted(int(s.get("id")) for s in requests), list(range(0, 56, 4)))
        for request in requests:
            self.assertEqual(request.get("method"), "GET")
            self.assertEqual(request.get("authority"), "localhost:8443")

    def test_sections_that_use_the_dynamic_table_are_decoded(self):
        out = self.carve("moves.pcap", "moves.keys")
        root = ET.parse(os.path.join(out, "report.xml")).getroot()
        sides = {side.get("direction"): side for side in root.iter("http3")}
        for direction in ("client", "server"):
            side = sides[direction]
            self.assertEqual(side.get("qpack_max_table_capacity"), "4096")
            self.assertGreater(int(side.get("table_inserts")), 0, direction)
            self.assertEqual(side.get("encoder_stream_read"), side.get("encoder_stream_bytes"))
            self.assertIsNone(side.get("undecoded_sections"))
        [(streams, objects)] = records_of(os.path.join(out, "report.xml"))
        for stream in streams:
            self.assertIsNone(stream.get("headers"))
            self.assertEqual(stream.get("path"), "/random.bin")

    def test_heads_are_carved_with_their_fields(self):
        out = self.carve("h3.pcap", "h3.keys")
        for streams, objects in records_of(os.path.join(out, "report.xml")):
            for stream in streams:
                side = "server" if stream.get("kind") == "response" else "client"
                head = objects[(side, stream.get("id"), "header")]
                with open(head.get("filename"), "rb") as f:
                    lines = f.read().decode().split("\r\n")
                if side == "client":
                    self.assertIn(":method: GET", lines)
                    self.assertIn(":path: " + stream.get("path"), lines)
                else:
                    self.assertIn(":status: " + stream.get("status"), lines)

    def test_a_lost_packet_leaves_a_hole_in_the_body_and_says_so(self):
        # h3-lost.pcap: the large.bin connection of h3-many.pcap without one
        # server packet (editcap), 1372 stream bytes inside the fifteenth
        # 32 KiB DATA frame: body bytes 483417 to 484789.
        out = self.carve("h3/h3-lost.pcap", "h3/h3-many.keys")
        [(streams, objects)] = records_of(os.path.join(out, "report.xml"))
        [response] = [s for s in streams if s.get("kind") == "response"]
        self.assertEqual(response.get("path"), "/large.bin")
        self.assertEqual(response.get("outcome"), "gap")
        self.assertEqual(response.get("gap_bytes"), "1372")
        self.assertEqual(response.get("body_bytes"), "1000000")
        # The file as tools/make_h3_captures.sh made it, with the lost bytes as zeros.
        expected = bytearray(random.Random(99).randbytes(1000000))
        self.assertEqual(e.md5_bytes(bytes(expected)), served_md5s("h3/served-files.md5")["/large.bin"])
        expected[483417:484789] = bytes(1372)
        with open(objects[("server", "0", "body")].get("filename"), "rb") as f:
            e.assert_same_bytes(self, f.read(), bytes(expected), "the body with its hole")

    def test_the_json_record_holds_the_xml_records_facts(self):
        out = self.carve("h3.pcap", "h3.keys")
        with open(out + ".json") as f:
            lines = [json.loads(line) for line in f]
        quic = [line["brisand"] for line in lines if line.get("brisand", {}).get("kind") == "quic"]
        xml_records = records_of(os.path.join(out, "report.xml"))
        self.assertEqual(len(quic), len(xml_records))
        for record, (streams, objects) in zip(quic, xml_records):
            self.assertEqual([s.get("path") for s in streams], [s.get("path") for s in record["http3_stream"]])
            self.assertEqual(sorted(o.get("md5") for o in objects.values()),
                             sorted(o["md5"] for o in record["http3_object"]))
            self.assertEqual([side["direction"] for side in record["http3"]], ["client", "server"])

    def test_without_carving_no_http3_object_is_made(self):
        out = self.path("out")
        status, _, err = e.run(["-o", out, "--tls-keylog", os.path.join(QUIC, "h3.keys"),
                                "-r", os.path.join(QUIC, "h3.pcap")])
        self.assertEqual(status, 0, err)
        self.assertEqual([name for name in os.listdir(out) if "-H3-" in name], [])
        self.assertEqual(records_of(os.path.join(out, "report.xml")), [])


if __name__ == "__main__":
    e.main()
