"""Flow files written by writer threads: the same files, objects and records
whatever the number of threads; hostile entries where flow files go; flow
files that cannot be opened, counted and recorded; the descriptor budget
lowered once when the system runs out."""
import concurrent.futures
import glob
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

import e2e_util as e

# Cases run side by side on the cores the test may use; each holds the
# outputs of its three runs in memory until they are compared.
WORKERS = max(2, len(os.sched_getaffinity(0)))


def generate(path, flows, concurrent, nbytes, manifest=None, seed=None):
    args = [sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", path,
            "--flows", str(flows), "--concurrent", str(concurrent), "--bytes", str(nbytes)]
    if manifest:
        args += ["--manifest", manifest]
    if seed is not None:
        args += ["--seed", str(seed)]
    subprocess.run(args, check=True)


def outputs(outdir):
    """Every file's bytes, and the records of the report with the output
    directory taken out (the parts before and after hold times and rusage)."""
    files = e.files_of(outdir)
    with open(os.path.join(outdir, "report.xml")) as f:
        report = f.read()
    start, end = report.find("<fileobject>"), report.rfind("</fileobject>")
    records = report[start:end].replace(outdir + "/", "OUT/") if start >= 0 else ""
    return files, records


def record_of(report_text, path):
    for record in re.findall(r"<fileobject>(.*?)</fileobject>", report_text, re.S):
        if "<filename>%s</filename>" % path in record:
            return record
    return None


