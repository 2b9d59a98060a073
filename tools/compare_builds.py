#!/usr/bin/env python3
"""Runs two brisand binaries on many captures with many option sets and
compares everything a user sees: exit status, standard output, standard error
(the binary's path and the process id normalised), every file the run leaves
(names, kinds and bytes, recursively, also outside the output directory) and
the report, in which only what differs from run to run is masked: the cpuid
of the execution environment, the start time, the rusage figures and the
binary's path on the command line.

    tools/compare_builds.py OLD_BINARY NEW_BINARY [--keep DIR] [--jobs N] [--only REGEX]

Captures: tests/data (with encap/ and regressions/), the shared captures and
their tls/ folder, and captures made in a temporary directory: interleaved
connections (tools/gen_flows.py), the same tuples again in a second capture
appended to the first, halves of captures for -R and for two -r inputs, a
capture cut inside a record, a gzip copy, the encapsulations of
tools/make_encapsulated.py (needs scapy) and fresh HTTP traffic from
tools/make_http_captures.py (needs root, unshare and tcpdump); a generator
that cannot run is named and skipped, and a made capture identical to a
listed one is left out.

Prints one line per (capture, options) pair that differs, then a count per
option set and "N runs equal, M differ"; exit status 1 when any differ.
--keep DIR keeps both runs of every pair that differs (files, stdout, stderr);
--only REGEX runs only the option sets whose name matches.
"""
import argparse
import concurrent.futures
import glob
import gzip
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = "/work/shared/captures"
RUN_TIMEOUT_SECONDS = 300


# ---- captures --------------------------------------------------------------

def listed_captures(shared):
    data = os.path.join(ROOT, "tests", "data")
    patterns = [os.path.join(data, "*.pcap*"), os.path.join(data, "encap", "*.pcap*"),
                os.path.join(data, "regressions", "*.pcap*"),
                os.path.join(shared, "*.pcap*"), os.path.join(shared, "tls", "*.pcap*")]
    captures = {}
    for pattern in patterns:
        for path in sorted(glob.glob(pattern)):
            label = os.path.relpath(path, ROOT) if path.startswith(data) else \
                "shared/" + os.path.relpath(path, shared)
            captures[label] = path
    return captures


