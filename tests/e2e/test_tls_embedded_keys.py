"""Keys embedded in a pcapng (Decryption Secrets Blocks, as editcap
--inject-secrets writes them) are used without any option: every output
file and the report equal those of the run given the same keys with
--tls-keylog, for every TLS capture, compressed or not, with writer
threads, and across several -r files when the keys come in the first; a
damaged block is named with its offset and reason, and the run goes on."""
import os
import re
import struct

import e2e_util as e

TLS = e.data("tls")
EMBEDDED = os.path.join(TLS, "embedded")
# Every capture of tests/data/tls that has a key log (and the copies of
# tls13, tls12 and h2tls under shared/captures/tls).
CAPTURES = ["tls13", "tls12", "ccm", "mte", "hrr", "keyupdate", "reneg", "early", "h2tls", "openssl-variants"]


def outputs(outdir):
    """Every file's bytes by name, the report with what differs between two
    runs masked: the command line, start time and CPU of the run, its
    resource use."""
    files = e.files_of(outdir)
    with open(os.path.join(outdir, "report.xml"), encoding="utf-8") as f:
        report = f.read()
    report = re.sub(r"<execution_environment>.*?</execution_environment>", "", report, flags=re.S)
    report = re.sub(r"<rusage>.*?</rusage>", "", report, flags=re.S)
    return files, report


