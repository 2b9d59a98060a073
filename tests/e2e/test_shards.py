"""--shard K/N run under GNU parallel, then --merge: for N of 1, 2, 3 and 7
the shards' files together are byte for byte those of one run, and the
merged report is that run's report but for the execution environment,
rusage and the shard summary. The merge refuses shards that do not make
one run."""
import glob
import os
import re
import struct
import subprocess
import sys

import e2e_util as e

SHARD_COUNTS = (1, 2, 3, 7)


def eth_ipv4_tcp(src, dst, sport, dport, seq, flags, payload=b"", offset_words=5):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, offset_words << 4, flags, 65535, 0, 0)
    tcp += payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     bytes(src), bytes(dst)) + tcp
    return b"\x00" * 12 + b"\x08\x00" + ip


def idle_capture():
    """Forty connections, five to a second, each a request and a reply, none
    closed: each second's five go idle at one later segment, in several
    shards at once. Every third speaks again six seconds later, after -I 3
    has ended it (its later segment starts connection c1). A segment with a
    data offset of 0 and one cut inside its header are dropped in every
    shard."""
    records = []
    server = [10, 0, 1, 1]
    for i in range(40):
        client = [10, 0, 0, 1 + i]
        port = 40000 + i
        t, usec = i // 5, (i % 5) * 1000
        records.append((t, usec, eth_ipv4_tcp(client, server, port, 80, 1000, 0x18, b"req %d\n" % i)))
        records.append((t, usec + 500, eth_ipv4_tcp(server, client, 80, port, 9000, 0x18, b"rsp %d\n" % i)))
        if i % 3 == 0:
            records.append((t + 6, usec, eth_ipv4_tcp(client, server, port, 80, 1007, 0x18, b"again\n")))
    records.append((20, 0, eth_ipv4_tcp([10, 0, 0, 1], server, 1, 2, 5, 0x18, b"x", offset_words=0)))
    records.append((21, 0, eth_ipv4_tcp([10, 0, 0, 1], server, 1, 2, 5, 0x18)[:14 + 20 + 10]))
    records.sort(key=lambda r: (r[0], r[1]))
    return e.pcap_bytes(1, records)