def read_pcap(path):
    """(file header, [(record header, body)], byte order) of a classic pcap."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    order = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    records, at = [], 24
    while at + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        records.append((data[at:at + 16], data[at + 16:at + 16 + caplen]))
        at += 16 + caplen
    return data[:24], records, order


def write_pcap(path, header, records):
    with open(path, "wb") as f:
        f.write(header)
        for record_header, body in records:
            f.write(record_header + body)


def shifted(records, order, seconds):
    out = []
    for record_header, body in records:
        sec = struct.unpack(order + "I", record_header[:4])[0]
        out.append((struct.pack(order + "I", sec + seconds) + record_header[4:], body))
    return out


def gen_flows(out, *args):
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_flows.py"), "--out", out] +
                   list(args), check=True, capture_output=True)


def made_captures(tmp):
    """Captures made for this comparison: ({label: path}, [(label, first, second)]
    of two halves of one capture, [notes on generators that could not run])."""
    made, halves, notes = {}, [], []
    gen = os.path.join(tmp, "gen")
    os.makedirs(gen)

    interleaved = os.path.join(gen, "interleaved.pcap")
    gen_flows(interleaved, "--flows", "400", "--concurrent", "80", "--bytes", "6000",
              "--request", "700", "--mss", "536", "--seed", "3")
    made["gen/interleaved.pcap"] = interleaved
    # The same tuples twice, with other ISNs and payload, a minute apart: every
    # flow gets a second connection number.
    first, second = os.path.join(gen, "first.pcap"), os.path.join(gen, "second.pcap")
    gen_flows(first, "--flows", "300", "--concurrent", "300", "--bytes", "3000", "--seed", "4")
    gen_flows(second, "--flows", "300", "--concurrent", "40", "--bytes", "5000", "--seed", "5")
    header, records, order = read_pcap(first)
    later = shifted(read_pcap(second)[1], order, 60)
    repeated = os.path.join(gen, "repeated-tuples.pcap")
    write_pcap(repeated, header, records + later)
    made["gen/repeated-tuples.pcap"] = repeated
    # Appended without a gap: the second connection on a tuple overlaps the first.
    overlapping = os.path.join(gen, "repeated-tuples-overlapping.pcap")
    write_pcap(overlapping, header, [r for pair in zip(records, later) for r in pair])
    made["gen/repeated-tuples-overlapping.pcap"] = overlapping

    data = os.path.join(ROOT, "tests", "data")
    for name, path in (("interleaved", interleaved), ("http4", os.path.join(data, "http4.pcap")),
                       ("veth-mtu1500", os.path.join(data, "veth-mtu1500.pcap"))):
        header, records, _ = read_pcap(path)
        middle = len(records) // 2
        parts = []
        for part, chosen in (("1", records[:middle]), ("2", records[middle:])):
            parts.append(os.path.join(gen, "%s-half%s.pcap" % (name, part)))
            write_pcap(parts[-1], header, chosen)
        halves.append(("gen/%s-halves" % name, parts[0], parts[1]))

    with open(os.path.join(data, "http4.pcap"), "rb") as f:
        whole = f.read()
    cut = os.path.join(gen, "http4-cut.pcap")
    with open(cut, "wb") as f:
        f.write(whole[:len(whole) * 3 // 5 + 7])
    made["gen/http4-cut.pcap"] = cut
    compressed = os.path.join(gen, "veth-vlan8197.pcap.gz")
    with open(os.path.join(data, "veth-vlan8197.pcap"), "rb") as f, \
            gzip.open(compressed, "wb") as g:
        g.write(f.read())
    made["gen/veth-vlan8197.pcap.gz"] = compressed

    encap = os.path.join(tmp, "encap-data")
    os.makedirs(os.path.join(encap, "encap"))
    for name in ("http4.pcap", "http6.pcap"):
        shutil.copy(os.path.join(data, name), encap)
    done = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "make_encapsulated.py"),
                           encap], capture_output=True, text=True)
    if done.returncode == 0:
        for path in sorted(glob.glob(os.path.join(encap, "encap", "*.pcap"))):
            made["gen/encap/" + os.path.basename(path)] = path
    else:
        notes.append("make_encapsulated.py skipped: " + last_line(done.stderr))

    http = os.path.join(tmp, "http")
    os.makedirs(http)
    try:
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_http_captures.py"),
                               http], capture_output=True, text=True, timeout=180)
        if done.returncode == 0:
            for path in sorted(glob.glob(os.path.join(http, "*.pcap"))):
                made["gen/http/" + os.path.basename(path)] = path
        else:
            notes.append("make_http_captures.py skipped: " + last_line(done.stderr))
    except subprocess.TimeoutExpired:
        notes.append("make_http_captures.py skipped: no end after 180 s")
    return made, halves, notes


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "(no message)"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


# ---- option sets -----------------------------------------------------------

def is_http(label):
    return "http" in os.path.basename(label) or "veth" in label


def is_fragmented(label):
    return "fragments" in label


# (name, options, which captures: None for all, or a predicate on the label).
# The filter expression words go after "-r CAPTURE", the rest before it.
OPTION_SETS = [
    ("default", [], None),
    ("-j 1", ["-j", "1"], None),
    ("-j 4", ["-j", "4"], None),
    ("-a", ["-a"], None),
    ("-AH", ["-AH"], None),
    ("-AO", ["-AO"], None),
    ("-AH -Z", ["-AH", "-Z"], None),
    ("-AO -Z -j 1", ["-AO", "-Z", "-j", "1"], is_http),
    ("-AO -E 100", ["-AO", "-E", "100"], is_http),
    ("-FM", ["-FM"], None),
    ("-FX", ["-FX"], None),
    ("-FX -FM -AO", ["-FX", "-FM", "-AO"], is_http),
    ("-c", ["-c"], None),
    ("-C -e", ["-C", "-e"], None),
    ("-c -B", ["-c", "-B"], None),
    ("-c -b 100", ["-c", "-b", "100"], None),
    ("-s", ["-s"], None),
    ("-b 1000", ["-b", "1000"], None),
    ("-b 1000 -a", ["-b", "1000", "-a"], is_http),
    ("-f 7", ["-f", "7"], None),
    ("-f 7 -j 1 -a", ["-f", "7", "-j", "1", "-a"], None),
    ("-f 3", ["-f", "3"], None),
    ("-I 1", ["-I", "1"], None),
    ("-P", ["-P"], None),
    ("-m 100", ["-m", "100"], None),
    ("-M 1", ["-M", "1"], is_fragmented),
    ("-Fc", ["-Fc"], None),
    ("-Ft", ["-Ft"], None),
    ("-FT", ["-FT"], None),
    ("-Ft -FT -Fc", ["-Ft", "-FT", "-Fc"], None),
    ("-T %T-%t-%A.%a-%B.%b%V%v%C%c", ["-T", "%T-%t-%A.%a-%B.%b%V%v%C%c"], None),
    # Templates that give several flows one name run with -j 1: with writer
    # threads such flows are written by different writers, so which bytes
    # end up in the shared file (and the order of the open errors on
    # standard error) changes from run to run of one build.
    ("-T %#_%A-%B -j 1", ["-T", "%#_%A-%B", "-j", "1"], None),
    ("-T %%%A..%a-%b -j 1", ["-T", "%%%A..%a-%b", "-j", "1"], None),
    ("-T flow-%A -j 1 (no counter)", ["-T", "flow-%A", "-j", "1"], None),
    ("-T missing/%A -j 1 (no such directory)", ["-T", "missing/%A.%a", "-j", "1"], None),
    ("-T ../%A.%a-%B.%b -j 1 (outside -o)", ["-T", "../%A.%a-%B.%b", "-j", "1"], None),
    ("-T %A -Ft -Fc -j 1", ["-T", "%A", "-Ft", "-Fc", "-j", "1"], None),
    ("-Ft -T x%A%b -j 1", ["-Ft", "-T", "x%A%b", "-j", "1"], None),
    ("-d 2", ["-d", "2"], None),
    ("-d 6 -j 1", ["-d", "6", "-j", "1"], None),
    ("-v", ["-v"], None),
    ("bad -T %Q%A", ["-T", "%Q%A"], None),
    ("bad -T %A%", ["-T", "%A%"], None),
    ("filter 'port 80'", ["--", "port", "80"], None),
    ("filter 'tcp and not port 8080'", ["--", "tcp", "and", "not", "port", "8080"], None),
    ("filter 'vlan and port 80'", ["--", "vlan", "and", "port", "80"], lambda l: "vlan" in l or "qinq" in l),
    ("bad filter 'port 80 and'", ["--", "port", "80", "and"], lambda l: l.endswith("http4.pcap")),
]


def command_for(options, inputs):
    """brisand's arguments: options, -r/-R inputs, then the filter words."""
    if "--" in options:
        cut = options.index("--")
        return options[:cut] + ["-o", "out"] + inputs + options[cut + 1:]
    return options + ["-o", "out"] + inputs


