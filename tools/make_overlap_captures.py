#!/usr/bin/python3
"""An injection capture for the records' coverage and overlap conflicts, and
what each record must say of it, worked out here from the segments sent
(not from brisand): one connection per case, the client's direction
carrying the case.

    /usr/bin/python3 tools/make_overlap_captures.py tests/data/overlap-injection

writes PREFIX.pcap and PREFIX.expect (JSON keyed by the client direction's
flow file name). Each case's expectation gives the coverage, and for
--overlap last and first the flow file's size and MD5, the overlap record
(none when no segment overlapped) and, with --overlap-bytes, the size and
MD5 of the -OVERLAP file of the losing copies.

The earlier copy's segment is known while it is among the flow's last four
writes, or, once the flow has overlapped, its last 64 (the record says
"unknown" past that): the "forgotten" case overlaps six writes back first.
"""
import datetime
import hashlib
import json
import struct
import sys

from scapy.layers.inet import IP, TCP
from scapy.layers.l2 import Ether

CLIENT, SERVER = "10.9.0.1", "10.9.0.2"
SERVER_PORT = 80
BASE_SECONDS = 1700000000
FIRST_DEPTH, OVERLAPPING_DEPTH = 4, 64
MAX_LISTED = 64


def padded(address, port):
    return ".".join("%03d" % int(part) for part in address.split(".")) + ".%05d" % port


def flow_name(sport):
    return padded(CLIENT, sport) + "-" + padded(SERVER, SERVER_PORT)


def rfc3339(frame):
    seconds, micros = BASE_SECONDS + frame // 1000, (frame % 1000) * 1000
    stamp = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return "%s.%06dZ" % (stamp, micros)


