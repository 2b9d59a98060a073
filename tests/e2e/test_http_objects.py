"""HTTP object extraction on the shipped captures: every 200 response's body,
as captured or decompressed, is the file the server sent, and the report's
entries describe the files on disk."""
import os
import re
import xml.etree.ElementTree as ET

import e2e_util as e

SERVER_PORT = 8080


def served_md5s():
    md5s = {}
    with open(e.data("served-files.md5")) as f:
        for line in f:
            digest, name = line.split()
            md5s[name] = digest
    return md5s


SERVED = served_md5s()

# What each connection's response carries, by client port (see the captures
# with tshark -qz follow,tcp,ascii,N): the served file and whether the body
# on the wire is that file as is ("identity") or gzip-compressed ("gzip").
HTTP4_RESPONSES = {
    47318: ("hello.txt", "identity"),
    47330: ("big.txt", "gzip"),
    47338: ("page.html", "gzip"),   # chunked transfer coding around the gzip body
    47354: ("blob.bin", "identity"),  # 3 MB
    47376: ("named.txt", "gzip"),   # the gzip header carries the file name
    47380: ("zeros.txt", "gzip"),   # 10 MB of zeros, about 1000:1
    47394: ("one.txt", "identity"),  # an HTTP/1.0 request; nginx answers HTTP/1.1
}
HTTP6_RESPONSES = {
    43506: ("hello.txt", "identity"),
    43522: ("big.txt", "gzip"),
    43536: ("blob.bin", "identity"),
}


def read(path):
    with open(path, "rb") as f:
        return f.read()