def all_runs(captures, halves):
    """[(capture label, option set name, arguments)] of every run."""
    runs = []
    for label, path in sorted(captures.items()):
        for name, options, only in OPTION_SETS:
            if only is None or only(label):
                runs.append((label, name, command_for(options, ["-r", path])))
    for label, first, second in halves:
        for name, options, inputs in (
                ("-r A -R B", [], ["-r", first, "-R", second]),
                ("-r A -R B -j 1 -a", ["-j", "1", "-a"], ["-r", first, "-R", second]),
                ("-R B -r A (the -r input is read first)", [], ["-R", second, "-r", first]),
                ("-r A -r B", [], ["-r", first, "-r", second]),
                ("-r A -r B -Fc -FM", ["-Fc", "-FM"], ["-r", first, "-r", second]),
                ("-R A (nothing to finish)", [], ["-R", first])):
            runs.append((label, name, command_for(options, inputs)))
    data = os.path.join(ROOT, "tests", "data")
    for name, arguments in (("-h", ["-h"]), ("-V", ["-V"]), ("-L x", ["-L", "x", "-r", "x"]),
                            ("-M 0", ["-M", "0", "-r", os.path.join(data, "http6.pcap")]),
                            ("unknown option -q", ["-q", "-r", os.path.join(data, "http6.pcap")]),
                            ("-F letter unknown", ["-Fq", "-r", os.path.join(data, "http6.pcap")]),
                            ("missing input", ["-o", "out", "-r", "/nonexistent.pcap"]),
                            ("input a directory", ["-o", "out", "-r", data]),
                            ("input /dev/null", ["-o", "out", "-r", "/dev/null"]),
                            ("input not a capture", ["-o", "out", "-r", os.path.join(data, "README")]),
                            ("-X report beside out", ["-o", "out", "-X", "elsewhere.xml", "-a", "-r",
                                                      os.path.join(data, "http4-small.pcap")])):
        runs.append(("(no capture)", name, arguments))
    return runs