class Capture:
    """Frames in order, each with its time (a millisecond per frame) and the
    bytes a snapshot length kept."""

    def __init__(self):
        self.records = []

    def add(self, packet, cut_to=None):
        raw = bytes(packet)
        frame = len(self.records) + 1
        kept = raw if cut_to is None else raw[:cut_to]
        self.records.append((frame, kept, len(raw)))
        return frame

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for frame, kept, wire in self.records:
                f.write(struct.pack("<IIII", BASE_SECONDS + frame // 1000, (frame % 1000) * 1000, len(kept), wire))
                f.write(kept)


class Connection:
    """One connection: the handshake, the client's segments as the case
    gives them (offsets from its first data byte), the server's reply."""

    CLIENT_ISN, SERVER_ISN = 1000, 5000

    def __init__(self, capture, sport):
        self.capture, self.sport = capture, sport
        self.sent = []  # the client's data segments: (frame, offset, bytes, ttl, ip_id, claimed_end)
        self.fin_end = None
        self.next_id = 100

    def packet(self, to_server, flags, seq, payload=b"", ttl=64, ip_id=None):
        if ip_id is None:
            ip_id = self.next_id
            self.next_id += 1
        src, dst = (CLIENT, SERVER) if to_server else (SERVER, CLIENT)
        sport, dport = (self.sport, SERVER_PORT) if to_server else (SERVER_PORT, self.sport)
        ack = self.SERVER_ISN + 1 if to_server else self.CLIENT_ISN + 1
        return (Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") /
                IP(src=src, dst=dst, ttl=ttl, id=ip_id) /
                TCP(sport=sport, dport=dport, seq=seq, ack=ack, flags=flags, window=65535) / payload), ip_id

    def handshake(self):
        self.capture.add(self.packet(True, "S", self.CLIENT_ISN)[0])
        p, _ = self.packet(False, "SA", self.SERVER_ISN)
        p[TCP].ack = self.CLIENT_ISN + 1
        self.capture.add(p)
        self.capture.add(self.packet(True, "A", self.CLIENT_ISN + 1)[0])

    def send(self, offset, payload, ttl=64, ip_id=None, cut_bytes=0, lost=False):
        p, ip_id = self.packet(True, "PA", self.CLIENT_ISN + 1 + offset, payload, ttl, ip_id)
        if lost:
            return
        cut_to = len(bytes(p)) - cut_bytes if cut_bytes else None
        frame = self.capture.add(p, cut_to)
        kept = payload[:len(payload) - cut_bytes]
        self.sent.append((frame, offset, kept, ttl, ip_id, offset + len(payload)))

    def close(self, offset, rst=False):
        if rst:
            self.capture.add(self.packet(True, "R", self.CLIENT_ISN + 1 + offset)[0])
            return
        self.capture.add(self.packet(True, "FA", self.CLIENT_ISN + 1 + offset)[0])
        self.fin_end = offset
        self.capture.add(self.packet(False, "FA", self.SERVER_ISN + 1)[0])


def coverage_of(connection):
    stored = set()
    end = connection.fin_end or 0
    cut_segments = cut_bytes = 0
    for frame, offset, kept, ttl, ip_id, claimed_end in connection.sent:
        stored.update(range(offset, offset + len(kept)))
        end = max(end, claimed_end)
        if claimed_end > offset + len(kept):
            cut_segments += 1
            cut_bytes += claimed_end - offset - len(kept)
    holes = []
    at = 0
    while at < end:
        if at in stored:
            at += 1
            continue
        start = at
        while at < end and at not in stored:
            at += 1
        holes.append({"offset": start, "len": at - start})
    return {"captured_bytes": len(stored), "holes": len(holes), "hole_bytes": sum(h["len"] for h in holes),
            "truncated_segments": cut_segments, "truncated_bytes": cut_bytes, "hole_ranges": holes}


def copy_of(frame, ttl, ip_id):
    return {"frame": frame, "time": rfc3339(frame), "ttl": ttl, "ip_id": ip_id}


class Model:
    """The flow file under one policy: which write put each byte there, the
    writes remembered, and what every overlap finds."""

    def __init__(self, policy):
        self.policy = policy
        self.file = {}    # offset -> byte
        self.writer = {}  # offset -> index into writes
        self.writes = []  # (frame, ttl, ip_id)
        self.depth = FIRST_DEPTH
        self.oldest_remembered = 0
        self.facts = {"count": 0, "bytes": 0, "identical": 0, "identical_bytes": 0, "kept": policy, "list": []}
        self.overlapped = False
        self.losing = {}

    def remembered(self, index):
        return index is not None and index >= self.oldest_remembered

    def note_write(self, frame, ttl, ip_id):
        self.writes.append((frame, ttl, ip_id))
        self.oldest_remembered = max(self.oldest_remembered, len(self.writes) - self.depth)
        return len(self.writes) - 1

    def store(self, frame, offset, data, ttl, ip_id):
        over = [at for at in range(offset, offset + len(data)) if at in self.file]
        if over:
            # Deeper from now on; what was forgotten stays forgotten.
            self.overlapped = True
            self.depth = OVERLAPPING_DEPTH
            self.check(frame, offset, data, ttl, ip_id, over)
        if self.policy == "last":
            index = self.note_write(frame, ttl, ip_id)
            for i, byte in enumerate(data):
                self.file[offset + i] = byte
                self.writer[offset + i] = index
            return
        # Under "first" each stretch of new bytes is a write of its own.
        index = None
        for i, byte in enumerate(data):
            at = offset + i
            if at in self.file:
                index = None
                continue
            if index is None:
                index = self.note_write(frame, ttl, ip_id)
            self.file[at] = byte
            self.writer[at] = index

    def pieces(self, over):
        """Runs of stored bytes split by the remembered write of each (None
        when forgotten)."""
        runs = []
        for at in over:
            key = self.writer[at] if self.remembered(self.writer[at]) else None
            if runs and runs[-1][1] == at and runs[-1][2] == key:
                runs[-1][1] = at + 1
            else:
                runs.append([at, at + 1, key])
        return runs

    def check(self, frame, offset, data, ttl, ip_id, over):
        for begin, end, key in self.pieces(over):
            earlier = bytes(self.file[at] for at in range(begin, end))
            later = data[begin - offset:end - offset]
            if earlier == later:
                self.facts["identical"] += 1
                self.facts["identical_bytes"] += end - begin
                continue
            self.facts["count"] += 1
            self.facts["bytes"] += end - begin
            losing = earlier if self.policy == "last" else later
            for i, byte in enumerate(losing):
                self.losing[begin + i] = byte
            if len(self.facts["list"]) == MAX_LISTED:
                continue
            earlier_copy = {"md5": hashlib.md5(earlier).hexdigest()}
            if key is None:
                earlier_copy["segment_known"] = False
            else:
                earlier_copy = dict(copy_of(*self.writes[key]), **earlier_copy)
            self.facts["list"].append({"offset": begin, "len": end - begin, "earlier": earlier_copy,
                                       "later": dict(copy_of(frame, ttl, ip_id),
                                                     md5=hashlib.md5(later).hexdigest())})

    def expectation(self):
        size = max(self.file) + 1 if self.file else 0
        content = bytes(self.file.get(at, 0) for at in range(size))
        result = {"size": size, "md5": hashlib.md5(content).hexdigest(),
                  "overlaps": self.facts if self.overlapped else None, "losing": None}
        if self.losing:
            losing_size = max(self.losing) + 1
            losing = bytes(self.losing.get(at, 0) for at in range(losing_size))
            result["losing"] = {"size": losing_size, "md5": hashlib.md5(losing).hexdigest()}
        return result


def fill(char, length):
    return (char * length).encode()


# Each case: (name, what it sends). Offsets count from the first data byte.
def identical(c):
    c.send(0, fill("a", 20))
    c.send(20, fill("b", 20))
    c.send(20, fill("b", 20), ttl=64)  # carried again unchanged
    c.close(40)


def differing(c):
    c.send(0, fill("A", 10))
    c.send(10, fill("B", 10))
    c.send(20, fill("C", 10))
    c.send(10, fill("B", 10))                     # identical
    c.send(5, fill("x", 10), ttl=50, ip_id=999)   # over two writes: split by each
    c.send(40, fill("E", 5))                      # a hole at 30..40
    c.send(25, fill("y", 20), ttl=51, ip_id=998)  # stored, new, stored
    c.close(45)


def bounded(c):
    for i in range(70):
        c.send(2 * i, fill("k", 2))
    for i in range(70):
        c.send(2 * i, bytes([0x30 + i % 10, 0x41 + i % 26]), ttl=40 + i % 3, ip_id=2000 + i)
    c.close(140, rst=True)


def forgotten(c):
    for i in range(8):
        c.send(10 * i, fill("0123456789"[i], 10))
    c.send(10, fill("z", 10), ttl=30)  # six writes back: its segment forgotten
    c.send(70, fill("7", 10))          # the last write, identical
    c.send(20, fill("w", 10), ttl=31)  # remembered once the flow overlapped
    c.close(80)


def hole_at_start(c):
    c.send(0, fill("s", 30), lost=True)
    c.send(30, fill("t", 30))
    c.close(60)


def hole_in_middle(c):
    c.send(0, fill("m", 30))
    c.send(30, fill("n", 30), lost=True)
    c.send(60, fill("o", 30))
    c.close(90)


def hole_at_end(c):
    c.send(0, fill("e", 30))
    c.send(30, fill("f", 30), lost=True)
    c.close(60)


def snaplen_cut(c):
    c.send(0, fill("p", 200), cut_bytes=150)
    c.send(200, fill("q", 50))
    c.close(250)


def rst_close(c):
    c.send(0, fill("r", 40))
    c.send(0, fill("r", 40))
    c.close(40, rst=True)


CASES = [identical, differing, bounded, forgotten, hole_at_start, hole_in_middle, hole_at_end, snaplen_cut,
         rst_close]


def main():
    prefix = sys.argv[1]
    capture = Capture()
    expect = {}
    for number, case in enumerate(CASES):
        c = Connection(capture, 40001 + number)
        c.handshake()
        case(c)
        entry = {"case": case.__name__, "coverage": coverage_of(c)}
        for policy in ("last", "first"):
            model = Model(policy)
            for frame, offset, kept, ttl, ip_id, _ in c.sent:
                model.store(frame, offset, kept, ttl, ip_id)
            entry[policy] = model.expectation()
        expect[flow_name(c.sport)] = entry
    capture.write(prefix + ".pcap")
    with open(prefix + ".expect", "w") as f:
        json.dump(expect, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
