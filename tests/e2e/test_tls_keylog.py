"""--tls-keylog: key logs are read before anything is written; a log that
cannot be read refuses the run, a malformed line is a warning."""
import os
import re
import signal
import subprocess
import time

import e2e_util as e

CAPTURE = e.data("tls/h2tls.pcap")
KEYS = e.data("tls/h2tls.keys")


class KeyLog(e.TempDirTestCase):
    def flows(self, out):
        """Every file of an output directory but the report, with its md5."""
        return {name: e.md5_file(os.path.join(out, name))
                for name in os.listdir(out) if name != "report.xml"}

    def test_unreadable_key_log_refuses_the_run_before_anything_is_written(self):
        missing = self.path("missing.keys")
        os.mkdir(self.path("a-directory"))
        cases = [
            (missing, "TLS key log %s: No such file or directory\n" % missing),
            (self.path("a-directory"), "TLS key log %s: Is a directory\n" % self.path("a-directory")),
        ]
        for key_log, message in cases:
            out = self.path("out")
            status, stdout, err = e.run(["-o", out, "--tls-keylog", KEYS, "--tls-keylog", key_log,
                                         "-r", CAPTURE])
            self.assertEqual(status, 1, err)
            self.assertRegex(err, "^" + e.PREFIX_RE + "TLS key log ")
            self.assertTrue(err.endswith(message), err)
            self.assertEqual(stdout, b"")
            self.assertFalse(os.path.exists(out))

    def test_refusal_keeps_an_earlier_report(self):
        out = self.path("out")
        os.mkdir(out)
        report = self.write("out/report.xml", b"an earlier run's report")
        status, _, err = e.run(["-o", out, "--tls-keylog", self.path("missing"), "-r", CAPTURE])
        self.assertEqual(status, 1, err)
        with open(report, "rb") as f:
            e.assert_same_bytes(self, f.read(), b"an earlier run's report")

    def test_malformed_lines_are_named_and_the_run_goes_on(self):
        with open(KEYS, "rb") as f:
            good = f.read()
        bad = self.write("bad.keys", b"# made by hand\r\n" + good +
                         b"CLIENT_RANDOM 00ff " + b"ab" * 48 + b"\nEXPORTER_SECRET aa bb\nCLIENT_RANDOM\n")
        first_bad_line = 2 + good.count(b"\n")
        plain_status, _, plain_err = e.run(["-o", self.path("plain"), "-r", CAPTURE])
        status, _, err = e.run(["-o", self.path("keyed"), "--tls-keylog", bad, "-r", CAPTURE])
        self.assertEqual(status, plain_status, err)
        lines = [line for line in err.splitlines() if "bad.keys" in line]
        self.assertRegex(err, e.PREFIX_RE + re.escape(
            "warning: %s:%d: client random of 4 hex digits, expected 64\n" % (bad, first_bad_line)))
        self.assertRegex(err, e.PREFIX_RE + re.escape(
            "warning: %s:%d: expected LABEL CLIENT_RANDOM SECRET, found 1 field\n"
            % (bad, first_bad_line + 2)))
        self.assertEqual(len(lines), 2, err)
        # The flow files, the captured evidence, are the same with keys; the
        # decrypted streams come beside them.
        keyed = {name: md5 for name, md5 in self.flows(self.path("keyed")).items() if "-TLS" not in name}
        self.assertEqual(keyed, self.flows(self.path("plain")))
        self.assertTrue(os.path.exists(self.path("keyed", "report.xml")))

    def test_counts_at_the_summary_level(self):
        with open(KEYS, "rb") as f:
            good = f.read()
        keys = self.write("twice.keys", good + good)
        status, _, err = e.run(["-d", "2", "-o", self.path("out"), "--tls-keylog", keys,
                                "-r", CAPTURE])
        self.assertEqual(status, 0, err)
        lines = good.count(b"\n")
        known = sum(1 for line in good.splitlines() if not line.startswith(b"EXPORTER_SECRET"))
        self.assertIn("TLS key log %s: %d lines, %d keys, 0 comments or blank, %d unknown labels, "
                      "0 malformed, %d duplicates (0 conflicting)\n"
                      % (keys, 2 * lines, known, 2 * (lines - known), known), err)


class KeyLogBounds(e.TempDirTestCase):
    """A key log is read where signals are seen and within a bound; one that
    holds no key line is refused as a whole."""

    def assert_refused_alone(self, args, message):
        status, _, err = e.run(["-o", self.path("out")] + args + ["-r", CAPTURE])
        self.assertEqual((status, re.sub(e.PREFIX_RE, "", err)), (1, message))
        self.assertFalse(os.path.exists(self.path("out")))

    def test_a_signal_while_the_key_log_is_read_ends_the_run(self):
        fifo = self.path("keys.fifo")
        os.mkfifo(fifo)
        with open(KEYS, "rb") as f:
            good = f.read()
        for signo in (signal.SIGTERM, signal.SIGINT):
            for writer_open in (True, False):
                with self.subTest(signal=signo, writer_open=writer_open):
                    proc = subprocess.Popen([e.BINARY, "-o", self.path("out"), "--tls-keylog", fifo,
                                             "-r", CAPTURE], stderr=subprocess.PIPE)
                    # With the writer open the run waits in its read; without,
                    # in the FIFO's open.
                    writer = open(fifo, "wb") if writer_open else None
                    if writer:
                        writer.write(good)
                        writer.flush()
                    time.sleep(0.5)
                    proc.send_signal(signo)
                    _, err = proc.communicate(timeout=60)
                    if writer:
                        writer.close()
                    self.assertEqual((proc.returncode, re.sub(e.PREFIX_RE, "", err.decode())), (1, "terminating\n"))
                    self.assertFalse(os.path.exists(self.path("out")))

    def test_a_key_log_past_the_bound_is_refused(self):
        big = self.write("big.keys", b"#" * (1 << 20) + b"\n")
        self.assert_refused_alone(["--tls-keylog-max", "1", "--tls-keylog", big],
                                  "TLS key log %s: larger than 1 MiB (--tls-keylog-max)\n" % big)
        self.assert_refused_alone(["--tls-keylog-max", "1", "--tls-keylog", "/dev/zero"],
                                  "TLS key log /dev/zero: larger than 1 MiB (--tls-keylog-max)\n")
        # The same file within a larger bound is read (and holds no key).
        self.assert_refused_alone(["--tls-keylog-max", "2", "--tls-keylog", big], "no key log lines in %s\n" % big)
        for value in ["0", "1048577", "x"]:
            with self.subTest(value=value):
                status, _, err = e.run(["--tls-keylog-max", value, "-o", self.path("out"), "-r", CAPTURE])
                self.assertEqual(status, 1)
                self.assertIn("--tls-keylog-max needs a number of MiB from 1 to 1048576, not '%s'" % value, err)

    def test_a_key_log_without_a_key_line_is_refused_in_one_message(self):
        empty = self.write("empty.keys", b"")
        comments = self.write("comments.keys", b"# nothing yet\n\n")
        for key_log in (CAPTURE, empty, comments, e.data("http4.pcap")):
            with self.subTest(key_log=key_log):
                self.assert_refused_alone(["--tls-keylog", KEYS, "--tls-keylog", key_log],
                                          "no key log lines in %s\n" % key_log)
        # Labels this run does not use are key lines all the same.
        exporter = self.write("exporter.keys", b"EXPORTER_SECRET " + b"ab" * 32 + b" " + b"cd" * 32 + b"\n")
        status, _, err = e.run(["-o", self.path("out"), "--tls-keylog", exporter, "-r", CAPTURE])
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    e.main()