# ---- running and comparing -------------------------------------------------

PID_PREFIX = re.compile(rb"^[^\s\[]*\[\d+\]: ", re.M)
MASKS = [(re.compile(rb"<cpuid>.*?</cpuid>", re.S), b"<cpuid>masked</cpuid>"),
         (re.compile(rb"<start_time>.*?</start_time>", re.S), b"<start_time>masked</start_time>"),
         (re.compile(rb"<rusage>.*?</rusage>", re.S), b"<rusage>masked</rusage>")]


def normalised(text, binary):
    for name in {binary.encode(), os.path.realpath(binary).encode()}:
        text = text.replace(name, b"BRISAND")
    return PID_PREFIX.sub(b"BRISAND[PID]: ", text)


def masked_report(content, binary):
    for pattern, replacement in MASKS:
        content = pattern.sub(replacement, content)
    for name in {binary.encode(), os.path.realpath(binary).encode()}:
        content = content.replace(name, b"BRISAND")
    return content


def is_report(content):
    return content.startswith(b"<?xml") and b"<evxml" in content[:200]


def tree(top, binary):
    """{relative path: (kind, bytes)} of everything under top; reports masked."""
    entries = {}
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(here, name)
            relative = os.path.relpath(path, top)
            if os.path.islink(path):
                entries[relative] = ("link", os.readlink(path).encode())
            elif os.path.isdir(path):
                entries[relative] = ("directory", b"")
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    content = f.read()
                entries[relative] = ("file", masked_report(content, binary) if is_report(content) else content)
            else:
                entries[relative] = ("special", b"")
    return entries


def run_one(binary, arguments, work):
    os.makedirs(work)
    try:
        done = subprocess.run([binary] + arguments, cwd=work, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_TIMEOUT_SECONDS)
        status, stdout, stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        status, stdout, stderr = "timeout", expired.stdout or b"", expired.stderr or b""
    return {"status": status, "stdout": normalised(stdout, binary),
            "stderr": normalised(stderr, binary), "raw": (stdout, stderr), "files": tree(work, binary)}


def shorten(line, width=90):
    text = line.decode("utf-8", "backslashreplace")
    return repr(text if len(text) <= width else text[:width] + "...")


def first_difference(old, new):
    """Where two texts part: line number and both lines."""
    old_lines, new_lines = old.split(b"\n"), new.split(b"\n")
    for number, (a, b) in enumerate(zip(old_lines, new_lines), 1):
        if a != b:
            return "line %d: old %s, new %s" % (number, shorten(a), shorten(b))
    shorter, longer, which = (new_lines, old_lines, "old") if len(old_lines) > len(new_lines) else \
        (old_lines, new_lines, "new")
    return "line %d only in %s: %s" % (len(shorter) + 1, which, shorten(longer[len(shorter)]))


def names(paths, most=4):
    shown = ", ".join(sorted(paths)[:most])
    return shown + (" (+%d more)" % (len(paths) - most) if len(paths) > most else "")


