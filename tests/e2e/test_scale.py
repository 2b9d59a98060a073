"""Many connections, many open at once: every file matches the manifest and
memory grows with the open flows, not with the capture."""
import os
import resource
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
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        status, out, err = e.run(["-o", self.path("out"), "-r", capture], timeout=900)
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertEqual((status, err), (0, ""))
        entries = e.read_manifest(manifest)
        for src, sport, dst, dport, length, md5 in entries:
            path = self.path("out", e.default_flow_name(src, sport, dst, dport))
            self.assertEqual((os.path.getsize(path), e.md5_file(path)), (length, md5), path)
        open_flows = 2 * CONCURRENT
        if peak_kib > before:
            per_flow = peak_kib * 1024.0 / open_flows
            print("peak %d KiB for %d open flows: %.0f bytes per open flow" % (peak_kib, open_flows, per_flow))
            # Generous: the sanitizer build roughly triples the footprint.
            self.assertLess(peak_kib, 64 * 1024 + open_flows * 16)


if __name__ == "__main__":
    e.main()
