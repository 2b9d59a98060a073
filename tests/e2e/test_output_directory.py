"""The output directory is the run's alone: opened once, so that it cannot
be swapped under a run, and locked, so that a second run cannot write into
it at the same time."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import e2e_util as e

LOCK = ".brisand.lock"


def wait_for(condition, seconds=30):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.002)


def listing(outdir):
    """Every entry below outdir, by its path from outdir."""
    return sorted(os.path.relpath(os.path.join(top, name), outdir)
                  for top, dirs, names in os.walk(outdir) for name in dirs + names)


class SwappedDirectory(e.TempDirTestCase):
    def test_a_directory_swapped_for_a_link_during_the_run_receives_nothing(self):
        flows, http = self.path("flows.pcap"), self.path("http.pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", flows,
                        "--flows", "3000", "--concurrent", "300", "--bytes", "1000",
                        "--request", "100"], check=True)
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "make_http_heavy.py"), "--out", http,
                        "--connections", "100", "--exchanges", "10", "--body", "200"], check=True)
        # Flow files from one writer and from many, then objects and the
        # fan-out's subdirectories too.
        runs = [(flows, ["-j", "1"]), (flows, ["-j", "8"]), (http, ["-a", "--fanout", "16"])]
        for number, (pcap, args) in enumerate(runs):
            with self.subTest(args=args):
                reference = self.path("reference%d" % number)
                status, _, err = e.run(args + ["-o", reference, "-r", pcap])
                self.assertEqual(status, 0, err)
                self.swap_during_run(pcap, args, "%d" % number, listing(reference))

    def swap_during_run(self, pcap, args, tag, expected):
        out, moved, theirs = self.path("out" + tag), self.path("moved" + tag), self.path("theirs" + tag)
        os.mkdir(theirs)
        # A file of theirs under a flow's name must not be truncated either.
        victim = os.path.join(theirs, e.default_flow_name("10.0.0.1", 1025, "10.0.0.2", 80))
        with open(victim, "wb") as f:
            f.write(b"theirs")
        # Standard error to a file: a pipe nobody reads during the loop
        # could fill and stop the run.
        errors = open(self.path("stderr" + tag), "w+")
        proc = subprocess.Popen([e.BINARY] + args + ["-o", out, "-r", pcap], stderr=errors)
        # The co-user acts once the run has opened its directory.
        wait_for(lambda: os.path.exists(os.path.join(out, "report.xml")) or proc.poll() is not None)
        swaps = 0
        while proc.poll() is None:
            os.rename(out, moved)
            os.symlink(theirs, out)
            time.sleep(0.001)
            os.unlink(out)
            os.rename(moved, out)
            swaps += 1
        errors.seek(0)
        err = errors.read()
        errors.close()
        self.assertEqual(proc.wait(), 0, err[:2000])
        self.assertGreater(swaps, 0)
        self.assertEqual(os.listdir(theirs), [os.path.basename(victim)])
        with open(victim, "rb") as f:
            e.assert_same_bytes(self, f.read(), b"theirs")
        self.assertEqual(listing(out), expected)
        ok, why = e.xml_is_well_formed(os.path.join(out, "report.xml"))
        self.assertTrue(ok, why)

    def test_a_link_as_the_output_directory_is_refused(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        os.mkdir(self.path("theirs"))
        os.symlink(self.path("theirs"), self.path("link"))
        for args, message in [
            (["-o", "link"], "link: a symbolic link; not used as the output directory\n"),
            (["-o", "out", "-X", "link/r.xml"],
             "link/r.xml: its directory is a symbolic link; not used as the report\n"),
            (["-o", "out", "--json", "link/r.json"],
             "link/r.json: its directory is a symbolic link; not used as the JSON report\n"),
            (["-o", "out", "--html", "link/r.html"],
             "link/r.html: its directory is a symbolic link; not used as the HTML index\n"),
        ]:
            with self.subTest(args=args):
                status, _, err = e.run(args + ["-r", pcap], cwd=self.tmp)
                self.assertEqual((status, e.messages(err)), (1, message))
                self.assertEqual(os.listdir(self.path("theirs")), [])
        self.assertFalse(os.path.exists(self.path("out")))


class TwoRuns(e.TempDirTestCase):
    """A run reading a pipe that stays open holds its directory for as long
    as the test wants."""

    def start_held_run(self, args, cwd):
        proc = subprocess.Popen([e.BINARY] + args + ["-r", "-"], cwd=cwd,
                                stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(e.pcap_bytes(1, []))
        proc.stdin.flush()
        return proc

    def end_held_run(self, proc):
        proc.stdin.close()
        err = proc.stderr.read().decode()
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=30), 0, err)

    def test_a_second_run_into_a_directory_in_use_is_refused_before_writing(self):
        pcap = self.write("http4.pcap", open(e.data("http4.pcap"), "rb").read())
        cases = [
            # same output directory
            (["-o", "out"], ["-o", "out"],
             "out: in use by another brisand run (it holds out/%s); nothing written\n" % LOCK),
            # another output directory, the same report
            (["-o", "out", "-X", "r.xml"], ["-o", "other", "-X", "r.xml"],
             "r.xml: in use by another brisand run; not used as the report\n"),
        ]
        for number, (first, second, message) in enumerate(cases):
            with self.subTest(second=second):
                cwd = self.path(str(number))
                os.mkdir(cwd)
                held = self.start_held_run(first, cwd)
                report = os.path.join(cwd, first[-1] if "-X" in first else "out/report.xml")
                # The opening elements are written section by section.
                wait_for(lambda: os.path.exists(report) and
                         b"</configuration>" in open(report, "rb").read())
                before = open(report, "rb").read()
                status, _, err = e.run(second + ["-a", "-r", pcap], cwd=cwd)
                self.assertEqual((status, e.messages(err)), (1, message))
                with open(report, "rb") as f:
                    e.assert_same_bytes(self, f.read(), before, report)
                self.assertEqual(sorted(os.listdir(os.path.join(cwd, "out"))),
                                 sorted([LOCK] + (["report.xml"] if "-X" not in first else [])))
                self.end_held_run(held)
                ok, why = e.xml_is_well_formed(report)
                self.assertTrue(ok, why)
                # The lock goes with the run that held it.
                self.assertNotIn(LOCK, os.listdir(os.path.join(cwd, "out")))
                status, _, err = e.run(second + ["-r", pcap], cwd=cwd)
                self.assertEqual(status, 0, err)

    def test_shards_of_one_run_share_a_directory_that_keeps_others_out(self):
        pcap = self.write("http4.pcap", open(e.data("http4.pcap"), "rb").read())
        held = self.start_held_run(["--shard", "0/2", "-o", "out"], self.tmp)
        wait_for(lambda: os.path.exists(self.path("out", "report.0-of-2.xml")))
        shard1_lock = ".brisand.shard-1-of-2.lock"
        cases = [
            # a fellow shard goes on
            (["--shard", "1/2"], 0, ""),
            # a second copy of the held shard, and a run that is no shard
            (["--shard", "0/2"], 1,
             "out: in use by another brisand run (it holds out/.brisand.shard-0-of-2.lock); "
             "nothing written\n"),
            ([], 1, "out: in use by another brisand run (it holds out/%s); nothing written\n" % LOCK),
        ]
        for extra, expected_status, message in cases:
            with self.subTest(extra=extra):
                status, _, err = e.run(extra + ["-a", "-o", "out", "-r", pcap], cwd=self.tmp)
                self.assertEqual((status, e.messages(err)), (expected_status, message))
        self.assertNotIn("report.xml", os.listdir(self.path("out")))
        self.assertNotIn(shard1_lock, os.listdir(self.path("out")))
        self.end_held_run(held)
        left = os.listdir(self.path("out"))
        self.assertFalse([name for name in left if name.endswith(".lock")], left)
        status, _, err = e.run(["-o", "out", "-r", pcap], cwd=self.tmp)
        self.assertEqual(status, 0, err)

    def test_the_lock_file_of_a_killed_run_blocks_nobody(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        held = self.start_held_run(["-o", "out"], self.tmp)
        # The report begun, not only made: an empty one is no earlier run's.
        report = self.path("out", "report.xml")
        wait_for(lambda: os.path.exists(report) and os.path.getsize(report) > 0)
        held.send_signal(signal.SIGKILL)
        held.wait()
        held.stdin.close()
        held.stderr.close()
        self.assertIn(LOCK, os.listdir(self.path("out")))
        status, _, err = e.run(["-o", "out", "-r", pcap], cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertIn("warning: out already holds an earlier run's report: this run writes there as always", err)
        self.assertEqual(os.listdir(self.path("out")), ["report.xml"])


def fanout_subdirectory(name, directories):
    """FNV-1a of the flow file's name, as the program's stable hash."""
    value = 14695981039346656037
    for byte in name.encode():
        value = ((value ^ byte) * 1099511628211) % (1 << 64)
    return "%0*x" % (len("%x" % (directories - 1)), value % directories)


def tree(outdir):
    """Every file below outdir but the report, by its path from outdir."""
    found = {}
    for top, _, names in os.walk(outdir):
        for name in names:
            path = os.path.join(top, name)
            if name != "report.xml":
                with open(path, "rb") as f:
                    found[os.path.relpath(path, outdir)] = f.read()
    return found


def records(outdir):
    with open(os.path.join(outdir, "report.xml")) as f:
        report = f.read()
    return report[report.find("<fileobject>"):report.rfind("</fileobject>")]


class UsedDirectory(e.TempDirTestCase):
    """A run into a directory an earlier run wrote warns once with the count,
    records it in every report, and writes as it always did."""

    def run_into(self, outdir, *options):
        json_path, html_path = outdir + ".json", outdir + ".html"
        status, _, err = e.run(["-a", "-o", outdir, "--json", json_path, "--html", html_path,
                                "-r", e.data("http4-small.pcap")] + list(options))
        self.assertEqual(status, 0, err)
        report = ET.parse(os.path.join(outdir, "report.xml")).getroot()
        with open(json_path) as f:
            run_line = json.loads(f.read().splitlines()[-1])["brisand"]
        with open(html_path) as f:
            page = f.read()
        return err, report, run_line, page

    def test_a_second_run_is_told_what_the_first_left(self):
        for fanout in ([], ["--fanout", "4"]):
            with self.subTest(fanout=fanout):
                outdir = self.path("out%d" % len(fanout))
                err, report, run_line, page = self.run_into(outdir, *fanout)
                self.assertNotIn("earlier run", err)
                self.assertIsNone(report.find("earlier_run"))
                self.assertNotIn("earlier_run", run_line)
                first_files = sorted(os.listdir(outdir))
                earlier = sum(len(files) for _, _, files in os.walk(outdir)) - 1  # less the report
                with open(os.path.join(outdir, "notes.txt"), "w") as f:
                    f.write("not a run's file\n")
                err, report, run_line, page = self.run_into(outdir, *fanout)
                message = ("%s already holds %d files of an earlier run (flow files and objects) and its "
                           "report: this run writes there as always, and its report names only its own files"
                           % (outdir, earlier))
                self.assertEqual(err.count("warning: " + message), 1, err)
                self.assertEqual(report.find("earlier_run").attrib, {"files": str(earlier), "report": "yes"})
                self.assertEqual(run_line["earlier_run"], {"files": earlier, "report": True})
                self.assertTrue(message.replace("'", "&#39;") in page)
                # Written as always: the same files, now with the note beside them.
                self.assertEqual(sorted(os.listdir(outdir)), sorted(first_files + ["notes.txt"]))

    def test_a_directory_of_other_files_is_no_earlier_run(self):
        outdir = self.path("other")
        os.mkdir(outdir)
        with open(os.path.join(outdir, "capture.pcap"), "wb") as f:
            f.write(b"x")
        err, report, run_line, _ = self.run_into(outdir)
        self.assertNotIn("earlier run", err)
        self.assertIsNone(report.find("earlier_run"))


class Fanout(e.TempDirTestCase):
    def test_a_fanout_run_is_a_plain_run_spread_over_its_subdirectories(self):
        tls = os.path.join("tls", "tls13")
        # The decrypted streams, and the objects carved from them, are
        # derived files too: they go with their flow file.
        inputs = [("http-codings.pcap", []), ("http-pipelined.pcap", []), ("http4.pcap", []),
                  (tls + ".pcap", ["--tls-keylog", e.data(tls + ".keys")]),
                  (os.path.join("h2", "h2c2.pcap"), []),
                  (os.path.join("h2", "h2tls-python.pcap"),
                   ["--tls-keylog", e.data(os.path.join("h2", "h2tls-python.keys"))])]
        for capture, keys in inputs:
            for directories in [1, 16, 64]:
                with self.subTest(capture=capture, fanout=directories):
                    plain, spread = self.path("plain"), self.path("spread")
                    for outdir in (plain, spread):
                        if os.path.exists(outdir):
                            subprocess.run(["rm", "-rf", outdir], check=True)
                    args = ["-a", "-r", e.data(capture)] + keys
                    status, _, err = e.run(args + ["-o", plain])
                    self.assertEqual(status, 0, err)
                    status, _, err = e.run(args + ["--fanout", str(directories), "-o", spread])
                    self.assertEqual(status, 0, err)
                    plain_files, spread_files = tree(plain), tree(spread)
                    self.assertEqual(sorted(d for d in os.listdir(spread) if d != "report.xml"),
                                     ["%0*x" % (len("%x" % (directories - 1)), i)
                                      for i in range(directories)])
                    # Each flow file and its objects in the subdirectory of
                    # the flow file's name, and nothing else differs.
                    moved = {}
                    for name, content in plain_files.items():
                        flow = re.sub(r"-(HTTP|TLS|H2).*$", "", name)
                        moved[os.path.join(fanout_subdirectory(flow, directories), name)] = content
                    self.assertEqual(spread_files, moved)
                    if keys:
                        self.assertTrue([n for n in plain_files if n.endswith("-TLS")], plain_files)
                    self.assertEqual(re.sub(spread + r"/[0-9a-f]+/", "OUT/", records(spread)),
                                     records(plain).replace(plain + "/", "OUT/"))

    def test_a_fanout_out_of_range_is_refused(self):
        for value in ["0", "-1", "4097", "x"]:
            with self.subTest(value=value):
                status, _, err = e.run(["--fanout", value, "-o", self.path("out"), "-r",
                                        e.data("http4.pcap")])
                self.assertEqual(status, 1)
                self.assertIn("--fanout needs a number of subdirectories from 1 to 4096, not '%s'"
                              % value, err)
                self.assertFalse(os.path.exists(self.path("out")))


class ReportsAmongTheRunsFiles(e.TempDirTestCase):
    """A report may not take a name the run writes or removes in its output
    directory: it would share a flow file, replace it, or be removed as a
    stale object of one."""

    FLOW = e.default_flow_name("127.0.0.1", 8080, "127.0.0.1", 47318)

    def assert_refused(self, args, shown, why, what, outdir="out"):
        before = listing(self.path(outdir)) if os.path.isdir(self.path(outdir)) else None
        status, _, err = e.run(["-o", outdir, "-r", e.data("http4.pcap")] + args, cwd=self.tmp)
        self.assertEqual((status, re.sub(e.PREFIX_RE, "", err)), (1, "%s: %s; not used as %s\n" % (shown, why, what)))
        after = listing(self.path(outdir)) if os.path.isdir(self.path(outdir)) else None
        self.assertEqual(after, before)

    def test_a_flow_name_an_object_or_the_lock_is_refused_however_it_is_reached(self):
        status, _, err = e.run(["-a", "-o", "out", "-r", e.data("http4.pcap")], cwd=self.tmp)
        self.assertEqual((status, err), (0, ""))
        self.assertIn(self.FLOW, os.listdir(self.path("out")))
        os.symlink(".", self.path("here"))
        flow_name = "a name the run may give a flow file or a file made from one"
        lock = "a lock file of the output directory"
        flow = "out/" + self.FLOW
        for option, what in [("-X", "the report"), ("--json", "the JSON report"), ("--html", "the HTML index")]:
            for path, why in [(flow, flow_name), (flow + "-TLS", flow_name), (flow + "-HTTP-1", flow_name),
                              (flow + "-H2-1-BODY", flow_name),
                              ("./out/../out/" + self.FLOW, flow_name),
                              (self.path("out", self.FLOW), flow_name),
                              ("here/out/" + self.FLOW + "-HTTP-1-BODY", flow_name),
                              ("out/.brisand.lock", lock), ("out/.brisand.shard-1-of-2.lock", lock)]:
                with self.subTest(option=option, path=path):
                    self.assert_refused([option, path], path, why, what)

    def test_names_are_those_of_the_runs_template_and_fanout(self):
        flow_name = "a name the run may give a flow file or a file made from one"
        os.makedirs(self.path("sub", "sub"))
        for args, path in [
            (["-T", "%t-%#", "-X"], "new/1700000000-7"),  # the output directory not made yet
            (["--fanout", "16", "--json"], "new/a/" + self.FLOW),
            (["--fanout", "256", "--json"], "new/0a/" + self.FLOW),
            (["-T", "sub/%A", "--html"], "sub/sub/127.000.000.001-HTTP-1"),
        ]:
            with self.subTest(args=args):
                outdir = path.split("/")[0]
                self.assert_refused(args + [path], path, flow_name, {"-X": "the report", "--json": "the JSON report",
                                                                     "--html": "the HTML index"}[args[-1]], outdir)
        # Names no flow of the run can have stay usable, in the directory too.
        for args in [["-X", "out/r.xml", "--json", "out/flows.json", "--html", "out/index.html"],
                     ["-T", "%t", "-X", "out/" + self.FLOW],
                     ["--fanout", "16", "--json", "out/" + self.FLOW]]:
            with self.subTest(args=args):
                status, _, err = e.run(["-o", "out", "-r", e.data("http4.pcap")] + args, cwd=self.tmp)
                self.assertEqual((status, e.without_earlier_run_warning(err)), (0, ""))


if __name__ == "__main__":
    e.main()
