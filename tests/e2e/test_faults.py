"""Failing surroundings: a full disk, few descriptors, places that cannot be
written, inputs that cannot be read, and signals at random moments."""
import os
import pwd
import random
import re
import resource
import signal
import subprocess
import sys
import time

import e2e_util as e


def generate(path, flows, concurrent, nbytes, manifest=None):
    args = [sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", path,
            "--flows", str(flows), "--concurrent", str(concurrent), "--bytes", str(nbytes)]
    if manifest:
        args += ["--manifest", manifest]
    subprocess.run(args, check=True)


def run_limited(args, limit=None, value=None, user=None):
    def preexec():
        if limit is not None:
            resource.setrlimit(limit, (value, value))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if user is not None:
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
    proc = subprocess.run([e.BINARY] + args, capture_output=True, preexec_fn=preexec, timeout=300)
    return proc.returncode, proc.stderr.decode()


def all_files(outdir):
    return {n: open(os.path.join(outdir, n), "rb").read() for n in os.listdir(outdir) if n != "report.xml"}


class Faults(e.TempDirTestCase):
    def test_file_size_limit_acts_as_a_full_disk(self):
        capture = e.data("http4.pcap")
        status, _, err = e.run(["-o", self.path("full"), "-r", capture])
        self.assertEqual(status, 0, err)
        whole = all_files(self.path("full"))
        limit = 200000
        status, err = run_limited(["-o", self.path("limited"), "-r", capture],
                                  resource.RLIMIT_FSIZE, limit)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"write to \S+ failed: ")
        self.assertRegex(err, e.PREFIX_RE + r"warning: \d+ writes to flow files failed\n")
        for name, content in all_files(self.path("limited")).items():
            self.assertIn(name, whole)
            self.assertLessEqual(len(content), limit)
            self.assertEqual(whole[name][:len(content)], content, name)

    def test_full_file_system(self):
        mountpoint = self.path("small")
        os.mkdir(mountpoint)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                                                mountpoint], capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here; the file-size limit test stands in")
        try:
            status, _, err = e.run(["-o", self.path("full"), "-a", "-r", e.data("http4.pcap")])
            self.assertEqual(status, 0, err)
            whole = all_files(self.path("full"))
            status, _, err = e.run(["-a", "-FM", "-o", mountpoint, "-r", e.data("http4.pcap")])
            self.assertEqual(status, 1, err)
            self.assertRegex(err, r"(write to \S+ failed: No space left on device\n|"
                                  r"report\.xml: write failed: No space left on device|"
                                  r"cannot write \S+: No space left on device)")
            for name, content in all_files(mountpoint).items():
                self.assertIn(name, whole)
                expected = whole[name]
                self.assertLessEqual(len(content), len(expected), name)
                # Every byte that reached the file is right; what is missing is a hole.
                wrong = [i for i, (got, want) in enumerate(zip(content, expected))
                         if got != want and got != 0]
                self.assertEqual(wrong[:5], [], name)
        finally:
            subprocess.run(["umount", mountpoint])

    def test_report_on_a_full_device(self):
        status, _, err = e.run(["-X", "/dev/full", "-o", self.path("out"), "-r", e.data("http6.pcap")])
        self.assertEqual(status, 1)
        self.assertIn("/dev/full: write failed: No space left on device\n", err)

    def test_descriptor_limit_gives_the_same_files(self):
        capture, manifest = self.path("many.pcap"), self.path("many.manifest")
        generate(capture, 200, 200, 3000, manifest)
        status, err = run_limited(["-o", self.path("out"), "-r", capture], resource.RLIMIT_NOFILE, 16)
        self.assertEqual((status, err), (0, ""))
        entries = e.read_manifest(manifest)
        self.assertEqual(len(os.listdir(self.path("out"))), len(entries) + 1)
        for src, sport, dst, dport, length, md5 in entries:
            path = self.path("out", e.default_flow_name(src, sport, dst, dport))
            self.assertEqual((os.path.getsize(path), e.md5_file(path)), (length, md5))

    def test_places_that_cannot_be_used(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        os.mkdir(self.path("locked"))
        os.chmod(self.path("locked"), 0o555)
        os.mkdir(self.path("adir"))
        unreadable = self.write("unreadable.pcap", e.pcap_bytes(1, []))
        os.chmod(unreadable, 0)
        os.chmod(self.tmp, 0o755)
        user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        cases = [
            (["-o", self.path("locked"), "-r", pcap], r"%s/report.xml: Permission denied\n$" % re.escape(self.path("locked"))),
            (["-o", self.path("out1"), "-r", self.path("adir")], e.PREFIX_RE + r"%s:Is a directory\n$" % re.escape(self.path("adir"))),
            (["-o", self.path("out2"), "-r", unreadable], e.PREFIX_RE + r"%s:Permission denied\n$" % re.escape(unreadable)),
            (["-o", self.path("out3"), "-r", pcap, "-R", self.path("nofile")], e.PREFIX_RE + r"%s:No such file or directory\n$" % re.escape(self.path("nofile"))),
        ]
        before = sorted(os.listdir(self.tmp))
        for args, expected in cases:
            with self.subTest(args=args):
                status, err = run_limited(args, user=user)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^" + expected)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
                self.assertEqual(os.listdir(self.path("locked")), [])

    def test_signals_at_random_moments(self):
        capture = self.path("large.pcap")
        generate(capture, 1500, 150, 30000)
        rng = random.Random(5)
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                outdir = self.path("sig%d" % attempt)
                proc = subprocess.Popen([e.BINARY, "-FM", "-o", outdir, "-r", capture],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                time.sleep(rng.uniform(0.0, 1.5))
                proc.send_signal(rng.choice((signal.SIGINT, signal.SIGTERM)))
                _, err = proc.communicate(timeout=300)
                self.assertEqual(proc.returncode, 0, err)
                self.check_records(outdir)

    def check_records(self, outdir):
        report = os.path.join(outdir, "report.xml")
        ok, why = e.xml_is_well_formed(report)
        self.assertTrue(ok, why)
        with open(report) as f:
            text = f.read()
        for record in re.findall(r"<fileobject>(.*?)</fileobject>", text, re.S):
            name = re.search(r"<filename>(.*)</filename>", record)
            if not name:
                continue
            path = name.group(1)
            size = int(re.search(r"<filesize>(\d+)</filesize>", record).group(1))
            if size == 0 and not os.path.exists(path):
                continue  # a flow that never carried data has no file
            self.assertEqual(os.path.getsize(path), size, path)
            digest = re.search(r"<hashdigest type='MD5'>([0-9a-f]{32})</hashdigest>", record)
            if digest:
                self.assertEqual(e.md5_file(path), digest.group(1), path)


if __name__ == "__main__":
    e.main()
