"""Command line: options, usage and version texts, refusals, exit statuses."""
import os
import re
import subprocess

import e2e_util as e
from e2e_util import PREFIX_RE


def usage_text(min_skip=1000000, template="%A.%a-%B.%b%V%v%C%c"):
    return (
        "brisand version 1.3.0\n\n"
        "usage: %s [-aDchpsv] [-b max_bytes] [-d debug_level] [-f max_fds]\n" % e.BINARY +
        "          [-i iface] [-L semlock] [-r file] [-R file] [-o outdir] [-X xmlfile]\n"
        "          [-m min_bytes] [-F[ct]] [expression]\n\n"
        "        -a: do ALL processing (http expansion, create report.xml, etc.)\n"
        "        -b: max number of bytes per flow to save\n"
        "        -B: force binary output to console, even with -c or -C\n"
        "        -c: console print only (don't create files)\n"
        "        -C: console print only, but without the display of source/dest header\n"
        "        -d: debug level; default is 1\n"
        "        -D: list the interfaces -i can listen on, and exit\n"
        "        -e: output each flow in alternating colors\n"
        "        -f: maximum number of file descriptors to use\n"
        "        -h: print this help message\n"
        "        -i: network interface on which to listen\n"
        "            (-D lists them)\n"
        "        -I: end a flow after this many seconds (capture time) without a segment\n"
        "        -j: threads writing flow files (default: the cores available, at most 8;\n"
        "            1 writes every segment from the reading thread)\n"
        "        -L semlock - specifies that writes are locked using a named semaphore\n"
        "        -p: don't use promiscuous mode\n"
        "        -P: don't purge tcp connections on FIN\n"
        "        -r: read packets from tcpdump pcap file (may be repeated)\n"
        "        -R: read packets from tcpdump pcap file TO FINISH CONNECTIONS\n"
        "        -s: strip non-printable characters (change to '.')\n"
        "        -v: verbose operation equivalent to -d 10\n"
        "        -V: print version number and exit\n"
        "        -o outdir   : specify output directory (default '.')\n"
        "        -X filename : EVXML output to filename\n"
        "        -m bytes    : specifies the minimum number of bytes that a stream may\n"
        "                      skip before starting a new stream (default MIN_SKIP).\n"
        "        -M MiB      : memory for reassembling IP fragments (default 32 MiB)\n"
        "        -AH : extract HTTP objects and unzip GZIP-compressed HTTP messages\n"
        "        -AO : carve every HTTP/1.x message and HTTP/2 stream, bodies decoded\n"
        "        -E bytes    : cap of one decoded HTTP body (default 1073741824)\n"
        "        -Fc : append the connection counter to ALL filenames\n"
        "        -Ft : prepend the time_t timestamp to ALL filenames\n"
        "        -FT : prepend the ISO8601 timestamp to ALL filenames\n"
        "        -FX : Do not output any files (other than report files)\n"
        "        -FM : Calculate the MD5 for every flow\n"
        "        -T<template> : specify an arbitrary filename template (default TEMPLATE)\n"
        "long names of the options above:\n"
        "        --all (-a), --after (-A), --max-bytes (-b), --binary (-B),\n"
        "        --console (-c), --console-bare (-C), --debug (-d),\n"
        "        --list-interfaces (-D), --color (-e), --max-decoded-bytes (-E),\n"
        "        --max-fds (-f), --format (-F), --help (-h), --interface (-i),\n"
        "        --idle-timeout (-I), --writer-threads (-j), --lock (-L),\n"
        "        --min-skip (-m), --fragment-memory (-M), --output (-o),\n"
        "        --no-promiscuous (-p), --keep-after-fin (-P), --read (-r),\n"
        "        --finish (-R), --strip (-s), --template (-T), --verbose (-v),\n"
        "        --version (-V), --report (-X), --no-decoding (-Z)\n"
        "        --tls-keylog file : TLS secrets in NSS key log format (may be repeated)\n"
        "        --shard K/N : keep only the connections of shard K of N\n"
        "        --merge OUT.xml : merge the shards' reports given after it\n"
        "        --zstd-window-max MiB : largest zstd window of a compressed capture (default 2048 MiB)\n"
        "        --fanout N : flow files and their objects in N subdirectories (1 to 4096)\n"
        "        --json file : JSON Lines report beside the XML one ('-': standard output)\n"
        "        --community-id-seed N : seed of the records' Community ID, 0..65535 (default 0)\n"
        "        --html file : an HTML index of the run, written at its end\n"
        "        --tls-keylog-max MiB : largest --tls-keylog file read (default 1024 MiB)\n"
        "        --hash md5,sha1,sha256 : the digests of flow files (-FM) and objects (default md5)\n"
        "        --identify : tell each carved body's type with libmagic (costly)\n"
        "        --tls-rsa-key file : a TLS server's RSA private key (PEM), for RSA key exchange (may be repeated)\n"
        "        --zeek-logs DIR : conn.log, http.log, ssl.log, files.log in Zeek's format\n"
        "        --zeek-logs-json DIR : the same logs in Zeek's JSON form\n"
        "        --overlap first|last : which copy of retransmitted bytes a flow file keeps (default last)\n"
        "        --overlap-bytes : the losing copies of differing retransmissions into <flow>-OVERLAP\n"
        "expression: tcpdump-like filtering expression\n"
        "Filename template format:\n"
        "  %A - source IP address\n"
        "  %a - source IP port\n"
        "  %B - dest IP address\n"
        "  %b - dest IP port\n"
        "  %T - Timestamp in ISO8601 format\n"
        "  %t - Unix time_t\n"
        "  %V - '--' if VLAN is present\n"
        "  %v - VLAN number if VLAN is present\n"
        "  %C - 'c' if connection_count >0\n"
        "  %c - connection_count if connection_count >0 \n"
        "  %# - always output connection count\n"
        "  %% - Output a '%'\n"
        "\n"
        "Default filename template is TEMPLATE\n"
        "\nSee the man page for additional information.\n\n"
    ).replace("MIN_SKIP", str(min_skip)).replace("TEMPLATE", template)