class WriterThreads(e.TempDirTestCase):
    def test_outputs_do_not_depend_on_the_thread_count(self):
        generated = self.path("many.pcap")
        generate(generated, 3000, 300, 4000, seed=7)
        captures = sorted(glob.glob(os.path.join(e.DATA, "*.pcap")) +
                          glob.glob(os.path.join(e.DATA, "regressions", "*.pcap")) +
                          glob.glob(os.path.join(e.DATA, "h2", "*.pcap"))) + [generated]
        if os.environ.get("BRISAND_SANITIZED"):
            # Several times slower under the sanitizers, where the point is
            # memory and races, not every capture: those with many flows and
            # HTTP (the generated one in the mixed reading below).
            kept = [e.data("http4.pcap"), e.data("http6.pcap")]
            e.skip_cases(self, [os.path.basename(c) for c in captures if c not in kept],
                         "under the sanitizers only http4 and http6 are read alone")
            captures = kept
        inputs = [["-r", capture] for capture in captures]
        # Flows whose ends may wait for their writes between HTTP flows whose
        # ends may not: the records keep the order of the ends.
        mixed = generated
        if os.environ.get("BRISAND_SANITIZED"):
            mixed = self.path("mixed.pcap")
            generate(mixed, 600, 100, 4000, seed=7)
        inputs.append(["-r", mixed, "-r", e.data("http-pipelined.pcap"), "-r", mixed])
        cases = [(reads, options) for reads in inputs
                 for options in (["-a"], ["-a", "-f", "7"], ["-FM"])]

        # The cases are independent: they run side by side, each its three
        # runs one after the other, and are compared in order.
        def one_case(numbered):
            number, (reads, options) = numbered
            results = []
            for threads in (["-j", "1"], ["-j", "2"], []):
                outdir = self.path("out-%d-%d" % (number, len(results)))
                status, _, err = e.run(threads + options + ["-o", outdir] + reads)
                err = re.sub(r"\[\d+\]: ", "[pid]: ", err)
                results.append((status, err, outputs(outdir)))
                shutil.rmtree(outdir, ignore_errors=True)
            return reads, options, results

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for reads, options, results in pool.map(one_case, enumerate(cases)):
                names = [os.path.basename(name) for name in reads[1::2]]
                with self.subTest(capture="+".join(names), options=options):
                    # A fuzzed capture may lose damaged records: status 1, said once.
                    if "damaged record header" in results[0][1]:
                        self.assertEqual(results[0][0], 1, results[0][1])
                    else:
                        self.assertEqual(results[0][0], 0, results[0][1])
                    for other in results[1:]:
                        self.assertEqual(other[:2], results[0][:2])
                        e.assert_same_files(self, other[2][0], results[0][2][0], "flow files")
                        self.assertEqual(other[2][1], results[0][2][1])

    def signalled_run(self, capture, outdir, threads, records_first, signo):
        """A run sent signo once its report holds records_first records; None
        when the run ended before the signal could come."""
        proc = subprocess.Popen([e.BINARY, "-j", str(threads), "-FM", "-o", outdir, "-r", capture],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The signal comes once some flows have ended, while others are under way.
        report = os.path.join(outdir, "report.xml")
        while proc.poll() is None:
            if os.path.exists(report):
                with open(report) as f:
                    if f.read().count("</fileobject>") >= records_first:
                        break
            time.sleep(0.005)
        proc.send_signal(signo)
        _, err = proc.communicate(timeout=300)
        if "terminating" not in err.decode() and proc.returncode == 0:
            return None  # on a loaded machine the test may look too late
        return proc, err

    def test_signals_during_threaded_runs_leave_every_record_true(self):
        connections = 1500
        capture = self.path("large.pcap")
        generate(capture, connections, 150, 30000)
        for threads, records_first, signo in ((2, 1, signal.SIGINT), (4, 200, signal.SIGTERM),
                                              (8, 600, signal.SIGINT)):
            with self.subTest(threads=threads, records_first=records_first):
                outdir = self.path("sig%d" % threads)
                ran = self.signalled_run(capture, outdir, threads, records_first, signo)
                while ran is None and connections < 6000:
                    connections *= 4  # a longer run, so that the signal comes within it
                    generate(capture, connections, 150, 30000)
                    shutil.rmtree(outdir)
                    ran = self.signalled_run(capture, outdir, threads, records_first, signo)
                self.assertIsNotNone(ran, "every run ended before its signal")
                proc, err = ran
                err = err.decode()
                self.assertIn("terminating", err)
                self.assertEqual(proc.returncode, 0, err)
                report = os.path.join(outdir, "report.xml")
                ok, why = e.xml_is_well_formed(report)
                self.assertTrue(ok, why)
                with open(report) as f:
                    text = f.read()
                records = 0
                for record in re.findall(r"<fileobject>(.*?)</fileobject>", text, re.S):
                    path = re.search(r"<filename>(.*)</filename>", record).group(1)
                    size = int(re.search(r"<filesize>(\d+)</filesize>", record).group(1))
                    if size == 0 and not os.path.exists(path):
                        continue
                    records += 1
                    self.assertEqual(os.path.getsize(path), size, path)
                    digest = re.search(r"<hashdigest type='MD5'>([0-9a-f]{32})</hashdigest>", record)
                    if digest:
                        self.assertEqual(e.md5_file(path), digest.group(1), path)
                self.assertGreater(records, 0)


class HostileEntries(e.TempDirTestCase):
    """What an earlier occupant of the output directory may have left under a
    flow file's name."""

    def test_entries_that_are_not_plain_files_are_refused(self):
        capture = e.data("http6.pcap")
        status, _, err = e.run(["-o", self.path("clean"), "-r", capture])
        self.assertEqual(status, 0, err)
        names = sorted(n for n in os.listdir(self.path("clean")) if n != "report.xml")
        victim = self.write("victim", b"precious")
        os.link(victim, self.path("linked-victim"))
        cases = [
            ("symlink", lambda p: os.symlink(victim, p), "Too many levels of symbolic links"),
            ("fifo", os.mkfifo, "No such device or address"),
            ("directory", os.mkdir, "Is a directory"),
            ("hard link", lambda p: os.link(victim, p), "a regular file with other links; refused"),
        ]
        for kind, make, reason in cases:
            with self.subTest(kind=kind):
                outdir = self.path(kind.replace(" ", "-"))
                os.mkdir(outdir)
                target = os.path.join(outdir, names[0])
                make(target)
                status, _, err = e.run(["-o", outdir, "-r", capture], timeout=60)
                self.assertEqual(status, 1, err)
                self.assertIn("%s: %s" % (target, reason), err)
                self.assertRegex(err, e.PREFIX_RE + "warning: 1 flow files could not be opened\n")
                with open(victim, "rb") as f:
                    e.assert_same_bytes(self, f.read(), b"precious")
                with open(os.path.join(outdir, "report.xml")) as f:
                    record = record_of(f.read(), target)
                self.assertIsNotNone(record)
                self.assertNotIn("<filesize>", record)
                self.assertRegex(record, r"<open_error errno='\d+' reason='[^']+' />")
                for name in names[1:]:
                    self.assertEqual(e.md5_file(os.path.join(outdir, name)),
                                     e.md5_file(self.path("clean", name)), name)

    def test_a_fifo_with_a_reader_does_not_block_the_run(self):
        outdir = self.path("out")
        os.mkdir(outdir)
        status, _, err = e.run(["-o", self.path("clean"), "-r", e.data("http6.pcap")])
        name = sorted(n for n in os.listdir(self.path("clean")) if n != "report.xml")[0]
        fifo = os.path.join(outdir, name)
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            status, _, err = e.run(["-o", outdir, "-r", e.data("http6.pcap")], timeout=60)
            self.assertEqual(status, 1, err)
            self.assertIn("%s: not a regular file; refused\n" % fifo, err)
            self.assertEqual(os.read(reader, 100), b"")
        finally:
            os.close(reader)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


class UnopenableFiles(e.TempDirTestCase):
    def test_files_that_cannot_be_opened_are_counted_and_recorded(self):
        capture = e.data("http6.pcap")
        long_name = "x" * 300 + "%A.%a-%B.%b%C%c"
        cases = [
            ("name longer than NAME_MAX", ["-T", long_name], "File name too long", 36),
            ("template naming a missing directory", ["-T", "missing/%A.%a-%B.%b%C%c"],
             "No such file or directory", 2),
        ]
        for title, args, reason, errno in cases:
            with self.subTest(title):
                outdir = self.path(title.replace(" ", "-"))
                status, _, err = e.run(args + ["-FM", "-o", outdir, "-r", capture])
                self.assertEqual(status, 1, err)
                self.assertIn(": %s\n" % reason, err)
                lost = re.search(e.PREFIX_RE + r"warning: (\d+) flow files could not be opened\n", err)
                self.assertIsNotNone(lost, err)
                with open(os.path.join(outdir, "report.xml")) as f:
                    text = f.read()
                records = re.findall(r"<fileobject>(.*?)</fileobject>", text, re.S)
                failed = [r for r in records if "<open_error" in r]
                self.assertEqual(len(failed), int(lost.group(1)))
                for record in failed:
                    self.assertNotIn("<filesize>", record)
                    self.assertNotIn("<hashdigest", record)  # no file, so no digest of one
                    self.assertIn("<open_error errno='%d' reason='%s' />" % (errno, reason), record)
                self.assertEqual(os.listdir(outdir), ["report.xml"])

    def test_a_file_system_without_inodes(self):
        mountpoint = self.path("few-inodes")
        os.mkdir(mountpoint)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "nr_inodes=8",
                                                "tmpfs", mountpoint],
                                               capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here (needs root)")
        try:
            status, _, err = e.run(["-o", mountpoint, "-r", e.data("http4.pcap")])
            self.assertEqual(status, 1, err)
            self.assertIn(": No space left on device\n", err)
            lost = int(re.search(r"warning: (\d+) flow files could not be opened\n", err).group(1))
            with open(os.path.join(mountpoint, "report.xml")) as f:
                text = f.read()
            self.assertGreater(lost, 0)
            records = re.findall(r"<fileobject>(.*?)</fileobject>", text, re.S)
            failed = [r for r in records if "<open_error errno='28'" in r]
            self.assertEqual(len(failed), lost)
            for record in failed:
                self.assertNotIn("<filesize>", record)
        finally:
            subprocess.run(["umount", mountpoint])