class EmbeddedKeys(e.TempDirTestCase):
    def run_in(self, name, args, expect_status=0):
        """Runs with -o out in a directory of its own, so the names in the
        two reports are the same; (outputs, standard error)."""
        workdir = self.path(name)
        os.makedirs(workdir)
        status, _, err = e.run(args + ["-o", "out"], cwd=workdir)
        self.assertEqual(status, expect_status, err)
        return outputs(os.path.join(workdir, "out")), err

    def assert_same_as_key_log(self, label, embedded_inputs, plain_inputs, keys, options=()):
        (files, report), err = self.run_in(label + "-embedded", list(options) + embedded_inputs)
        self.assertEqual(err, "", label)
        (key_log_files, key_log_report), _ = self.run_in(
            label + "-key-log", list(options) + ["--tls-keylog", os.path.join(TLS, keys + ".keys")] + plain_inputs)
        self.assertTrue(any(name.endswith("-TLS") for name in key_log_files), label)
        e.assert_same_files(self, files, key_log_files, label)
        self.assertEqual(report, key_log_report, label)

    def test_every_capture_equals_its_key_log_run(self):
        for capture in CAPTURES:
            with self.subTest(capture=capture):
                self.assert_same_as_key_log(capture, ["-r", os.path.join(EMBEDDED, capture + ".pcapng")],
                                            ["-r", os.path.join(TLS, capture + ".pcap")], capture, ["-a"])

    def test_compressed_captures_writer_threads_and_several_files(self):
        head, tail = os.path.join(EMBEDDED, "tls13-head"), os.path.join(EMBEDDED, "tls13-tail.pcap")
        # (label, options, inputs with embedded keys, the same without, key log)
        cases = [
            ("gzip", ["-a"], ["-r", os.path.join(EMBEDDED, "tls13.pcapng.gz")],
             ["-r", os.path.join(TLS, "tls13.pcap")], "tls13"),
            ("zstd", ["-a"], ["-r", os.path.join(EMBEDDED, "ccm.pcapng.zst")],
             ["-r", os.path.join(TLS, "ccm.pcap")], "ccm"),
            # The flows end on writer threads' queue: keys read before their ends.
            ("writers", ["-a", "-j", "4", "-f", "8"], ["-r", os.path.join(EMBEDDED, "tls12.pcapng")],
             ["-r", os.path.join(TLS, "tls12.pcap")], "tls12"),
            # The keys come in the first file; a connection runs on into the
            # second, and one is wholly in it.
            ("two files", ["-a", "-j", "2"], ["-r", head + ".pcapng", "-r", tail],
             ["-r", head + ".pcap", "-r", tail], "tls13"),
            # The second file only finishes connections.
            ("-R", ["-a"], ["-r", head + ".pcapng", "-R", tail], ["-r", head + ".pcap", "-R", tail], "tls13"),
        ]
        for label, options, embedded, plain, keys in cases:
            with self.subTest(case=label):
                self.assert_same_as_key_log(label, embedded, plain, keys, options)

    def test_keys_from_standard_input(self):
        workdir = self.path("stdin")
        os.makedirs(workdir)
        # Standard input is read once, from its check on: its keys are taken
        # while its start is checked.
        with open(os.path.join(EMBEDDED, "tls13.pcapng"), "rb") as capture:
            status, _, err = e.run(["-o", "out", "-r", "-"], cwd=workdir, stdin=capture.read())
        self.assertEqual(status, 0, err)
        (key_log_files, _), _ = self.run_in("stdin-key-log", ["--tls-keylog", os.path.join(TLS, "tls13.keys"),
                                                              "-r", os.path.join(TLS, "tls13.pcap")])
        files, _ = outputs(os.path.join(workdir, "out"))
        e.assert_same_files(self, files, key_log_files)

    def test_a_damaged_block_is_named_and_the_run_goes_on(self):
        # A damaged copy before the good block: the good one's keys decrypt.
        damaged_first = os.path.join(EMBEDDED, "tls13-damaged-first.pcapng")
        (files, report), err = self.run_in("damaged-first", ["-r", damaged_first])
        self.assertRegex(err, r"warning: %s: 1 decryption secrets blocks not used, their keys lost: "
                              r"decryption secrets block 1 at byte 108: its secrets length of 2147483392 "
                              r"bytes runs past the 2496 bytes the block has for them\n" % re.escape(damaged_first))
        (key_log_files, key_log_report), _ = self.run_in(
            "damaged-first-key-log", ["--tls-keylog", os.path.join(TLS, "tls13.keys"), "-r", os.path.join(TLS, "tls13.pcap")])
        e.assert_same_files(self, files, key_log_files)
        self.assertEqual(report, key_log_report)
        # The only block damaged: the flows are written whole, as ciphertext,
        # as a run without keys writes them.
        only = os.path.join(EMBEDDED, "hrr-damaged.pcapng")
        (files, report), err = self.run_in("damaged-only", ["-r", only])
        self.assertIn("warning: %s: 1 decryption secrets blocks not used, their keys lost: "
                      "decryption secrets block 1 at byte " % only, err)
        (no_key_files, no_key_report), _ = self.run_in("no-keys", ["-r", os.path.join(TLS, "hrr.pcap")])
        self.assertFalse(any(name.endswith("-TLS") for name in files))
        e.assert_same_files(self, files, no_key_files)
        self.assertEqual(report, no_key_report)

    def test_a_malformed_line_in_a_block_is_named_by_block_and_line(self):
        with open(os.path.join(EMBEDDED, "hrr.pcapng"), "rb") as f:
            blob = f.read()
        # A letter that is no hex digit in the first line's client random:
        # that line is named, the others are taken.
        # (editcap writes the block right after the section header; its
        # secrets start 16 bytes in)
        secrets_at = struct.unpack_from("<I", blob, 4)[0] + 16
        random_at = blob.index(b" ", secrets_at) + 1
        broken = blob[:random_at] + b"z" + blob[random_at + 1:]
        path = self.write("broken-line.pcapng", broken)
        (files, _), err = self.run_in("broken-line", ["-r", path])
        self.assertIn("warning: %s, decryption secrets block 1:1: " % path, err)
        self.assertEqual(1, err.count("warning:"), err)


    def test_keys_that_come_after_their_flows_are_named(self):
        # The connection ends in the first input; its keys come in the second.
        (files, _), err = self.run_in("late", ["-r", os.path.join(TLS, "hrr.pcap"),
                                               "-r", os.path.join(EMBEDDED, "hrr.pcapng")])
        self.assertRegex(err, r"^%swarning: 2 TLS flows ended undecrypted before a capture gave their keys \(a "
                              r"decryption secrets block after their end, or in a later input\); give those keys "
                              r"with --tls-keylog to decrypt them\n$" % e.PREFIX_RE)
        # The first input's flows stay undecrypted; the second input's copy
        # of the connection, which comes after its keys, is decrypted (the
        # last ACK of the first copy's close once made an empty flow that
        # swallowed the copy's server side as bytes before its start).
        self.assertEqual(sorted(os.path.basename(name) for name in files if name.endswith("-TLS")),
                         ["127.000.000.001.04433-127.000.000.001.60776c1-TLS",
                          "127.000.000.001.60776-127.000.000.001.04433c1-TLS"])

if __name__ == "__main__":
    e.main()