class CommandLine(e.TempDirTestCase):
    def test_help_and_version(self):
        status, out, err = e.run(["-h", "-V"], cwd=self.tmp)
        self.assertEqual((status, out, err), (0, b"", usage_text()))
        status, out, err = e.run(["-V", "-h"], cwd=self.tmp)
        self.assertEqual((status, out, err), (1, b"brisand 1.3.0\n", ""))
        # The long names answer as GNU tools do: standard output, status 0.
        status, out, err = e.run(["--help"], cwd=self.tmp)
        self.assertEqual((status, out.decode(), err), (0, usage_text(), ""))
        status, out, err = e.run(["--version"], cwd=self.tmp)
        self.assertEqual((status, out, err), (0, b"brisand 1.3.0\n", ""))
        # Wherever they stand, also after the expression's words.
        status, out, err = e.run(["-r", "x.pcap", "port", "80", "--version"], cwd=self.tmp)
        self.assertEqual((status, out, err), (0, b"brisand 1.3.0\n", ""))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_help_to_a_closed_output_fails(self):
        """--help into a closed standard output is a failed write, not a success."""
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([e.BINARY, "--help"], stdout=full, capture_output=False,
                                  stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(proc.returncode, 1)

    def test_long_names_do_what_their_letters_do(self):
        short = ["-a", "-F", "M", "-o", "short", "-X", "short.xml", "-r", e.data("http4.pcap")]
        long = ["--all", "--format=M", "--output", "long", "--report=long.xml",
                "--read", e.data("http4.pcap")]
        for args in (short, long):
            status, out, err = e.run(args, cwd=self.tmp)
            self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(os.listdir(self.path("short"))), sorted(os.listdir(self.path("long"))))
        for name in os.listdir(self.path("short")):
            self.assertEqual(e.md5_file(self.path("short", name)), e.md5_file(self.path("long", name)), name)
        records = [re.sub(r"<execution_environment>.*?</execution_environment>|<rusage>.*?</rusage>", "",
                          open(self.path(n), encoding="utf-8").read(), flags=re.S)
                   for n in ("short.xml", "long.xml")]
        # Only the directory's name differs, wherever a path gives it.
        self.assertEqual(re.sub(r"\bshort(?=[/.<])", "DIR", records[0]), re.sub(r"\blong(?=[/.<])", "DIR", records[1]))

    def test_usage_shows_values_of_the_moment(self):
        cases = [
            (["-m", "-1", "-h"], usage_text(min_skip=4294967295)),
            (["-Ft", "-FT", "-h"], usage_text(template="%T%tT%A.%a-%B.%b%V%v%C%c")),
            (["-FtT", "-h"], usage_text(template="%T%tT%A.%a-%B.%b%V%v%C%c")),
            (["-T", "x", "-Ft", "-h"], usage_text(template="%tTx")),
            (["-Ft", "-T", "x", "-h"], usage_text(template="x")),
            (["-Fc", "-h"], usage_text(template="%A.%a-%B.%b%V%vc%#")),
            (["-T", "%A-%B", "-Fc", "-h"], usage_text(template="%A-%Bc%#")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = e.run(args, cwd=self.tmp)
                self.assertEqual((status, err), (0, expected))

    def test_rejected_options(self):
        """A refused option is named on one line, then a pointer to --help."""
        pointer = re.escape("Try 'brisand --help' for more information.\n")
        cases = [
            (["-q"], r".*invalid option -- 'q'\n"),
            (["-d", "0", "-q"], r".*invalid option -- 'q'\n"),
            (["-r"], r".*option requires an argument -- 'r'\n"),
            (["-Fq"], PREFIX_RE + r"-F invalid format specification 'q'\n"),
            (["-A", "Hx"], PREFIX_RE + r"-A invalid after processing 'x'\n"),
            (["-E", "0"], PREFIX_RE + r"-E needs a positive number of bytes, not '0'\n"),
            (["-q", "-L", "lock"], r".*invalid option -- 'q'\n"),
            (["-M", "0"], PREFIX_RE + r"-M needs a number of MiB from 1 to 1048576, not '0'\n"),
            (["-M", "1048577"], PREFIX_RE + r"-M needs a number of MiB from 1 to 1048576, not '1048577'\n"),
            (["--zstd-window-max", "0"], PREFIX_RE + r"--zstd-window-max needs a number of MiB from 1 to 2048, not '0'\n"),
            (["--zstd-window-max", "2049"], PREFIX_RE + r"--zstd-window-max needs a number of MiB from 1 to 2048, not '2049'\n"),
            (["--bogus"], r".*unrecognized option '--bogus'\n"),
            (["--read"], r".*option '--read' requires an argument\n"),
            (["--all=yes"], r".*option '--all' doesn't allow an argument\n"),
            # After the expression's words an option is still read, and refused.
            (["-r", "x.pcap", "port", "80", "-q"], r".*invalid option -- 'q'\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = e.run(args, cwd=self.tmp)
                self.assertEqual((status, out), (1, b""))
                self.assertRegex(err, "^" + expected + pointer + "$")
                self.assertEqual(os.listdir(self.tmp), [])

    @e.libpcap_only
    def test_options_after_the_expression(self):
        """tcpdump's habit: options after the filter's words; "--" ends them."""
        status, out, err = e.run(["-r", e.data("http4.pcap"), "port", "80", "-o", "after", "-d", "20"],
                                 cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertIn("filter expression: 'port 80'", err)
        status, out, err = e.run(["-o", "before", "-r", e.data("http4.pcap"), "port", "80"], cwd=self.tmp)
        self.assertEqual(status, 0, err)
        for name in os.listdir(self.path("before")):
            if name != "report.xml":
                self.assertEqual(e.md5_file(self.path("before", name)), e.md5_file(self.path("after", name)), name)
        self.assertEqual(sorted(os.listdir(self.path("before"))), sorted(os.listdir(self.path("after"))))
        # After "--" a word beginning with "-" is the expression's: libpcap refuses it.
        status, out, err = e.run(["-o", "dashes", "-r", e.data("http4.pcap"), "--", "port", "80", "-o", "x"],
                                 cwd=self.tmp)
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(self.path("x")))

    @e.libpcap_only
    def test_list_interfaces(self):
        """-D lists what libpcap finds, numbered as tcpdump numbers them; in a
        namespace of the test's own, the loopback interface is among them."""
        proc = subprocess.run(["unshare", "-n", e.BINARY, "-D"], capture_output=True, timeout=60)
        if proc.returncode != 0 and b"unshare" in proc.stderr:
            self.skipTest("no network namespace here: " + proc.stderr.decode(errors="replace"))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        lines = proc.stdout.decode().splitlines()
        for number, line in enumerate(lines, 1):
            self.assertRegex(line, r"^%d\.[^ ]+( \(.*\))?( \[[A-Za-z ,]+\])?$" % number)
        self.assertIn("lo", [line.split(".", 1)[1].split(" ")[0] for line in lines])
        self.assertRegex(proc.stdout.decode(), r"(?m)^\d+\.lo \[.*Loopback")
        status, out, err = e.run(["--list-interfaces", "-q"], cwd=self.tmp)
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(os.listdir(self.tmp), [])

    @e.own_reader_only
    def test_list_interfaces_without_libpcap(self):
        status, out, err = e.run(["-D"], cwd=self.tmp)
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err, "^" + PREFIX_RE + "brisand was compiled without LIBPCAP: it has no interfaces to list\n$")

    def test_lock_is_refused(self):
        status, out, err = e.run(["-L", "name"], cwd=self.tmp)
        self.assertEqual((status, e.messages(err)), (1, "attempt to create lock pthreads not present\n"))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_option_messages(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        counts = (PREFIX_RE + r"Open FDs at end of processing:      0\n" +
                  PREFIX_RE + r"Flow map size at end of processing: 0\n" +
                  PREFIX_RE + r"Total flows processed: 0\n" + PREFIX_RE + r"Total packets processed: 0\n")
        cases = [
            (["-d", "-5"], PREFIX_RE + r"warning: -d flag with 0 debug level '-5'\n"),
            (["-d", "0", "-d", "-5"], PREFIX_RE + r"warning: -d flag with 0 debug level '-5'\n"),
            (["-f", "6"], PREFIX_RE + r"warning: -f flag must be used with argument >= 7\n"),
            (["-f", "7"], r""),
            (["-d", "2", "-b", "-1"], counts),
            (["-v", "-c", "-p", "-e", "-B", "-s", "-m", "-1"],
             PREFIX_RE + r"printing packets to console only\n" +
             PREFIX_RE + r"converting non-printable characters to '.'\n" +
             PREFIX_RE + r"NOT turning on promiscuous mode\n" +
             PREFIX_RE + r"using colors\n" + PREFIX_RE + r"force binary output\n" +
             PREFIX_RE + r"converting non-printable characters to '.'\n" +
             PREFIX_RE + r"min_skip set to -1\n" +
             PREFIX_RE + r"found max FDs to be \d+ using getrlimit\n" +
             # Inputs are checked before the report is opened and the version shown.
             PREFIX_RE + r"looking for handler for datalink type 1 for interface .*empty.pcap\n" +
             PREFIX_RE + r"brisand version 1.3.0 \n" + counts),
            (["-v", "-C", "-f", "9"],
             PREFIX_RE + r"printing packets to console only\n" +
             PREFIX_RE + r"packet header dump suppressed\n" +
             PREFIX_RE + r"converting non-printable characters to '.'\n" +
             PREFIX_RE + r"using only 9 FDs\n" +
             # Inputs are checked before the report is opened and the version shown.
             PREFIX_RE + r"looking for handler for datalink type 1 for interface .*empty.pcap\n" +
             PREFIX_RE + r"brisand version 1.3.0 \n" + counts),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = e.run(args + ["-o", self.path("out"), "-r", pcap], cwd=self.tmp)
                self.assertEqual(status, 0, err)
                self.assertRegex(e.without_earlier_run_warning(err), "^" + expected + "$")
        status, out, err = e.run(["-d", "2", "-b", "-1", "-o", self.path("out"), "-r", pcap])
        self.assertTrue(out.startswith(b"capturing max of 18446744073709551615 bytes per flow.\n"), out[:120])

    def test_huge_numbers_saturate(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        status, out, err = e.run(["-d", "99999999999999999999", "-m", "99999999999999999999",
                                  "-f", "99999999999999999999", "-b", "99999999999999999999",
                                  "-o", self.path("out"), "-r", pcap])
        self.assertEqual(status, 0, err)
        self.assertIn("min_skip set to 2147483647", err)
        self.assertIn("using only 2147483647 FDs", err)
        self.assertIn(b"capturing max of 9223372036854775807 bytes per flow.", out)

    def test_end_of_run_counts(self):
        status, out, err = e.run(["-d", "2", "-o", self.path("out"), "-r", e.data("http4.pcap")])
        self.assertEqual(status, 0, err)
        lines = [l for l in err.splitlines() if "processing" in l or "processed" in l]
        self.assertEqual(len(lines), 4, err)
        self.assertRegex(lines[0], PREFIX_RE + r"Open FDs at end of processing:      \d+$")
        self.assertRegex(lines[1], PREFIX_RE + r"Flow map size at end of processing: \d+$")
        self.assertRegex(lines[2], PREFIX_RE + r"Total flows processed: \d+$")
        self.assertRegex(lines[3], PREFIX_RE + r"Total packets processed: %d$" % e.count_records(e.data("http4.pcap")))


class OutputPlaces(e.TempDirTestCase):
    def test_output_directory(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        status, out, err = e.run(["-o", "out", "-r", pcap], cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(os.listdir(self.path("out")), ["report.xml"])
        ok, why = e.xml_is_well_formed(self.path("out", "report.xml"))
        self.assertTrue(ok, why)

        status, out, err = e.run(["-X", "r.xml", "-o", "out2", "-r", pcap], cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.exists(self.path("r.xml")))
        self.assertEqual(os.listdir(self.path("out2")), [])

    def test_output_directory_failures(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        self.write("plain", b"")
        cases = [
            (["-o", "plain"], "outdir is not a directory: plain\n"),
            (["-o", "missing/deeper"], "cannot create missing/deeper: No such file or directory\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = e.run(args + ["-r", pcap], cwd=self.tmp)
                self.assertEqual((status, e.messages(err)), (1, expected))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["empty.pcap", "plain"])

    def test_report_path_in_missing_directory(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        status, out, err = e.run(["-X", "nodir/r.xml", "-r", pcap], cwd=self.tmp)
        self.assertEqual((status, e.messages(err)), (1, "nodir/r.xml: No such file or directory\n"))


    def test_names_xml_cannot_hold_are_escaped_in_the_report(self):
        # Control characters and bytes that are not UTF-8, in the output
        # directory, the capture's name and the template, reach the report
        # as \xNN text; the report stays well-formed, valid UTF-8.
        odd = b"d\x01\x1b\xff\xc3(\xed\xa0\x80\xe2\x82\xac"
        odd_text = r"d\x01\x1b\xff\xc3(\xed\xa0\x80" + "\u20ac"
        os.makedirs(os.path.join(self.tmp.encode(), odd))
        capture = os.path.join(self.tmp.encode(), b"in\x02" + odd + b".pcap")
        with open(e.data("http4.pcap"), "rb") as src, open(capture, "wb") as dst:
            dst.write(src.read())
        proc = subprocess.run([e.BINARY.encode(), b"-o", odd, b"-T", b"%a\x7f\x0d\xfe-%b",
                               b"-r", capture], cwd=self.tmp, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        report = os.path.join(self.tmp.encode(), odd, b"report.xml")
        ok, why = e.xml_is_well_formed(report)
        self.assertTrue(ok, why)
        with open(report, "rb") as f:
            text = f.read().decode("utf-8")  # fails on any byte that is not UTF-8
        self.assertIn("<filename>%s/47318\x7f\\x0d\\xfe-08080</filename>" % odd_text, text)
        self.assertIn(" -r %s/in\\x02%s.pcap</command_line>" % (self.tmp, odd_text), text)


class Inputs(e.TempDirTestCase):
    @e.own_reader_only
    def test_reader_refusals(self):
        self.write("short.pcap", b"\xd4\xc3\xb2\xa1\x02\x00")
        self.write("magic.pcap", e.pcap_bytes(1, [], magic=0x12345678))
        self.write("nano.pcap", e.pcap_bytes(1, [], magic=0xA1B23C4D))
        self.write("v23.pcap", e.pcap_bytes(1, [], version=(2, 3)))
        self.write("raw147.pcap", e.pcap_bytes(147, []))
        cases = [
            ("short.pcap", "short.pcap: Cannot read pcap header"),
            ("magic.pcap", "magic.pcap: Cannot decode pcap header 0x12345678; swapped=0"),
            ("nano.pcap", "nano.pcap: Cannot decode pcap header 0xa1b23c4d; swapped=0"),
            ("v23.pcap", "v23.pcap: Cannot read pcap version 2.3"),
            ("missing.pcap", "missing.pcap: No such file or directory"),
            ("raw147.pcap", "sorry - unknown datalink type 147 on interface raw147.pcap"),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                status, out, err = e.run(["-o", "out", "-r", name], cwd=self.tmp)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^" + PREFIX_RE + re.escape(message) + "\n$")

    @e.libpcap_only
    def test_libpcap_refusals_leave_nothing_behind(self):
        self.write("short.pcap", b"\xd4\xc3\xb2\xa1\x02\x00")
        self.write("magic.pcap", e.pcap_bytes(1, [], magic=0x12345678))
        self.write("v15.pcap", e.pcap_bytes(1, [], version=(1, 5)))
        self.write("raw147.pcap", e.pcap_bytes(147, []))
        self.write("empty.pcap", b"")
        good = self.write("good.pcap", e.pcap_bytes(1, []))
        not_a_capture = ": not a capture libpcap can read: "
        cases = [
            (["-r", "short.pcap"], "short.pcap" + not_a_capture +
             "truncated dump file; tried to read 24 file header bytes, only got 2", None),
            (["-r", "magic.pcap"], "magic.pcap" + not_a_capture + "unknown file format", None),
            (["-r", "v15.pcap"], "v15.pcap" + not_a_capture + "archaic pcap savefile format", None),
            (["-r", "empty.pcap"], "empty.pcap" + not_a_capture +
             "truncated dump file; tried to read 4 file header bytes, only got 0", None),
            (["-r", "raw147.pcap"], "sorry - unknown datalink type 147 on interface raw147.pcap", None),
            (["-r", "/dev/null"], "/dev/null" + not_a_capture +
             "truncated dump file; tried to read 4 file header bytes, only got 0", None),
            (["-r", "-"], "-" + not_a_capture +
             "truncated dump file; tried to read 4 file header bytes, only got 0", b""),
            (["-r", "-", "-r", "-"], "-: standard input can be read only once", e.pcap_bytes(1, [])),
            # A later input is checked before the first is read.
            (["-r", good, "-R", "magic.pcap"], "magic.pcap" + not_a_capture + "unknown file format", None),
            (["-i", "nosuch0"], "nosuch0: No such device exists", None),
        ]
        for args, message, stdin in cases:
            with self.subTest(args=args):
                if stdin is None:
                    status, out, err = e.run(["-o", "out"] + args, cwd=self.tmp,
                                             stdin=b"" if "-" in args else None)
                else:
                    status, out, err = e.run(["-o", "out"] + args, cwd=self.tmp, stdin=stdin)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^" + PREFIX_RE + re.escape(message) + "\n$")
                self.assertFalse(os.path.exists(self.path("out")))

    def test_input_lost_mid_run_still_closes_the_report(self):
        """An input that was readable at the start but is gone when its turn
        comes: every flow and the report are still closed, and the status says so."""
        later = self.write("later.pcap", e.pcap_bytes(1, []))
        with open(e.data("http6.pcap"), "rb") as f:
            blob = f.read()
        proc = e.subprocess.Popen([e.BINARY, "-o", "out", "-r", "-", "-r", later], cwd=self.tmp,
                                  stdin=e.subprocess.PIPE, stderr=e.subprocess.PIPE)
        proc.stdin.write(blob[:len(blob) // 2])
        proc.stdin.flush()
        e.time.sleep(0.5)  # both inputs checked; the first is being read
        os.unlink(later)
        proc.stdin.write(blob[len(blob) // 2:])
        proc.stdin.close()
        err = proc.stderr.read().decode()
        self.assertEqual(proc.wait(timeout=60), 1)
        self.assertRegex(err, "^" + PREFIX_RE + re.escape(later) + ": No such file or directory\n$")
        report = self.path("out", "report.xml")
        ok, why = e.xml_is_well_formed(report)
        self.assertTrue(ok, why)
        status, out, err = e.run(["-o", "whole", "-r", e.data("http6.pcap")], cwd=self.tmp)
        with open(report) as f, open(self.path("whole", "report.xml")) as g:
            self.assertEqual(f.read().count("<fileobject>"), g.read().count("<fileobject>"))

    @e.libpcap_only
    def test_damaged_later_input_keeps_the_earlier_report(self):
        """A run that fails its check leaves an earlier run's report alone."""
        os.mkdir(self.path("out"))
        self.write("out/report.xml", b"earlier")
        self.write("bad.pcap", b"not a capture at all")
        status, out, err = e.run(["-o", "out", "-r", e.data("http6.pcap"), "-r", "bad.pcap"], cwd=self.tmp)
        self.assertEqual(status, 1)
        self.assertEqual(os.listdir(self.path("out")), ["report.xml"])
        with open(self.path("out", "report.xml"), "rb") as f:
            e.assert_same_bytes(self, f.read(), b"earlier")

    @e.libpcap_only
    def test_one_description_per_input_at_level_100(self):
        gz = self.path("http4.pcapng.gz")
        with open(e.data("http4.pcapng"), "rb") as f, e.gzip.open(gz, "wb", compresslevel=1) as g:
            g.write(f.read())
        cases = [
            (e.data("http4.pcap"), "pcap, microsecond times, little-endian, link type 1 (EN10MB)"),
            (e.data("http4-bigendian.pcap"), "pcap, microsecond times, big-endian, link type 1 (EN10MB)"),
            (e.data("http4-raw.pcap"), "pcap, microsecond times, little-endian, link type 12 (RAW)"),
            (e.data("http6-nsec.pcap"), "pcap, nanosecond times, little-endian, link type 1 (EN10MB)"),
            (gz, "pcapng, times at each interface's resolution, gzip-compressed, little-endian, "
                 "link type 1 (EN10MB)"),
            (e.data("http4-small-bigendian.pcapng"),
             "pcapng, times at each interface's resolution, big-endian, link type 1 (EN10MB)"),
            # The first section's order, though the second is little-endian.
            (e.data("http4-small-two-byte-orders.pcapng"),
             "pcapng, times at each interface's resolution, big-endian, link type 1 (EN10MB)"),
            (e.data("veth-vlan8197-two-sections.pcapng.zst"),
             "pcapng, times at each interface's resolution, zstd-compressed, little-endian, "
             "link type 1 (EN10MB)"),
        ]
        for capture, description in cases:
            with self.subTest(capture=capture):
                status, out, err = e.run(["-d", "100", "-FX", "-o", self.path("out"), "-r", capture])
                self.assertEqual(status, 0, err[-2000:])
                lines = re.findall("^" + PREFIX_RE + re.escape(capture) + r": (.*), snapshot length \d+$",
                                   err, re.M)
                self.assertEqual(lines, [description])

    @e.own_reader_only
    def test_live_capture_and_filters_are_refused(self):
        pcap = self.write("empty.pcap", e.pcap_bytes(1, []))
        cases = [
            ([], PREFIX_RE + r"pcap_fake:pcap_lookupdev: brisand was compiled without LIBPCAP\. Will not live capture\.\n"),
            (["-i", "eth0"], PREFIX_RE + r"pcap_fake:pcap_open_live: brisand was compiled without LIBPCAP\. Will not live capture\.\n"),
            (["-r", pcap, "tcp", "port", "80"],
             PREFIX_RE + r"filter expression 'tcp port 80' on " + re.escape(pcap) + r": not implemented in pcap_fake\n"),
            (["-d", "20", "-r", pcap, "port", "80", "--", "-r", "f"],
             r"[\s\S]*" + PREFIX_RE + r"looking for handler[^\n]*\n" + PREFIX_RE + r"filter expression: 'port 80 -r f'\n" +
             PREFIX_RE + r"filter expression 'port 80 -r f' on " + re.escape(pcap) + r": not implemented in pcap_fake\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = e.run(["-o", "out"] + args, cwd=self.tmp)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^" + expected + "$")

    def test_input_order(self):
        for name, linktype in (("first", 1), ("second", 0), ("third", 9)):
            self.write(name, e.pcap_bytes(linktype, []))
        status, out, err = e.run(["-d", "3", "-o", "out", "-r", "first", "-R", "second", "-r", "third"],
                                 cwd=self.tmp)
        self.assertEqual(status, 0, err)
        order = re.findall(r"datalink type (\d+) for interface (\w+)", err)
        self.assertEqual(order, [("1", "first"), ("9", "third"), ("0", "second")])

    @e.own_reader_only
    def test_every_record_traced_at_level_100(self):
        for capture in sorted(f for f in os.listdir(e.DATA) if f.endswith(".pcap") and e.is_classic_pcap(e.data(f))):
            with self.subTest(capture=capture):
                status, out, err = e.run(["-d", "100", "-FX", "-o", self.path("out"), "-r", e.data(capture)])
                self.assertEqual(status, 0, err)
                traced = len(re.findall(r"pcap_fake: read tv_sec\.tv_usec=\d+\.\d{6}  caplen=\d+  len=\d+", err))
                self.assertEqual(traced, e.count_records(e.data(capture)))
                self.assertIn("pcap_fake DEBUG: header.magic = a1b2c3d4", err)


if __name__ == "__main__":
    e.main()