def split_capture(path, first, second):
    """The records of a classic pcap in two files, cut half way."""
    with open(path, "rb") as f:
        blob = f.read()
    offsets, offset = [], 24
    while offset + 16 <= len(blob):
        caplen = struct.unpack("<I", blob[offset + 8:offset + 12])[0]
        offsets.append(offset)
        offset += 16 + caplen
    cut = offsets[len(offsets) // 2]
    with open(first, "wb") as f:
        f.write(blob[:cut])
    with open(second, "wb") as f:
        f.write(blob[:24] + blob[cut:])


class ShardsMakeOneRun(e.TempDirTestCase):
    """Every shard reads every input; the merge interleaves the records."""

    def setUp(self):
        super().setUp()
        self.generated = self.path("generated.pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", self.generated,
                        "--flows", "60", "--concurrent", "12", "--bytes", "4000", "--seed", "5"],
                       check=True)

    def single_run(self, workdir, options, inputs):
        os.makedirs(workdir)
        status, out, err = e.run(options + ["-j", "1", "-o", "out"] + inputs, cwd=workdir)
        self.assertEqual(0, status, err)
        return out

    def shard_runs(self, workdir, n, options, inputs):
        """The shards under GNU parallel, each job's output kept together."""
        os.makedirs(workdir)
        command = ["parallel", "--halt", "now,fail=1", "--group", e.BINARY, "--shard", "{}/%d" % n]
        command += options + ["-o", "out"] + inputs + [":::"] + [str(k) for k in range(n)]
        proc = subprocess.run(command, cwd=workdir, capture_output=True, timeout=300)
        self.assertEqual(0, proc.returncode, proc.stderr.decode(errors="replace"))
        reports = sorted(glob.glob(os.path.join(workdir, "out", "report.*-of-%d.xml" % n)))
        self.assertEqual(n, len(reports))
        status, _, err = e.run(["--merge", os.path.join(workdir, "merged.xml")] + reports)
        self.assertEqual(0, status, err)
        return proc.stdout

    def check_case(self, name, options, inputs, console=False):
        single = self.path(name, "single")
        single_out = self.single_run(single, options, inputs)
        for n in SHARD_COUNTS:
            with self.subTest(case=name, shards=n):
                sharded = self.path(name, "n%d" % n)
                shards_out = self.shard_runs(sharded, n, options, inputs)
                diff = subprocess.run(["diff", "-r", "-x", "report*.xml", os.path.join(single, "out"),
                                       os.path.join(sharded, "out")], capture_output=True, text=True)
                self.assertEqual(0, diff.returncode, diff.stdout[:2000])
                self.assertEqual(e.normalised_report(os.path.join(single, "out", "report.xml")),
                                 e.normalised_report(os.path.join(sharded, "merged.xml")))
                self.assertTrue(e.xml_is_well_formed(os.path.join(sharded, "merged.xml")))
                if console:
                    self.assertEqual(sorted(single_out.splitlines()), sorted(shards_out.splitlines()))

    def test_generated_flows_with_digests(self):
        self.check_case("generated", ["-FM"], ["-r", self.generated])

    def test_tunnels_fragments_ipv6_and_vlan(self):
        encapsulated = sorted(glob.glob(e.data("encap/*.pcap")))
        inputs = []
        for capture in encapsulated + [e.data("http6.pcap"), e.data("veth-vlan8197.pcap")]:
            inputs += ["-r", capture]
        self.check_case("encapsulated", [], inputs)

    def test_http_carving_and_repeated_tuples(self):
        inputs = ["-r", e.data("http4.pcap"), "-r", e.data("http-pipelined.pcap"),
                  "-r", e.data("http-codings.pcap")]
        self.check_case("http", ["-a"], inputs)

    def test_tls_decryption_and_http2_carving(self):
        inputs, options = [], ["-a"]
        for capture, keys in (("tls/tls13.pcap", "tls/tls13.keys"), ("tls/tls12.pcap", "tls/tls12.keys"),
                              ("tls/h2tls.pcap", "tls/h2tls.keys"), ("h2/h2c2.pcap", None)):
            inputs += ["-r", e.data(capture)]
            if keys:
                options += ["--tls-keylog", e.data(keys)]
        self.check_case("tls-h2", options, inputs)

    def test_continuations_read_with_R(self):
        first, second = self.path("head.pcap"), self.path("tail.pcap")
        split_capture(self.generated, first, second)
        self.check_case("continued", ["-a"], ["-r", first, "-R", second])

    def test_idle_ends_interleave_across_shards(self):
        capture = self.write("idle.pcap", idle_capture())
        self.check_case("idle", ["-I", "3"], ["-r", capture])

    def test_small_descriptor_budget_and_other_formats(self):
        inputs = ["-r", e.data("http4.pcapng"), "-r", e.data("veth-vlan8197-two-sections.pcapng.zst")]
        self.check_case("formats", ["-f", "10", "-FM"], inputs)

    def test_console_lines_of_a_shard_only(self):
        self.check_case("console", ["-c"], ["-r", e.data("http4-small.pcap")], console=True)


DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")


def yaml_block(path, marker):
    """The shell text of the args block that starts with the marker line."""
    with open(path) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == marker)
    indent = len(lines[start]) - len(lines[start].lstrip())
    block = []
    for line in lines[start:]:
        if line.strip() and len(line) - len(line.lstrip()) < indent:
            break
        block.append(line[indent:])
    return "\n".join(block) + "\n"


