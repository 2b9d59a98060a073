"""The report's flow records against a second reading of the capture: one
record per flow in the order the flows ended (FIN first, then the rest in
the order they began), with the right packet counts, times and sizes."""
import os
import re
import struct
import time

import e2e_util as e


def to8601(sec, usec):
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(sec))
    return text + (".%06d" % usec if usec else "") + "Z"


def ethernet_ipv4_segments(path, with_payload=False):
    """(sec, usec, src, sport, dst, dport, flags[, payload]) of every TCP segment."""
    with open(path, "rb") as f:
        blob = f.read()
    offset = 24
    while offset + 16 <= len(blob):
        sec, usec, caplen, _ = struct.unpack("<IIII", blob[offset:offset + 16])
        frame = blob[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen
        if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ihl = (frame[14] & 15) * 4
        src = ".".join(str(b) for b in frame[26:30])
        dst = ".".join(str(b) for b in frame[30:34])
        tcp = frame[14 + ihl:]
        sport, dport = struct.unpack("!HH", tcp[:4])
        if with_payload:
            total = struct.unpack("!H", frame[16:18])[0]
            yield sec, usec, src, sport, dst, dport, tcp[13], tcp[(tcp[12] >> 4) * 4:total - ihl]
        else:
            yield sec, usec, src, sport, dst, dport, tcp[13]


def expected_records(path):
    """What an independent reading expects: flows end at their FIN, and a
    later segment on the same key starts a new flow, but for one with no
    payload and no SYN (the last ACK of the close), which belongs to the
    ended connection."""
    open_flows, ended, created, closed = {}, [], [], set()
    for sec, usec, src, sport, dst, dport, flags, payload in ethernet_ipv4_segments(path, True):
        key = (src, sport, dst, dport)
        if key not in open_flows and key in closed and not payload and not flags & 2:
            continue
        closed.discard(key)
        if key not in open_flows:
            open_flows[key] = {"key": key, "packets": 0, "start": (sec, usec)}
            created.append(open_flows[key])
        flow = open_flows[key]
        flow["packets"] += 1
        flow["end"] = (sec, usec)
        if flags & 1:
            ended.append(open_flows.pop(key))
            closed.add(key)
    remaining = [f for f in created if f in open_flows.values()]
    return ended + remaining


class Records(e.TempDirTestCase):
    def test_records_follow_the_capture(self):
        capture = e.data("http4.pcap")
        outdir = self.path("out")
        status, out, err = e.run(["-FM", "-o", outdir, "-r", capture])
        self.assertEqual((status, err), (0, ""))
        with open(os.path.join(outdir, "report.xml")) as f:
            report = f.read()
        got = re.findall(r"<brisand startime='([^']*)' endtime='([^']*)' src_ipn='([^']*)' "
                         r"dst_ipn='([^']*)' packets='(\d+)' srcport='(\d+)' dstport='(\d+)' "
                         r"family='2' out_of_order_count='0' />", report)
        expected = expected_records(capture)
        self.assertEqual(len(got), len(expected))
        for record, flow in zip(got, expected):
            src, sport, dst, dport = flow["key"]
            self.assertEqual(record, (to8601(*flow["start"]), to8601(*flow["end"]), src, dst,
                                      str(flow["packets"]), str(sport), str(dport)))
        for name, size, digest in re.findall(r"<filename>(.*)</filename>\s*<filesize>(\d+)</filesize>"
                                             r"\s*<brisand [^>]*/>\s*<hashdigest type='MD5'>(\w+)<",
                                             report):
            if os.path.exists(name):
                self.assertEqual((os.path.getsize(name), e.md5_file(name)), (int(size), digest))
            else:
                self.assertEqual((size, digest), ("0", e.md5_bytes(b"")))


    def test_console_prints_every_payload_in_capture_order(self):
        capture = e.data("http4.pcap")
        segments = [seg for seg in ethernet_ipv4_segments(capture, with_payload=True) if seg[7]]
        status, out, err = e.run(["-C", "-B", "-r", capture], cwd=self.tmp)
        self.assertEqual((status, err), (0, ""))
        e.assert_same_bytes(self, out, b"".join(seg[7] + b"\n" for seg in segments), "the console output")
        # With the header, each segment is named by its flow.
        status, out, err = e.run(["-c", "-B", "-r", capture], cwd=self.tmp)
        first = segments[0]
        self.assertTrue(out.startswith(e.default_flow_name(first[2], first[3], first[4], first[5]).encode()
                                       + b": " + first[7] + b"\n"))
        self.assertEqual(len(out), sum(len(e.default_flow_name(*seg[2:6])) + 3 + len(seg[7])
                                       for seg in segments))


if __name__ == "__main__":
    e.main()
