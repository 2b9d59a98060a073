"""Failing surroundings: a full disk, few descriptors, places that cannot be
written, inputs that cannot be read, and signals at random moments."""
import os
import pwd
import random
import re
import resource
import shutil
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


def run_limited(args, limit=None, value=None, user=None, binary=None):
    def preexec():
        if limit is not None:
            resource.setrlimit(limit, (value, value))
        # The default disposition, as a shell gives it: the binary itself
        # must keep a file-size limit from killing the run.
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        if user is not None:
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
    proc = subprocess.run([binary or e.BINARY] + args, capture_output=True, preexec_fn=preexec,
                          timeout=300)
    return proc.returncode, proc.stderr.decode()


class Faults(e.TempDirTestCase):
    def test_file_size_limit_acts_as_a_full_disk(self):
        capture = e.data("http4.pcap")
        status, _, err = e.run(["-o", self.path("full"), "-r", capture])
        self.assertEqual(status, 0, err)
        whole = e.files_of(self.path("full"))
        limit = 200000
        status, err = run_limited(["-o", self.path("limited"), "-r", capture],
                                  resource.RLIMIT_FSIZE, limit)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, e.PREFIX_RE + r"write to \S+ failed: File too large\n")
        self.assertRegex(err, e.PREFIX_RE + r"warning: \d+ writes to flow files failed\n")
        for name, content in e.files_of(self.path("limited")).items():
            self.assertIn(name, whole)
            self.assertLessEqual(len(content), limit)
            self.assertEqual(whole[name][:len(content)], content, name)

    def test_closed_standard_descriptors(self):
        # A closed descriptor must not become the report: what would go to
        # it (console payload, diagnostics) would land inside report.xml.
        cases = [
            ("stdout", ["-c"], "1>&-"),
            ("stderr", ["-d", "10"], "2>&-"),
            ("both", ["-c", "-d", "10"], "1>&- 2>&-"),
        ]
        for name, options, redirection in cases:
            with self.subTest(closed=name):
                outdir = self.path(name)
                os.mkdir(outdir)
                args = " ".join(["'%s'" % a for a in [e.BINARY] + options +
                                 ["-o", outdir, "-r", e.data("http4.pcap")]])
                proc = subprocess.run(["sh", "-c", "exec %s %s" % (args, redirection)],
                                      capture_output=True, timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                report = os.path.join(outdir, "report.xml")
                ok, why = e.xml_is_well_formed(report)
                self.assertTrue(ok, why)
                with open(report, "rb") as f:
                    text = f.read()
                self.assertNotIn(os.path.basename(e.BINARY).encode() + b"[", text)
                self.assertNotIn(b"HTTP/1.1", text)

    def test_console_that_fails_ends_the_run_like_sigterm(self):
        # A reader that stops early (| head), with SIGPIPE at its default or
        # ignored by the caller, and a full device: the run ends with every
        # record written, the report closed, status 1 and the reason.
        def closed_early(proc):
            proc.stdout.read(100)
            proc.stdout.close()
        cases = [
            ("pipe closed", signal.SIG_DFL, subprocess.PIPE, closed_early, "Broken pipe"),
            ("pipe closed, SIGPIPE ignored", signal.SIG_IGN, subprocess.PIPE, closed_early,
             "Broken pipe"),
            ("full device", signal.SIG_DFL, "/dev/full", None, "No space left on device"),
        ]
        for name, disposition, stdout, reader, reason in cases:
            with self.subTest(case=name):
                outdir = self.path(name.replace(" ", "_").replace(",", ""))
                os.mkdir(outdir)
                out = open(stdout, "wb") if isinstance(stdout, str) else stdout
                proc = subprocess.Popen([e.BINARY, "-c", "-r", e.data("http4.pcap")], cwd=outdir,
                                        stdout=out, stderr=subprocess.PIPE,
                                        preexec_fn=lambda: signal.signal(signal.SIGPIPE, disposition))
                if reader:
                    reader(proc)
                else:
                    out.close()
                err = proc.stderr.read().decode()
                proc.wait(timeout=120)
                self.assertEqual(proc.returncode, 1, err)
                self.assertRegex(err, "^" + e.PREFIX_RE + "terminating\n" + e.PREFIX_RE + "standard output: "
                                 "write failed: %s\n$" % reason)
                report = os.path.join(outdir, "report.xml")
                ok, why = e.xml_is_well_formed(report)
                self.assertTrue(ok, why)
                with open(report) as f:
                    text = f.read()
                self.assertIn("<fileobject>", text)
                self.assertIn("</rusage>", text)

    def test_full_file_system(self):
        mountpoint = self.path("small")
        os.mkdir(mountpoint)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                                                mountpoint], capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here; the file-size limit test stands in")
        try:
            status, _, err = e.run(["-o", self.path("full"), "-a", "-r", e.data("http4.pcap")])
            self.assertEqual(status, 0, err)
            whole = e.files_of(self.path("full"))
            status, _, err = e.run(["-a", "-FM", "-o", mountpoint, "-r", e.data("http4.pcap")])
            self.assertEqual(status, 1, err)
            self.assertRegex(err, r"(write to \S+ failed: No space left on device\n|"
                                  r"report\.xml: write failed: No space left on device|"
                                  r"cannot write \S+: No space left on device)")
            for name, content in e.files_of(mountpoint).items():
                self.assertIn(name, whole)
                expected = whole[name]
                self.assertLessEqual(len(content), len(expected), name)
                # Every byte that reached the file is right; what is missing is a hole.
                wrong = [i for i, (got, want) in enumerate(zip(content, expected))
                         if got != want and got != 0]
                self.assertEqual(wrong[:5], [], name)
            ok, why = e.xml_is_well_formed(os.path.join(mountpoint, "report.xml"))
            self.assertTrue(ok, why)
        finally:
            subprocess.run(["umount", mountpoint])

    def test_report_on_a_full_disk(self):
        report = self.path("r.xml")
        status, err = run_limited(["-FX", "-X", report, "-o", self.path("out"), "-r",
                                   e.data("http6.pcap")], resource.RLIMIT_FSIZE, 2000)
        self.assertEqual(status, 1)
        self.assertIn("%s: write failed: File too large\n" % report, err)
        # Cut back to its last whole record and closed, as the JSON report is
        # cut back to its last whole line.
        self.assertLessEqual(os.path.getsize(report), 2000)
        ok, why = e.xml_is_well_formed(report)
        self.assertTrue(ok, why)
        with open(report) as f:
            text = f.read()
        self.assertTrue(text.endswith("  </fileobject>\n<!-- cut short: write failed: File too large -->\n</evxml>\n"),
                        text[-200:])
        # A limit just past a record's end leaves no room for the comment and
        # the root's end tag: the record before it is the last.
        ends = [m.end() for m in re.finditer("</fileobject>\n", text)]
        for limit in (ends[0] + 10, ends[0] + 40):
            with self.subTest(limit=limit):
                status, err = run_limited(["-FX", "-X", report, "-o", self.path("out"), "-r",
                                           e.data("http6.pcap")], resource.RLIMIT_FSIZE, limit)
                self.assertEqual(status, 1)
                ok, why = e.xml_is_well_formed(report)
                self.assertTrue(ok, why)
                self.assertLessEqual(os.path.getsize(report), limit)

    def test_report_path_that_is_not_a_regular_file_is_refused(self):
        victim = self.write("victim", b"evidence")
        os.mkdir(self.path("out"))
        os.symlink(victim, self.path("out", "report.xml"))
        os.symlink(victim, self.path("link.xml"))
        os.symlink(self.path("absent"), self.path("dangling.xml"))
        os.mkfifo(self.path("fifo.xml"))
        os.link(victim, self.path("hard.xml"))
        os.mkdir(self.path("fifodir"))
        os.mkfifo(self.path("fifodir", "report.xml"))
        cases = [
            (["-o", self.path("out")], self.path("out", "report.xml"), "a symbolic link"),
            (["-X", self.path("link.xml")], self.path("link.xml"), "a symbolic link"),
            (["-X", self.path("dangling.xml")], self.path("dangling.xml"), "a symbolic link"),
            (["-X", self.path("fifo.xml")], self.path("fifo.xml"), "not a regular file"),
            (["-o", self.path("fifodir")], self.path("fifodir", "report.xml"), "not a regular file"),
            (["-X", "/dev/full"], "/dev/full", "not a regular file"),
            (["-X", self.path("hard.xml")], self.path("hard.xml"), "a regular file with other links"),
        ]
        before = {d: sorted(os.listdir(d)) for d in (self.tmp, self.path("out"), self.path("fifodir"))}
        for options, report, why in cases:
            with self.subTest(options=options):
                args = options if "-o" in options else options + ["-o", self.path("flows")]
                status, _, err = e.run(args + ["-r", e.data("http4.pcap")], timeout=30)
                self.assertEqual((status, e.messages(err)), (1, "%s: %s; not used as the report\n" % (report, why)))
                # Nothing was written: no flow file, no output directory, no victim changed.
                for directory, names in before.items():
                    self.assertEqual(sorted(os.listdir(directory)), names)
        with open(victim, "rb") as f:
            e.assert_same_bytes(self, f.read(), b"evidence")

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

    def test_carving_writers_keep_within_the_descriptor_limit(self):
        """With -a the writers carve at once, each holding descriptors of
        its own: under a process limit equal to -f, every object is still
        made, the same as from the reading thread alone."""
        capture = self.path("http.pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "make_http_heavy.py"), "--out", capture,
                        "--connections", "60", "--exchanges", "5"], check=True, capture_output=True)
        expected = self.path("j1")
        status, err = run_limited(["-j", "1", "-a", "-o", expected, "-r", capture])
        self.assertEqual((status, err), (0, ""))
        for limit in (40, 120):  # too few for the writers to carve, and enough
            with self.subTest(limit=limit):
                outdir = self.path("out%d" % limit)
                status, err = run_limited(["-j", "8", "-a", "-f", str(limit), "-o", outdir, "-r", capture],
                                          resource.RLIMIT_NOFILE, limit)
                self.assertEqual((status, err), (0, ""))
                e.assert_same_files(self, e.files_of(outdir), e.files_of(expected))

    def test_places_that_cannot_be_used(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        os.mkdir(self.path("locked"))
        os.chmod(self.path("locked"), 0o555)
        os.mkdir(self.path("adir"))
        unreadable = self.write("unreadable.pcap", e.pcap_bytes(1, []))
        os.chmod(unreadable, 0)
        os.chmod(self.tmp, 0o755)
        user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        binary, prefix = e.BINARY, e.PREFIX_RE
        if user is not None:
            binary = self.binary_nobody_can_run(user)
            prefix = re.escape(binary) + r"\[\d+\]: "
        cases = [
            (["-o", self.path("locked"), "-r", pcap], prefix + r"%s/.brisand.lock: Permission denied\n$" % re.escape(self.path("locked"))),
            (["-o", self.path("out1"), "-r", self.path("adir")], prefix + r"%s: Is a directory\n$" % re.escape(self.path("adir"))),
            (["-o", self.path("out2"), "-r", unreadable], prefix + r"%s: Permission denied\n$" % re.escape(unreadable)),
            (["-o", self.path("out3"), "-r", pcap, "-R", self.path("nofile")], prefix + r"%s: No such file or directory\n$" % re.escape(self.path("nofile"))),
        ]
        before = sorted(os.listdir(self.tmp))
        for args, expected in cases:
            with self.subTest(args=args):
                status, err = run_limited(args, user=user, binary=binary)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^" + expected)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
                self.assertEqual(os.listdir(self.path("locked")), [])

    def binary_nobody_can_run(self, user):
        """A copy of the binary that `user` can execute: the build tree may
        lie under a private directory (a clone in /root, or mktemp -d). The
        copy lives beside the scratch directory, so the tree stays as it was."""
        copy_dir = self.tmp + "-bin"
        os.mkdir(copy_dir)
        self.addCleanup(shutil.rmtree, copy_dir, True)
        os.chmod(copy_dir, 0o755)
        binary = os.path.join(copy_dir, "brisand")
        shutil.copy(e.BINARY, binary)
        os.chmod(binary, 0o755)
        try:
            status, _ = run_limited(["-V"], user=user, binary=binary)
        except PermissionError:
            status = None
        if status != 1:
            self.skipTest("%s cannot run a copy of the binary in %s" % (user.pw_name, copy_dir))
        return binary

    def test_signals_at_random_moments(self):
        capture = self.path("large.pcap")
        generate(capture, 1500, 150, 30000)
        rng = random.Random(5)
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                outdir = self.path("sig%d" % attempt)
                proc = subprocess.Popen([e.BINARY, "-FM", "-o", outdir, "-r", capture],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                # The moment is one of the run's: a signal before the program
                # has started (a slow loader, the sanitizers' start) would meet
                # the default action, not brisand's handler.
                deadline = time.time() + 60
                while not os.path.isdir(outdir) and proc.poll() is None and time.time() < deadline:
                    time.sleep(0.005)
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


class Messages(e.TempDirTestCase):
    """Each kind of failure a user can meet is said on standard error with
    the program's prefix on every line, naming the file and why."""

    def test_every_failure_names_its_file_behind_the_prefix(self):
        capture = e.data("http4.pcap")
        flow = "127.000.000.001.08080-127.000.000.001.47318"
        os.mkdir(self.path("adir"))
        self.write("plain", b"")
        self.write("garbage.pcap", b"not a capture, not even its header")
        os.makedirs(self.path("blocked_flow", flow))
        os.makedirs(self.path("blocked_object", flow + "-HTTPBODY"))
        os.symlink(self.path("plain"), self.path("link.json"))
        shard_a, shard_b = self.path("s0.xml"), self.path("s1.xml")
        # (what, arguments, a file-size limit in bytes, exit status, the message)
        cases = [
            ("missing input", ["-o", "o", "-r", "nosuch.pcap"], None, 1,
             "nosuch.pcap: No such file or directory"),
            ("directory as input", ["-o", "o", "-r", "adir"], None, 1, "adir: Is a directory"),
            ("no capture", ["-o", "o", "-r", "garbage.pcap"], None, 1,
             "garbage.pcap: not a capture libpcap can read: " if e.READER == "libpcap" else
             "garbage.pcap: Cannot decode pcap header"),
            ("output directory a file", ["-o", "plain", "-r", capture], None, 1, "outdir is not a directory: plain"),
            ("output directory not made", ["-o", "nodir/deeper", "-r", capture], None, 1,
             "cannot create nodir/deeper: No such file or directory"),
            ("report in no directory", ["-X", "nodir/r.xml", "-r", capture], None, 1,
             "nodir/r.xml: No such file or directory"),
            ("report a directory", ["-o", "o", "-X", "adir", "-r", capture], None, 1, "adir: Is a directory"),
            ("report cut short", ["-FX", "-o", "o", "-X", "cut.xml", "-r", capture], 1024, 1,
             "cut.xml: write failed: File too large"),
            ("JSON report a link", ["-o", "o", "--json", "link.json", "-r", capture], None, 1,
             "link.json: a symbolic link; not used as the JSON report"),
            ("HTML index in no directory", ["-o", "o", "--html", "nodir/i.html", "-r", capture], None, 1,
             "nodir/i.html: No such file or directory"),
            ("key log missing", ["-o", "o", "--tls-keylog", "nosuch.keys", "-r", capture], None, 1,
             "TLS key log nosuch.keys: No such file or directory"),
            ("flow file a directory", ["-o", "blocked_flow", "-r", capture], None, 1,
             "blocked_flow/%s: Is a directory" % flow),
            ("object a directory", ["-a", "-o", "blocked_object", "-r", capture], None, 1,
             "cannot open blocked_object/%s-HTTPBODY: Is a directory" % flow),
            ("shard report missing", ["--merge", "merged.xml", shard_a, shard_b], None, 1,
             "%s: No such file or directory" % shard_a),
            ("template refused", ["-T", "%A-%Q", "-o", "o", "-r", capture], None, 1,
             "Invalid filename_template: %A-%Q; unknown character: Q"),
            ("lock", ["-L", "name", "-r", capture], None, 1, "attempt to create lock pthreads not present"),
            ("flow file write fails", ["-j", "1", "-o", "o", "-X", "r.xml", "-r", capture], 20000, 1,
             re.compile(r"^write to o/[0-9.-]+ failed: File too large$")),
        ]
        for what, args, size_limit, status, message in cases:
            with self.subTest(what=what):
                got, err = self.run_in_tmp(args, size_limit)
                self.assertEqual(got, status, err)
                lines = err.splitlines()
                self.assertTrue(lines, what)
                for line in lines:
                    self.assertRegex(line, "^" + e.PREFIX_RE)
                pattern = message if isinstance(message, re.Pattern) else re.compile(re.escape(message))
                self.assertTrue(any(pattern.search(line) for line in e.messages(err).splitlines()),
                                "%r not in %r" % (message, err))

    def run_in_tmp(self, args, size_limit):
        def preexec():
            if size_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        proc = subprocess.run([e.BINARY] + args, cwd=self.tmp, capture_output=True, preexec_fn=preexec,
                              timeout=120)
        return proc.returncode, proc.stderr.decode("utf-8", "replace")


if __name__ == "__main__":
    e.main()
