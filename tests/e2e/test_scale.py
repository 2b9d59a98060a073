"""Many connections, many open at once: every file matches the manifest and
memory grows with the open flows, not with the capture."""
import os
import subprocess
import sys

import e2e_util as e

FLOWS = int(os.environ.get("BRISAND_SCALE_FLOWS", "20000"))
CONCURRENT = int(os.environ.get("BRISAND_SCALE_CONCURRENT", "2000"))


class Scale(e.TempDirTestCase):
    def test_many_open_flows(self):
        capture, manifest = self.path("scale.pcap"), self.path("scale.manifest")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", capture,
                        "--flows", str(FLOWS), "--concurrent", str(CONCURRENT), "--bytes", "600",
                        "--request", "100", "--mss", "300", "--manifest", manifest], check=True)
        proc = subprocess.Popen([e.BINARY, "-o", self.path("out"), "-r", capture],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = proc.stderr.read().decode()
        _, wait_status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        peak_kib = usage.ru_maxrss
        self.assertEqual((proc.returncode, err), (0, ""))
        entries = e.read_manifest(manifest)
        for src, sport, dst, dport, length, md5 in entries:
            path = self.path("out", e.default_flow_name(src, sport, dst, dport))
            self.assertEqual((os.path.getsize(path), e.md5_file(path)), (length, md5), path)
        open_flows = 2 * CONCURRENT
        print("peak %d KiB for %d open flows: %.0f bytes per open flow"
              % (peak_kib, open_flows, peak_kib * 1024.0 / open_flows))
        # The sanitizers keep freed memory in quarantine, so only the plain
        # build's figure says anything about the program.
        if os.environ.get("BRISAND_SANITIZED"):
            self.skipTest("memory under the sanitizers says nothing of the program's: bound not checked")
        self.assertLess(peak_kib, 32 * 1024 + open_flows * 8)


if __name__ == "__main__":
    e.main()
