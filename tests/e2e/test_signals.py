"""SIGINT and SIGTERM end a run through its normal end: every open flow gets
its record and the report is closed."""
import os
import re
import signal
import struct
import subprocess
import sys
import time

import e2e_util as e


class Signals(e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.capture = self.path("many.pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", self.capture,
                        "--flows", "400", "--concurrent", "100", "--bytes", "20000"], check=True)

    def test_signal_mid_input_closes_the_report(self):
        with open(self.capture, "rb") as f:
            plain = f.read()
        # A gzip stream is decoded by a thread of its own: the signal still
        # ends the reading thread's wait for it.
        cases = [(signal.SIGINT, plain), (signal.SIGTERM, plain),
                 (signal.SIGINT, e.gzip.compress(plain, compresslevel=1))]
        for signo, blob in cases:
            with self.subTest(signal=signo, compressed=blob is not plain):
                if blob is not plain and e.READER != "libpcap":
                    self.skipTest("the built-in reader reads no compressed capture")
                outdir = self.path("out%d-%d" % (signo, blob is not plain))
                proc = subprocess.Popen([e.BINARY, "-o", outdir, "-r", "-", "-r", self.capture],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                proc.stdin.write(blob[:len(blob) // 2])
                proc.stdin.flush()
                time.sleep(1.0)  # the reader is now waiting for the rest
                proc.send_signal(signo)
                out, err = proc.communicate(timeout=120)
                err = err.decode()
                self.assertEqual(proc.returncode, 0, err)
                self.assertRegex(err, "^" + e.PREFIX_RE + "terminating\n$")
                report = os.path.join(outdir, "report.xml")
                ok, why = e.xml_is_well_formed(report)
                self.assertTrue(ok, why)
                with open(report) as f:
                    text = f.read()
                # Every flow file written has its record; the second input was not read.
                names = set(re.findall(r"<filename>(.*)</filename>", text))
                files = set(os.path.join(outdir, n) for n in os.listdir(outdir)) - {report}
                self.assertEqual(names, files)
                self.assertLess(len(files), 800)


def pcap_records(blob):
    """(offset just past the record, TCP flags or None) for each record of a
    little-endian Ethernet capture."""
    records, offset = [], 24
    while offset + 16 <= len(blob):
        caplen = struct.unpack("<I", blob[offset + 8:offset + 12])[0]
        frame = blob[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen
        flags = None
        if frame[12:14] == b"\x08\x00" and frame[23] == 6:
            tcp = 14 + 4 * (frame[14] & 0x0F)
            flags = frame[tcp + 13]
        records.append((offset, flags))
    return records


def wait_until_reading_standard_input(pid):
    """Waits until the process sleeps in a read of its standard input (a
    pipe), having handled everything sent so far."""
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            with open("/proc/%d/wchan" % pid) as f:
                if "pipe" in f.read():
                    return
        except OSError:
            time.sleep(1.0)  # no /proc: a generous pause stands in
            return
        time.sleep(0.01)
    raise AssertionError("the run never waited for more input")


class Kill(e.TempDirTestCase):
    # Each flow ended by a FIN has its record, closing tag included, in the
    # report before the next packet is read, so a SIGKILL while the reader
    # waits leaves them all whole.
    def test_sigkill_leaves_every_finished_record_whole(self):
        with open(e.data("http4.pcap"), "rb") as f:
            blob = f.read()
        fin = 0x01
        records = pcap_records(blob)
        fin_ends = [i for i, (_, flags) in enumerate(records) if flags is not None and flags & fin]
        for last in (fin_ends[0], fin_ends[1], fin_ends[5], fin_ends[9] + 3):
            with self.subTest(records=last + 1):
                outdir = self.path("out%d" % last)
                proc = subprocess.Popen([e.BINARY, "-o", outdir, "-r", "-"], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                proc.stdin.write(blob[:records[last][0]])
                proc.stdin.flush()
                wait_until_reading_standard_input(proc.pid)
                proc.kill()
                proc.wait()
                proc.stdin.close()
                with open(os.path.join(outdir, "report.xml")) as f:
                    text = f.read()
                cut = text[:text.rfind("</fileobject>\n") + len("</fileobject>\n")]
                finished = sum(1 for i in fin_ends if i <= last)
                whole = re.findall(r"  <fileobject>\n.*?\n  </fileobject>\n", cut, re.S)
                self.assertEqual(len(whole), finished, text[-300:])
                self.assertEqual(cut.count("<fileobject>"), finished)
                for record in whole:
                    path = re.search(r"<filename>(.*)</filename>", record).group(1)
                    size = int(re.search(r"<filesize>(\d+)</filesize>", record).group(1))
                    self.assertEqual(os.path.getsize(path) if os.path.exists(path) else 0, size)


if __name__ == "__main__":
    e.main()