def differences(old, new):
    found = []
    if old["status"] != new["status"]:
        found.append("exit status old %s, new %s" % (old["status"], new["status"]))
    for stream in ("stdout", "stderr"):
        if old[stream] != new[stream]:
            found.append("%s differs at %s" % (stream, first_difference(old[stream], new[stream])))
    old_files, new_files = old["files"], new["files"]
    only_old = set(old_files) - set(new_files)
    only_new = set(new_files) - set(old_files)
    if only_old:
        found.append("%d only in old: %s" % (len(only_old), names(only_old)))
    if only_new:
        found.append("%d only in new: %s" % (len(only_new), names(only_new)))
    changed = [p for p in set(old_files) & set(new_files) if old_files[p] != new_files[p]]
    reports = [p for p in changed if is_report(old_files[p][1]) and is_report(new_files[p][1])]
    for path in sorted(reports):
        found.append("report %s differs at %s" % (path, first_difference(old_files[path][1], new_files[path][1])))
    others = [p for p in changed if p not in reports]
    if others:
        found.append("%d files differ in content: %s" % (len(others), names(others)))
    return found


def keep_pair(keep, index, label, option_name, runs, works):
    slug = re.sub(r"[^A-Za-z0-9.=-]+", "_", "%s__%s" % (label, option_name))[:150]
    target = os.path.join(keep, "%04d-%s" % (index, slug))
    for build, result, work in zip(("old", "new"), runs, works):
        shutil.copytree(work, os.path.join(target, build), symlinks=True)
        for stream, raw in zip(("stdout", "stderr"), result["raw"]):
            with open(os.path.join(target, "%s.%s" % (build, stream)), "wb") as f:
                f.write(raw)
    return target


def compare(job):
    index, label, option_name, arguments, old, new, scratch, keep = job
    pair = os.path.join(scratch, "%05d" % index)
    works = [os.path.join(pair, "old"), os.path.join(pair, "new")]
    try:
        runs = [run_one(old, arguments, works[0]), run_one(new, arguments, works[1])]
        found = differences(*runs)
        if found and keep:
            found.append("kept in " + keep_pair(keep, index, label, option_name, runs, works))
        return label, option_name, found
    finally:
        shutil.rmtree(pair, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--keep", metavar="DIR", help="keep both runs of every pair that differs here")
    ap.add_argument("--jobs", type=int, default=6, help="pairs run at once (default 6)")
    ap.add_argument("--shared", default=SHARED, help="folder of shared captures (default %(default)s)")
    ap.add_argument("--only", metavar="REGEX", help="run only the option sets whose name matches")
    a = ap.parse_args()
    old, new = os.path.abspath(a.old), os.path.abspath(a.new)
    for binary in (old, new):
        if not os.access(binary, os.X_OK):
            sys.exit("no executable at %s" % binary)
    keep = os.path.abspath(a.keep) if a.keep else None
    if keep:
        os.makedirs(keep, exist_ok=True)

    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="compare_builds.")
    try:
        captures = listed_captures(a.shared)
        made, halves, notes = made_captures(tmp)
        known = {digest(path) for path in captures.values()}
        for label, path in sorted(made.items()):
            if digest(path) in known:
                notes.append("%s left out: the same bytes as a listed capture" % label)
            else:
                captures[label] = path
        for note in notes:
            print("note: " + note)
        runs = all_runs(captures, halves)
        if a.only:
            runs = [run for run in runs if re.search(a.only, run[1])]
        print("%d captures, %d option sets, %d pairs of runs" %
              (len(captures), len(OPTION_SETS), len(runs)), flush=True)
        scratch = os.path.join(tmp, "runs")
        jobs = [(i, label, name, arguments, old, new, scratch, keep)
                for i, (label, name, arguments) in enumerate(runs)]
        results = []
        with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, min(a.jobs, 6))) as pool:
            for result in pool.map(compare, jobs, chunksize=4):
                results.append(result)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    differing = [(label, name, found) for label, name, found in results if found]
    for label, name, found in sorted(differing):
        print("DIFFERS %s [%s]: %s" % (label, name, "; ".join(found)))
    by_set = {}
    for _, name, _ in differing:
        by_set[name] = by_set.get(name, 0) + 1
    for name, count in sorted(by_set.items(), key=lambda item: -item[1]):
        print("  %-40s %d pairs differ" % (name, count))
    print("%d runs equal, %d differ (%.0f s)" %
          (len(results) - len(differing), len(differing), time.monotonic() - started))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
