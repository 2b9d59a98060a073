"""SIGINT and SIGTERM end a run through its normal end: every open flow gets
its record and the report is closed."""
import os
import re
import signal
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
            blob = f.read()
        for signo in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signo):
                outdir = self.path("out%d" % signo)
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


if __name__ == "__main__":
    e.main()
