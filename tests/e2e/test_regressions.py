"""Inputs that once made the tool misbehave, each kept with the fault it
showed (tests/data/regressions/README lists them)."""
import os

import e2e_util as e

REGRESSIONS = os.path.join(e.DATA, "regressions")


# Each input under each of these: ends made at once (-j 1), on writers,
# and with the idle list (-I) beside every message carved (-AO), where a
# flow ended at the end of the run was once freed while still listed.
OPTION_SETS = [
    ["-a", "-FM"],
    ["-j", "1", "-I", "2", "-AO"],
    ["-c", "-I", "2", "-AO"],
    ["-I", "2", "-AO"],
]


class Regressions(e.TempDirTestCase):
    def test_each_input_runs_cleanly_and_small(self):
        for name in sorted(os.listdir(REGRESSIONS)):
            if not name.endswith(".pcap"):
                continue
            for n, options in enumerate(OPTION_SETS):
                with self.subTest(name=name, options=" ".join(options)):
                    self.run_cleanly(name, options, self.path("%s.%d.out" % (name, n)))

    def run_cleanly(self, name, options, outdir):
        status, out, err = e.run(options + ["-o", outdir, "-r", os.path.join(REGRESSIONS, name)],
                                 timeout=120)
        # Damaged record headers in the middle are skipped, and
        # the run says so with status 1.
        if status != 0:
            self.assertEqual(status, 1, err)
            self.assertRegex(err, r"^\S+: error: \S+: (\d+ )?damaged record headers?[^\n]*\n$")
        for mark in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            self.assertNotIn(mark, err)
        ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
        self.assertTrue(ok, why)
        # Nothing near the 4 GiB a header byte taken as payload once made.
        for entry in os.listdir(outdir):
            self.assertLess(os.path.getsize(os.path.join(outdir, entry)), 1 << 20, entry)


if __name__ == "__main__":
    e.main()