class FailedWrites(e.TempDirTestCase):
    def test_records_give_the_real_size_and_the_failure(self):
        capture = self.path("flows.pcap")
        generate(capture, 40, 10, 300000)
        full, limited = self.path("full"), self.path("limited")
        status, _, err = e.run(["-o", full, "-r", capture])
        self.assertEqual(status, 0, err)
        limit = 100000

        def preexec():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                outdir = limited + threads
                proc = subprocess.run([e.BINARY, "-j", threads, "-o", outdir, "-r", capture],
                                      capture_output=True, preexec_fn=preexec, timeout=300)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                with open(os.path.join(full, "report.xml")) as f:
                    whole = f.read()
                with open(os.path.join(outdir, "report.xml")) as f:
                    text = f.read()
                cut = 0
                for record in re.findall(r"<fileobject>(.*?)</fileobject>", text, re.S):
                    path = re.search(r"<filename>(.*)</filename>", record).group(1)
                    size = int(re.search(r"<filesize>(\d+)</filesize>", record).group(1))
                    self.assertEqual(size, os.path.getsize(path), path)
                    original = record_of(whole, path.replace(outdir, full))
                    order = r"out_of_order_count='\d+'"
                    self.assertEqual(re.search(order, record).group(0),
                                     re.search(order, original).group(0))
                    if "<write_error" in record:
                        cut += 1
                        self.assertEqual(size, limit)
                        self.assertRegex(record, r"<write_error errno='27' reason='File too large' "
                                                 r"failed_writes='\d+' />")
                        self.assertNotIn("hashdigest", record)
                self.assertGreater(cut, 0)


