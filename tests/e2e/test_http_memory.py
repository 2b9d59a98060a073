"""Carving (-AO) a flow of many small messages: what is kept of its messages
does not grow with their number, the time they take is linear in it, and
the report still lists every one of them. Captures from
tools/gen_http_messages.py."""
import json
import os
import re
import subprocess
import sys

import e2e_util as e

try:
    import jsonschema
except ImportError:  # tools/install-deps.sh test installs python3-jsonschema
    jsonschema = None

# The sanitizers keep freed memory in quarantine: only the plain build's
# figures say anything about the program, so a sanitized build carves the
# small flows alone, for what they say about the record.
SANITIZED = bool(os.environ.get("BRISAND_SANITIZED"))
FEW = 4            # the small run is the large one divided by this
RESPONSES = 20000 // (FEW if SANITIZED else 1)  # "204 No Content" responses in one flow
PAIRS = 10000 // (FEW if SANITIZED else 1)      # pipelined requests and their responses
# Peak resident memory, KiB. Keeping each message's facts until the flow's
# record was written took about 3 KiB a message: 79 MiB for these flows.
# What grows now is the mapping of the flow file (tens of bytes a message).
PEAK_LIMIT_KIB = 48 * 1024
GROWTH_LIMIT_KIB = 8 * 1024


class HttpMemory(e.TempDirTestCase):
    reports = []  # options of the JSON and HTML reports, with their files in the output directory
    growth_limit_kib = GROWTH_LIMIT_KIB

    def carve(self, name, *generator_args):
        capture = self.path(name + ".pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_http_messages.py"), "--out", capture]
                       + list(generator_args), check=True)
        out = self.path(name)
        reports = [option.replace("OUT", out) for option in self.reports]
        status, err, peak_kib = e.run_measuring_peak(["-AO", "-o", out, "-r", capture] + reports)
        self.assertEqual((status, err), (0, ""))
        ok, why = e.xml_is_well_formed(os.path.join(out, "report.xml"))
        self.assertTrue(ok, why)
        with open(os.path.join(out, "report.xml")) as f:
            return f.read(), peak_kib

    def check_peaks(self, few_kib, many_kib):
        print("peak %d KiB for the small flow, %d KiB for the large one" % (few_kib, many_kib))
        self.assertLess(many_kib, PEAK_LIMIT_KIB)
        self.assertLess(many_kib - few_kib, self.growth_limit_kib)

    def peaks_of(self, *generator_args):
        """The report of the large flow, after checking the peaks of both."""
        many = ["--" + generator_args[0], str(generator_args[1])]
        report, many_kib = self.carve("many", *many)
        if not SANITIZED:
            _, few_kib = self.carve("few", many[0], str(generator_args[1] // FEW))
            self.check_peaks(few_kib, many_kib)
        return report

    def test_many_responses_in_one_flow(self):
        report = self.peaks_of("responses", RESPONSES)
        self.assertIn("<http_messages count='%d' stop='end_of_flow'" % RESPONSES, report)
        headers = re.findall(r"<http_message index='(\d+)' object='header' kind='response' "
                             r"version='1.1' status='204'", report)
        self.assertEqual([int(i) for i in headers], list(range(1, RESPONSES + 1)))

    def test_many_pipelined_pairs(self):
        report = self.peaks_of("pairs", PAIRS)
        self.assertEqual(report.count("<http_messages count='%d' stop='end_of_flow'" % PAIRS), 2)
        targets = re.findall(r"kind='response' .*?request_method='GET' request_target='/(\d+)'", report)
        self.assertEqual([int(t) for t in targets], list(range(PAIRS)))
        last = self.path("many", e.default_flow_name("10.0.0.2", 80, "10.0.0.1", 40000)) + \
            "-HTTP-%d-BODY" % PAIRS
        with open(last, "rb") as f:
            e.assert_same_bytes(self, f.read(), b"object %d\n" % (PAIRS - 1))


class HttpMemoryWithReports(HttpMemory):
    """The same storm with the JSON line and the HTML index made as well:
    they take the messages as the XML record does, one at a time."""
    reports = ["--json", "OUT/flows.json", "--html", "OUT/index.html"]
    # The page keeps a row of each object, up to 50,000 of them, by design:
    # most of the growth here (about 7 MB, 22,500 objects more in the large
    # flow) is those rows; keeping the messages would cost some 30 MB more.
    growth_limit_kib = 2 * GROWTH_LIMIT_KIB

    def test_many_responses_in_one_flow(self):
        super().test_many_responses_in_one_flow()
        lines = self.json_lines("many")
        storm = [l for l in lines if "http" in l["brisand"]]
        self.assertEqual(len(storm), 1)
        http = storm[0]["brisand"]["http"]
        self.assertEqual((http["count"], http["stop"]), (RESPONSES, "end_of_flow"))
        self.assertEqual([m["index"] for m in http["messages"]], list(range(1, RESPONSES + 1)))
        self.assertEqual({m["status"] for m in http["messages"]}, {204})
        self.assertEqual(storm[0]["http"]["response"], {"status_code": 204})
        with open(self.path("many", "index.html")) as f:
            self.assertIn("204", f.read())

    def test_many_pipelined_pairs(self):
        super().test_many_pipelined_pairs()
        counts = sorted(l["brisand"]["http"]["count"] for l in self.json_lines("many") if "http" in l["brisand"])
        self.assertEqual(counts, [PAIRS, PAIRS])

    def json_lines(self, name):
        """The run's lines, each checked against the schema."""
        self.assertIsNotNone(jsonschema, "python3-jsonschema is missing: tools/install-deps.sh test")
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc",
                               "json-records.schema.json")) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        with open(self.path(name, "flows.json"), "rb") as f:
            blob = f.read()
        self.assertTrue(blob.endswith(b"\n"))
        lines = [json.loads(line) for line in blob.decode().splitlines()]
        for line in lines:
            self.assertEqual([error.message for error in validator.iter_errors(line)], [])
        return [line for line in lines if line["brisand"]["kind"] != "connection"]


if __name__ == "__main__":
    e.main()
