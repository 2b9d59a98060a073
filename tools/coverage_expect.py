#!/usr/bin/env python3
"""What tshark says each direction of each connection of a capture supplied:
the bytes captured, the holes (also before the first byte and before the
FIN) and the segments the snapshot length cut, as the records' coverage
gives them. Prints JSON keyed by the flow file's name under the default
template. Every connection must begin with its SYN in the capture.

    tools/coverage_expect.py CAPTURE > EXPECTED.json
"""
import json
import subprocess
import sys

FIELDS = ["ip.src", "tcp.srcport", "ip.dst", "tcp.dstport", "tcp.flags.syn", "tcp.flags.fin",
          "tcp.seq", "tcp.len", "frame.len", "frame.cap_len"]


def padded(address, port):
    return ".".join("%03d" % int(part) for part in address.split(".")) + ".%05d" % int(port)


def rows(capture):
    command = ["tshark", "-r", capture, "-Y", "tcp", "-T", "fields", "-E", "separator=\t",
               "-o", "tcp.relative_sequence_numbers:TRUE", "-o", "tcp.analyze_sequence_numbers:TRUE"]
    for field in FIELDS:
        command += ["-e", field]
    text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        values = line.split("\t")
        if len(values) == len(FIELDS) and values[0]:
            yield dict(zip(FIELDS, values))


def coverage(segments):
    """segments: (offset, captured length) in file offsets, and the stream's end."""
    extents, end = [], 0
    for offset, length, claimed_end in segments:
        if length:
            extents.append((offset, offset + length))
        end = max(end, claimed_end)
    extents.sort()
    merged = []
    for begin, stop in extents:
        if merged and begin <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], stop)
        else:
            merged.append([begin, stop])
    holes, cursor = [], 0
    for begin, stop in merged:
        if begin > cursor:
            holes.append({"offset": cursor, "len": begin - cursor})
        cursor = stop
    if end > cursor:
        holes.append({"offset": cursor, "len": end - cursor})
    return merged, holes


def main():
    flows = {}
    for row in rows(sys.argv[1]):
        name = padded(row["ip.src"], row["tcp.srcport"]) + "-" + padded(row["ip.dst"], row["tcp.dstport"])
        flow = flows.setdefault(name, {"segments": [], "truncated_segments": 0, "truncated_bytes": 0})
        if row["tcp.flags.syn"] in ("1", "True"):
            continue
        claimed = int(row["tcp.len"])
        uncaptured = int(row["frame.len"]) - int(row["frame.cap_len"])
        captured = max(0, claimed - uncaptured)
        offset = int(row["tcp.seq"]) - 1  # the SYN takes relative number 0
        if uncaptured and claimed:
            flow["truncated_segments"] += 1
            flow["truncated_bytes"] += claimed - captured
        fin = row["tcp.flags.fin"] in ("1", "True")
        flow["segments"].append((offset, captured, offset + claimed if (fin or uncaptured) else 0))
    expected = {}
    for name, flow in sorted(flows.items()):
        merged, holes = coverage(flow["segments"])
        expected[name] = {
            "captured_bytes": sum(stop - begin for begin, stop in merged),
            "holes": len(holes), "hole_bytes": sum(h["len"] for h in holes),
            "truncated_segments": flow["truncated_segments"], "truncated_bytes": flow["truncated_bytes"],
            "hole_ranges": holes[:64]}
    json.dump(expected, sys.stdout, indent=1, sort_keys=True)
    print()


if __name__ == "__main__":
    main()