class DescriptorBudget(e.TempDirTestCase):
    """Descriptors inherited from the caller leave less room than the limit
    says. Alone, the reading thread learns it from one failed open and
    shrinks the ring once; writer threads, which cannot close each other's
    files, leave them out of the budget before the first open."""

    def test_inherited_descriptors_cost_at_most_one_failed_open(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        capture, manifest = self.path("many.pcap"), self.path("many.manifest")
        generate(capture, 300, 300, 2000, manifest)
        cases = [
            (["-j", "1"], "too many open files -- contracting FD ring to", 1),
            (["-j", "4"], "descriptors held at the start -- FD ring of", 0),
        ]
        for args, message, failed_opens in cases:
            with self.subTest(args=args):
                outdir, trace = self.path("out" + args[1]), self.path("trace" + args[1])
                proc = self.run_with_inherited_descriptors(args + ["-d", "5", "-o", outdir, "-r", capture],
                                                           trace)
                err = proc.stderr.decode()
                if proc.returncode != 0 and "ptrace" in err:
                    self.skipTest("strace cannot trace here: " + err.strip())
                self.assertEqual(proc.returncode, 0, err[-2000:])
                self.assertEqual(len(re.findall(message, err)), 1)
                with open(trace) as f:
                    failed = [line for line in f if "EMFILE" in line]
                self.assertEqual(len(failed), failed_opens, failed[:5])
                for src, sport, dst, dport, length, md5 in e.read_manifest(manifest):
                    path = os.path.join(outdir, e.default_flow_name(src, sport, dst, dport))
                    self.assertEqual((os.path.getsize(path), e.md5_file(path)), (length, md5))

    @staticmethod
    def run_with_inherited_descriptors(args, trace):
        extra = [os.open(os.devnull, os.O_RDONLY) for _ in range(3)]

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))
        try:
            return subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", trace, e.BINARY] + args,
                                  capture_output=True, pass_fds=extra, preexec_fn=limit, timeout=300)
        finally:
            for fd in extra:
                os.close(fd)


if __name__ == "__main__":
    e.main()