class HttpObjects(e.TempDirTestCase):
    def extract(self, capture, *options):
        outdir = self.path(capture + "".join(options) + ".out")
        status, out, err = e.run(list(options) + ["-o", outdir, "-r", e.data(capture)])
        self.assertEqual((status, out, err), (0, b"", ""))
        return outdir

    def server_flow(self, outdir, client, client_port, server):
        return os.path.join(outdir, e.default_flow_name(server, SERVER_PORT, client, client_port))

    def check_served_bodies(self, outdir, responses, client, server):
        for port, (served, coding) in responses.items():
            with self.subTest(port=port, served=served):
                flow = self.server_flow(outdir, client, port, server)
                suffix = "-HTTPBODY" if coding == "identity" else "-HTTPBODY-GZIP"
                self.assertEqual(e.md5_file(flow + suffix), SERVED[served])
                if coding == "identity":
                    self.assertFalse(os.path.exists(flow + "-HTTPBODY-GZIP"))

    def check_split_is_exact(self, outdir):
        """Header, blank line and body put together give the flow file back;
        only responses are split."""
        for name in os.listdir(outdir):
            path = os.path.join(outdir, name)
            if name == "report.xml" or "-HTTP" in name:
                continue
            with self.subTest(flow=name):
                contents = read(path)
                if not contents.startswith(b"HTTP/1.1 "):
                    self.assertFalse(os.path.exists(path + "-HTTP"))
                    continue
                header, body = read(path + "-HTTP"), read(path + "-HTTPBODY")
                self.assertTrue(header.endswith(b"\r\n"))
                e.assert_same_bytes(self, header + b"\r\n" + body, contents, path)
                self.assertEqual(contents.index(b"\r\n\r\n") + 2, len(header))

    def check_report(self, outdir):
        """Every entry's length and digest are those of its file, every object
        on disk has an entry, and sizes and digests match the flow files."""
        report = os.path.join(outdir, "report.xml")
        ok, why = e.xml_is_well_formed(report)
        self.assertTrue(ok, why)
        root = ET.parse(report).getroot()
        listed = set()
        digests = 0
        for fileobject in root.iter("fileobject"):
            flow = fileobject.findtext("filename")
            with self.subTest(flow=flow):
                # A flow that stored no byte (the last ACK after a FIN) has
                # a record but no file.
                stored = os.path.exists(flow)
                size = os.path.getsize(flow) if stored else 0
                self.assertEqual(int(fileobject.findtext("filesize")), size)
                digest = fileobject.find("hashdigest")
                if digest is not None:
                    self.assertEqual(digest.text, e.md5_file(flow) if stored else e.md5_bytes(b""))
                    digests += stored
                self.assertIsNone(fileobject.find("write_error"))
                for run in fileobject.findall("byte_run"):
                    name = run.findtext("filename")
                    listed.add(name)
                    self.assertEqual(int(run.get("len")), os.path.getsize(name))
                    self.assertEqual(run.findtext("hashdigest"), e.md5_file(name))
                    if re.search(r"-HTTP-\d+", name):
                        continue  # one object per message: test_http_messages.py
                    if name.endswith("-HTTPBODY"):
                        expected_offset = len(read(flow + "-HTTP")) + 2
                    else:
                        expected_offset = 0
                    self.assertEqual(int(run.get("file_offset")), expected_offset)
        on_disk = {os.path.join(outdir, n) for n in os.listdir(outdir) if "-HTTP" in n}
        self.assertEqual(listed, on_disk)
        self.assertTrue(listed)
        self.assertGreater(digests, 0)

    def test_http4(self):
        outdir = self.extract("http4.pcap", "-a", "-FM")
        self.check_served_bodies(outdir, HTTP4_RESPONSES, "127.0.0.1", "127.0.0.1")
        self.check_split_is_exact(outdir)
        self.check_report(outdir)

        zeros = self.server_flow(outdir, "127.0.0.1", 47380, "127.0.0.1") + "-HTTPBODY-GZIP"
        self.assertEqual(os.path.getsize(zeros), 10 * 1000 * 1000)

        # The chunked response keeps its framing in the body file as captured.
        chunked = self.server_flow(outdir, "127.0.0.1", 47338, "127.0.0.1")
        self.assertIn(b"Transfer-Encoding: chunked\r\n", read(chunked + "-HTTP"))
        self.assertTrue(read(chunked + "-HTTPBODY").endswith(b"\r\n0\r\n\r\n"))

        # A 404 is split like any response; its page is no served file.
        missing = self.server_flow(outdir, "127.0.0.1", 47392, "127.0.0.1")
        self.assertTrue(read(missing + "-HTTP").startswith(b"HTTP/1.1 404 Not Found\r\n"))
        self.assertIn(b"<title>404 Not Found</title>", read(missing + "-HTTPBODY"))
        self.assertFalse(os.path.exists(missing + "-HTTPBODY-GZIP"))

        # Two responses on one connection: everything after the first header
        # is body, the second response included.
        kept_alive = self.server_flow(outdir, "127.0.0.1", 47362, "127.0.0.1")
        body = read(kept_alive + "-HTTPBODY")
        self.assertEqual(e.md5_bytes(body[:13]), SERVED["hello.txt"])
        self.assertTrue(body[13:].startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(e.md5_bytes(body[-1:]), SERVED["one.txt"])

        # The HTTP/1.0 request itself is not a response and is not split.
        request = os.path.join(outdir, e.default_flow_name("127.0.0.1", 47394, "127.0.0.1",
                                                           SERVER_PORT))
        self.assertTrue(read(request).startswith(b"GET /one.txt HTTP/1.0\r\n"))
        self.assertFalse(os.path.exists(request + "-HTTP"))

    def test_http6(self):
        outdir = self.extract("http6.pcap", "-a", "-FM")
        self.check_served_bodies(outdir, HTTP6_RESPONSES, "::1", "::1")
        self.check_split_is_exact(outdir)
        self.check_report(outdir)

    def test_no_decompression_with_Z(self):
        outdir = self.extract("http4.pcap", "-a", "-Z")
        self.assertEqual([n for n in os.listdir(outdir) if n.endswith("-GZIP")], [])
        big = self.server_flow(outdir, "127.0.0.1", 47330, "127.0.0.1")
        self.assertTrue(read(big + "-HTTPBODY").startswith(b"\x1f\x8b\x08"))
        self.check_report(outdir)


if __name__ == "__main__":
    e.main()
