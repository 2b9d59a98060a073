"""TLS ends made on writer threads: every flow file, decrypted stream,
carved object, record and message is the same with -j 1 and with writer
threads, alone and with the connections of many captures in one run, and
keys a capture gives after a flow's end still do not count for it."""
import os
import re

import e2e_util as e

TLS = e.data("tls")
H2 = e.data("h2")
EMBEDDED = os.path.join(TLS, "embedded")
# (capture, key log) of every TLS capture with keys, HTTP/1 and h2 inside.
KEYED = [(os.path.join(TLS, name + ".pcap"), os.path.join(TLS, name + ".keys"))
         for name in ["tls13", "tls12", "ccm", "ccm-gap", "mte", "hrr", "keyupdate", "reneg", "early", "h2tls",
                      "openssl-variants", "psk", "rsa"]]
KEYED.append((os.path.join(H2, "h2tls-python.pcap"), os.path.join(H2, "h2tls-python.keys")))
THREADS = [["-j", "1"], ["-j", "2"], ["-j", "4", "-f", "8"], []]


def outputs(outdir):
    """Every file's bytes, and the report's records with the output
    directory taken out (the parts around them hold times and rusage)."""
    files = e.files_of(outdir)
    with open(os.path.join(outdir, "report.xml")) as f:
        report = f.read()
    start, end = report.find("<fileobject>"), report.rfind("</fileobject>")
    return files, report[start:end].replace(outdir + "/", "OUT/")


class TlsEndsOnWriters(e.TempDirTestCase):
    def runs(self, label, args):
        """(status, messages, files, records) of a run per thread count."""
        results = []
        for number, threads in enumerate(THREADS):
            outdir = self.path("%s-%d" % (label, number))
            status, _, err = e.run(threads + args + ["-o", outdir])
            err = re.sub(r"\[\d+\]: ", "[pid]: ", err)
            results.append((status, err) + outputs(outdir))
        return results

    def assert_same_for_every_thread_count(self, label, args, expect_decrypted=True):
        results = self.runs(label, args)
        first = results[0]
        self.assertEqual(first[0], 0, first[1])
        if expect_decrypted:
            self.assertTrue(any(name.endswith("-TLS") for name in first[2]), label)
        for threads, other in zip(THREADS[1:], results[1:]):
            self.assertEqual(other[:2], first[:2], (label, threads))
            e.assert_same_files(self, other[2], first[2], "%s %s" % (label, threads))
            self.assertEqual(other[3], first[3], (label, threads))

    def test_each_capture(self):
        for pcap, keys in KEYED:
            if not os.path.exists(pcap) or not os.path.exists(keys):
                continue
            name = os.path.basename(pcap)
            with self.subTest(capture=name):
                self.assert_same_for_every_thread_count(name, ["-a", "--tls-keylog", keys, "-r", pcap])

    def test_many_captures_in_one_run(self):
        # Connections of every capture one after the other: ends of both
        # directions queued on writers while later flows are read.
        args = ["-a"]
        for pcap, keys in KEYED:
            if os.path.exists(pcap) and os.path.exists(keys):
                args += ["--tls-keylog", keys, "-r", pcap]
        self.assert_same_for_every_thread_count("all", args)

    def test_keys_given_after_the_end_do_not_count_on_a_writer(self):
        # The first input's connection ends before the second gives its
        # keys: with writer threads its decryption may be made after the
        # keys were read, and must still not use them.
        self.assert_same_for_every_thread_count(
            "late", ["-a", "-r", os.path.join(TLS, "hrr.pcap"), "-r", os.path.join(EMBEDDED, "hrr.pcapng")])


if __name__ == "__main__":
    e.main()
