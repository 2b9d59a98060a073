"""Helpers for the end-to-end tests: run the built binary, look at its files."""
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


def data(name):
    return os.path.join(DATA, name)


def run(args, cwd=None, stdin=None, timeout=300, env=None):
    """Runs the binary; returns (status, stdout bytes, stderr text)."""
    proc = subprocess.run([BINARY] + list(args), cwd=cwd, input=stdin, capture_output=True,
                          timeout=timeout, env=env)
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