class DeployRecipes(e.TempDirTestCase):
    """The Slurm scripts and the Kubernetes Job's commands as a scheduler
    runs them: each task with its index in the environment, then the merge."""

    captures = ("http4-small.pcap", "http6.pcap")

    def single_report(self, workdir, outdir):
        args = ["-a", "-o", outdir]
        for name in self.captures:
            args += ["-r", os.path.join(workdir, "captures", name)]
        status, _, err = e.run(args, cwd=workdir)
        self.assertEqual(0, status, err)

    def prepare(self, name, absolute_output=False):
        """The captures under WORKDIR/captures, and one run's files in
        WORKDIR/single, written as WORKDIR/out (relative or absolute, as
        the recipe names it) so the records name the files alike."""
        workdir = self.path(name)
        os.makedirs(os.path.join(workdir, "captures"))
        for capture in self.captures:
            os.symlink(e.data(capture), os.path.join(workdir, "captures", capture))
        self.single_report(workdir, os.path.join(workdir, "out") if absolute_output else "out")
        os.rename(os.path.join(workdir, "out"), os.path.join(workdir, "single"))
        return workdir

    def compare(self, workdir):
        diff = subprocess.run(["diff", "-r", "-x", "report*.xml", os.path.join(workdir, "single"),
                               os.path.join(workdir, "out")], capture_output=True, text=True)
        self.assertEqual(0, diff.returncode, diff.stdout[:2000])
        self.assertEqual(e.normalised_report(os.path.join(workdir, "single", "report.xml")),
                         e.normalised_report(os.path.join(workdir, "out", "report.xml")))

    def run_script(self, script, workdir, environment):
        env = dict(os.environ, BRISAND=e.BINARY, **environment)
        env["PATH"] = os.path.dirname(e.BINARY) + os.pathsep + env["PATH"]
        proc = subprocess.run(["sh", "-c", script] if "\n" in script else ["sh", script], cwd=workdir,
                              env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, proc.returncode, proc.stderr)

    def test_slurm_array_then_the_dependent_merge(self):
        workdir = self.prepare("slurm")
        common = {"CAPTURES": "captures/*", "OUT": "out", "BRISAND_OPTIONS": "-a"}
        for task in (1, 2, 3):  # an array of --array=1-3: K counts from its first id
            self.run_script(os.path.join(DEPLOY, "slurm-shards.sbatch"), workdir,
                            dict(common, SLURM_ARRAY_TASK_ID=str(task), SLURM_ARRAY_TASK_MIN="1",
                                 SLURM_ARRAY_TASK_COUNT="3"))
        self.run_script(os.path.join(DEPLOY, "slurm-merge.sbatch"), workdir, dict(common, SHARDS="3"))
        self.compare(workdir)

    def test_kubernetes_indexed_job_then_the_merge(self):
        yaml = os.path.join(DEPLOY, "kubernetes-indexed-job.yaml")
        with open(yaml) as f:
            text = f.read()
        self.assertIn("completionMode: Indexed", text)
        shards = re.search(r"completions: (\d+)", text).group(1)
        self.assertIn("parallelism: %s" % shards, text)
        self.assertEqual(2, text.count('{name: SHARDS, value: "%s"}' % shards))
        workdir = self.prepare("kubernetes", absolute_output=True)
        common = {"DATA": workdir, "SHARDS": "3", "BRISAND_OPTIONS": "-a"}
        shard_command, merge_command = yaml_block(yaml, "# shard command"), yaml_block(yaml, "# merge command")
        for index in range(3):
            self.run_script(shard_command, workdir, dict(common, JOB_COMPLETION_INDEX=str(index)))
        self.run_script(merge_command, workdir, common)
        self.compare(workdir)


class ShardWarnings(e.TempDirTestCase):
    """What a shard cannot promise is said."""

    def test_names_that_may_meet_and_idle_ends_behind_a_clock_that_steps_back(self):
        capture = self.write("idle.pcap", idle_capture())
        status, _, err = e.run(["--shard", "0/2", "-T", "%A-%B", "-o", self.path("names"), "-r", capture])
        self.assertEqual(0, status, err)
        self.assertIn("warning: the file name template %A-%B does not name both addresses and ports", err)
        status, _, err = e.run(["--shard", "0/2", "-o", self.path("plain"), "-r", capture])
        self.assertEqual("", err)
        status, _, err = e.run(["--shard", "1/2", "-I", "3", "-o", self.path("back"), "-r", capture,
                                "-r", capture])
        self.assertEqual(0, status, err)
        self.assertIn("warning: capture times step back; with -I this shard may end an idle flow", err)

    def test_a_merge_into_a_missing_directory_names_the_report(self):
        report = self.path("out", "report.0-of-1.xml")
        status, _, err = e.run(["--shard", "0/1", "-o", self.path("out"), "-r", e.data("http4-small.pcap")])
        self.assertEqual(0, status, err)
        status, _, err = e.run(["--merge", self.path("none", "merged.xml"), report])
        self.assertEqual(1, status)
        self.assertEqual(self.path("none", "merged.xml") + ": No such file or directory\n", e.messages(err))


