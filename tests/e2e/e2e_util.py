"""Helpers for the end-to-end tests: run the built binary, look at its files."""
import gzip
import hashlib
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
DATA = os.environ.get("BRISAND_TEST_DATA",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
TOOLS = os.environ.get("BRISAND_TOOLS",
                       os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

# The capture reader the binary was built with: "libpcap" or "own".
READER = os.environ.get("BRISAND_READER", "libpcap")
own_reader_only = unittest.skipUnless(READER == "own", "the built-in reader's own behaviour")
libpcap_only = unittest.skipUnless(READER == "libpcap", "what only the libpcap reader reads")

# Diagnostics start with the program name as it was started, and the pid.
PREFIX_RE = (re.escape(BINARY) if BINARY else "brisand") + r"\[\d+\]: "


def messages(err):
    """Standard error without the prefix of each line. A line that lacks
    the prefix is kept and marked, so a comparison of texts fails on it."""
    return "".join(line[len(m.group(0)):] if m else "NO PREFIX: " + line
                   for line, m in ((line, re.match(PREFIX_RE, line)) for line in err.splitlines(True)))


def data(name):
    return os.path.join(DATA, name)


SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "json-records.schema.json")
_schema_validator = None


def schema_validator():
    """The shipped JSON schema's validator (python3-jsonschema, which
    tools/install-deps.sh test installs)."""
    global _schema_validator
    if _schema_validator is None:
        import jsonschema
        with open(SCHEMA) as f:
            _schema_validator = jsonschema.Draft202012Validator(json.load(f))
    return _schema_validator


def json_report_of(args, cwd):
    """The --json path of a command line, made absolute; None without one."""
    args = list(args)
    for i, arg in enumerate(args):
        path = args[i + 1] if arg == "--json" and i + 1 < len(args) else (
            arg[len("--json="):] if arg.startswith("--json=") else None)
        if path is not None:
            return path if path == "-" or os.path.isabs(path) else os.path.join(cwd or os.getcwd(), path)
    return None


def file_state(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns, st.st_size)
    except OSError:
        return None


def assert_json_report_validates(text, args):
    """Every whole line a run wrote into its JSON report is valid by the
    shipped schema: the schema and the program cannot disagree unseen."""
    for number, line in enumerate(text.splitlines()):
        try:
            record = json.loads(line)
        except ValueError as error:
            raise AssertionError("%s: JSON line %d does not parse: %s" % (args, number + 1, error))
        errors = [error.message for error in schema_validator().iter_errors(record)]
        if errors:
            raise AssertionError("%s: JSON line %d fails the schema: %s\n%s"
                                 % (args, number + 1, errors[:3], line[:300]))


def run(args, cwd=None, stdin=None, timeout=300, env=None):
    """Runs the binary; returns (status, stdout bytes, stderr text). The
    lines of a JSON report the run wrote are checked against the schema."""
    json_path = json_report_of(args, cwd)
    before = file_state(json_path) if json_path and json_path != "-" else None
    proc = subprocess.run([BINARY] + list(args), cwd=cwd, input=stdin, capture_output=True,
                          timeout=timeout, env=env)
    if json_path == "-":
        assert_json_report_validates(proc.stdout.decode("utf-8", "replace"), args)
    elif json_path and file_state(json_path) not in (None, before) and os.path.isfile(json_path):
        with open(json_path, encoding="utf-8", errors="replace") as f:
            assert_json_report_validates(f.read(), args)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def without_earlier_run_warning(err):
    """Standard error less the warning of a run into a directory an earlier
    run wrote, for the tests that run twice into one on purpose."""
    return re.sub(r"(?m)^\S+\[\d+\]: warning: .* already holds .*earlier run.*\n", "", err, count=1)


def run_measuring_peak(args, poll_seconds=0.02):
    """Runs the binary; returns (status, stderr text, peak resident KiB).

    The peak is the process's own VmHWM, read from /proc while it runs. The
    ru_maxrss that wait4 gives is no use here: Linux folds the parent's
    high-water mark into the child's at exec, so it says at least as much
    as this Python process holds."""
    errors = tempfile.TemporaryFile()  # a pipe left unread while polling could fill
    proc = subprocess.Popen([BINARY] + list(args), stdout=subprocess.DEVNULL, stderr=errors)
    peak_kib = 0
    status_path = "/proc/%d/status" % proc.pid
    while proc.poll() is None:
        try:
            with open(status_path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak_kib = max(peak_kib, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(poll_seconds)
    errors.seek(0)
    err = errors.read().decode("utf-8", "replace")
    errors.close()
    return proc.returncode, err, peak_kib


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def md5_bytes(b):
    return hashlib.md5(b).hexdigest()


def files_of(outdir, leave_out=("report.xml",)):
    """Every file's bytes by name, the reports left out."""
    files = {}
    for name in sorted(os.listdir(outdir)):
        if name not in leave_out:
            with open(os.path.join(outdir, name), "rb") as f:
                files[name] = f.read()
    return files


HEX_WINDOW_BYTES = 16


def hex_window(blob, offset, window=HEX_WINDOW_BYTES):
    """The bytes around offset, in hex, with where the window starts."""
    start = max(0, offset - window // 2)
    return "@%d: %s" % (start, blob[start:start + window].hex(" ") or "(end)")


def bytes_difference(expected, actual):
    """None when the two are the same bytes; else three short lines: both
    lengths and the first offset where they differ, then a hex window of
    each there, so a failure names the place rather than dumping the files."""
    if expected == actual:
        return None
    offset = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b), min(len(expected), len(actual)))
    return "%d bytes expected, %d found; first difference at offset %d\n    expected %s\n    found    %s" % (
        len(expected), len(actual), offset, hex_window(expected, offset), hex_window(actual, offset))


def assert_same_bytes(test, actual, expected, what="bytes"):
    difference = bytes_difference(expected, actual)
    if difference:
        test.fail("%s: %s" % (what, difference))


def assert_same_files(test, actual, expected, what="files", most_shown=5):
    """Two {name: bytes}: the names missing and extra, and the first
    difference of each file that differs (the first few of them)."""
    problems = []
    missing, extra = sorted(set(expected) - set(actual)), sorted(set(actual) - set(expected))
    if missing:
        problems.append("missing: " + ", ".join(missing[:most_shown]) + (" ..." if len(missing) > most_shown else ""))
    if extra:
        problems.append("extra: " + ", ".join(extra[:most_shown]) + (" ..." if len(extra) > most_shown else ""))
    differing = [name for name in sorted(set(expected) & set(actual)) if expected[name] != actual[name]]
    for name in differing[:most_shown]:
        problems.append("%s: %s" % (name, bytes_difference(expected[name], actual[name])))
    if len(differing) > most_shown:
        problems.append("and %d more files differ" % (len(differing) - most_shown))
    if problems:
        test.fail("%s differ:\n  %s" % (what, "\n  ".join(problems)))


def assert_bytes_within(test, needle, haystack, what="bytes"):
    """needle is somewhere in haystack; said without either's bytes."""
    if needle not in haystack:
        test.fail("%s (%d bytes, md5 %s, starting %s) not found in %d bytes" % (
            what, len(needle), md5_bytes(needle), needle[:HEX_WINDOW_BYTES].hex(" "), len(haystack)))


def normalised_report(path):
    """The report without what differs between one run and merged shards."""
    with open(path) as f:
        text = f.read()
    text = re.sub(r"<execution_environment>.*?</execution_environment>", "", text, flags=re.S)
    text = re.sub(r"<rusage>.*?</rusage>", "", text, flags=re.S)
    return re.sub(r"  <shard [^>]*/>\n", "", text)


def ipv4_name(addr):
    return ".".join("%03d" % int(octet) for octet in addr.split("."))


def default_flow_name(src, sport, dst, dport, vlan=None, connection=0):
    """The file name the default template gives a flow."""
    def address(a):
        return ipv4_name(a) if "." in a and ":" not in a else a
    name = "%s.%05d-%s.%05d" % (address(src), int(sport), address(dst), int(dport))
    if vlan is not None:
        name += "--%d" % vlan
    if connection:
        name += "c%d" % connection
    return name


# The places of the HTML index's row values: [source, sport, destination,
# dport, bytes, packets, start, end, outcome, md5, http, tls, tls link, file
# link, damaged] and [name, link, type, content type, served as, host,
# request, status, size, md5, sha1, sha256, yara, hash lists, decoding,
# outcome, damaged].
PAGE_FLOW_COLUMNS = ["source", "sport", "destination", "dport", "bytes", "packets", "start", "end", "outcome",
                     "md5", "http", "tls", "tls_link", "file_link", "findings", "damaged"]
PAGE_OBJECT_COLUMNS = ["name", "link", "type", "mime", "served", "host", "request", "status", "size", "md5", "sha1",
                       "sha256", "yara", "hashlists", "decoding", "outcome", "damaged"]


def page_rows(page_text, table):
    """The rows of the page's table "flows" or "objects", from the JSON its
    script draws them from, each a dict by the column names above."""
    class Data(html.parser.HTMLParser):
        def __init__(self):
            super().__init__(convert_charrefs=True)
            self.inside, self.text = False, []

        def handle_starttag(self, tag, attrs):
            self.inside = tag == "script" and ("id", table + "-data") in attrs

        def handle_endtag(self, tag):
            self.inside = False

        def handle_data(self, data):
            if self.inside:
                self.text.append(data)

    parser = Data()
    parser.feed(page_text)
    names = PAGE_FLOW_COLUMNS if table == "flows" else PAGE_OBJECT_COLUMNS
    rows = json.loads("".join(parser.text))
    for row in rows:
        assert len(row) == len(names), row
    return [dict(zip(names, row)) for row in rows]


def read_manifest(path):
    """Lines of "src sport dst dport length md5"."""
    entries = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 6:
                entries.append((fields[0], fields[1], fields[2], fields[3], int(fields[4]), fields[5]))
    return entries


def xml_is_well_formed(path):
    proc = subprocess.run(["xmllint", "--noout", path], capture_output=True)
    return proc.returncode == 0, proc.stderr.decode("utf-8", "replace")


def pcap_bytes(linktype, records, snaplen=65535, magic=0xA1B2C3D4, version=(2, 4)):
    """A capture file in little-endian order; records are (sec, usec, data[, wire_len])."""
    out = struct.pack("<IHHiIII", magic, version[0], version[1], 0, 0, snaplen, linktype)
    for record in records:
        sec, usec, payload = record[:3]
        wire = record[3] if len(record) > 3 else len(payload)
        out += struct.pack("<IIII", sec, usec, len(payload), wire) + payload
    return out


class TempDirTestCase(unittest.TestCase):
    """A test case with a scratch directory, self.tmp, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisand_e2e_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)
        return self.path(name)


def main():
    if not BINARY or not os.path.exists(BINARY):
        print("usage: %s path/to/brisand" % sys.argv[0])
        sys.exit(2)
    unittest.main(argv=[sys.argv[0]], verbosity=2)


def skip_cases(test, cases, reason):
    """Sub-cases a run leaves out, each reported as skipped with the reason,
    so that the summary counts them rather than passing them over."""
    for case in cases:
        with test.subTest(left_out=case):
            test.skipTest(reason)


def skip_unless_readable(test, path):
    """Inside a sub-case: skipped, and said, for a capture the built-in
    reader does not read (anything but classic microsecond pcap)."""
    if READER != "libpcap" and not is_classic_pcap(path):
        test.skipTest("the built-in reader reads classic pcap only")


def is_classic_pcap(path):
    """A microsecond pcap file of either byte order: what the built-in reader reads."""
    with open(path, "rb") as f:
        return f.read(4) in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4")


def count_records(path):
    """Number of complete records in a classic pcap file of either byte order."""
    with open(path, "rb") as f:
        blob = f.read()
    order = "<" if struct.unpack("<I", blob[:4])[0] == 0xA1B2C3D4 else ">"
    offset, count = 24, 0
    while offset + 16 <= len(blob):
        caplen = struct.unpack(order + "I", blob[offset + 8:offset + 12])[0]
        if offset + 16 + caplen > len(blob):
            break
        offset += 16 + caplen
        count += 1
    return count