class MergeRefusals(e.TempDirTestCase):
    """Reports that do not make one run are refused, naming the file, and
    no merged report is left."""

    def setUp(self):
        super().setUp()
        self.capture = e.data("http4-small.pcap")
        for k in range(3):
            self.shard(k, 3, "out")

    def shard(self, k, n, outdir, options=(), capture=None):
        status, _, err = e.run(["--shard", "%d/%d" % (k, n), "-o", self.path(outdir)] + list(options) +
                               ["-r", capture or self.capture])
        self.assertEqual(0, status, err)
        return self.path(outdir, "report.%d-of-%d.xml" % (k, n))

    def report(self, k, outdir="out", n=3):
        return self.path(outdir, "report.%d-of-%d.xml" % (k, n))

    def refused(self, inputs, message):
        merged = self.path("merged.xml")
        status, _, err = e.run(["--merge", merged] + inputs)
        self.assertEqual(1, status, err)
        self.assertRegex(err, message)
        self.assertFalse(os.path.exists(merged))
        self.assertEqual([], glob.glob(merged + ".merging-*"))

    def test_refusals(self):
        other_options = self.shard(1, 3, "other", ["-FM"])
        other_capture = self.shard(1, 3, "other-capture", [], e.data("http6.pcap"))
        other_count = self.shard(1, 2, "two")
        with open(self.report(2)) as f:
            whole = f.read()
        # Cut at a line's end, as a killed run leaves it: a cut inside a tag
        # is malformed XML, another refusal.
        cut = self.write("cut.xml", whole[:whole.rfind("\n", 0, len(whole) // 2) + 1].encode())
        status, _, err = e.run(["-o", self.path("plain"), "-r", self.capture])
        self.assertEqual(0, status, err)
        cases = [
            ([self.report(0), self.report(1)], r"shard 2 of 3 is missing"),
            ([self.report(0), self.report(1), self.report(1), self.report(2)],
             re.escape(self.report(1)) + r": shard 1 of 3 again \(also " + re.escape(self.report(1))),
            ([self.report(0), other_options, self.report(2)],
             re.escape(other_options) + r": a shard of another run: its options differ"),
            ([self.report(0), other_capture, self.report(2)],
             re.escape(other_capture) + r": a shard of another run: its options differ"),
            ([self.report(0), other_count, self.report(2)],
             re.escape(other_count) + r": a shard of another run: its number of shards \(n\) differ"),
            ([self.report(0), self.report(1), cut], re.escape(cut) + r": line \d+: the report ends before"),
            ([self.path("plain", "report.xml")],
             re.escape(self.path("plain", "report.xml")) + r": line \d+: a record without <end_order>: not the report of a --shard run"),
            ([self.report(0), self.path("missing.xml")], re.escape(self.path("missing.xml")) + ": No such file"),
            ([], r"no shard reports given"),
        ]
        for inputs, message in cases:
            with self.subTest(inputs=inputs):
                self.refused(inputs, message)

    def test_a_report_with_a_doctype_is_refused_and_nothing_it_names_is_read(self):
        """brisand writes no DTD: a DOCTYPE that declares an entity would
        have its references copied into a merged report that defines none,
        and an external entity or subset would have the merge read a local
        file. Each names a FIFO: were it opened, the merge would block there."""
        fifo = self.path("secret")
        os.mkfifo(fifo)
        with open(self.report(0), "rb") as f:
            report = f.read()
        root = report.index(b"<evxml")
        name = report.index(b"<filename>") + len(b"<filename>")
        doctypes = {
            "internal": b'<!DOCTYPE evxml [<!ENTITY e "x">]>',
            "external-entity": b'<!DOCTYPE evxml [<!ENTITY e SYSTEM "%s">]>' % fifo.encode(),
            "external-subset": b'<!DOCTYPE evxml SYSTEM "%s">' % fifo.encode(),
            "parameter-entity": b'<!DOCTYPE evxml [<!ENTITY %% p SYSTEM "%s"> %%p;]>' % fifo.encode(),
        }
        for label, doctype in doctypes.items():
            with self.subTest(doctype=label):
                shard = self.write(label + ".xml", report[:root] + doctype + b"\n" + report[root:name] +
                                   b"&e;" + report[name:])
                merged = self.path("merged.xml")
                status, _, err = e.run(["--merge", merged, shard, self.report(1), self.report(2)], timeout=30)
                self.assertEqual(1, status, err)
                self.assertRegex(err, re.escape(shard) + r": line 2: a DOCTYPE declaration: brisand writes none")
                self.assertFalse(os.path.exists(merged))
                self.assertEqual([], glob.glob(merged + ".merging-*"))

    def test_a_merged_report_is_no_shard_and_no_input_is_overwritten(self):
        merged = self.path("merged.xml")
        shards = [self.report(k) for k in range(3)]
        status, _, err = e.run(["--merge", merged] + shards)
        self.assertEqual(0, status, err)
        status, _, err = e.run(["--merge", self.path("again.xml"), merged])
        self.assertEqual(1, status)
        self.assertRegex(err, re.escape(merged) + r": line \d+: a record without <end_order>: not the report of a --shard run")
        with open(shards[0], "rb") as f:
            before = f.read()
        status, _, err = e.run(["--merge", shards[0]] + shards)
        self.assertEqual(1, status)
        self.assertIn("is one of the shards' reports", err)
        with open(shards[0], "rb") as f:
            e.assert_same_bytes(self, f.read(), before, shards[0])


if __name__ == "__main__":
    e.main()
