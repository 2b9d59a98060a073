"""The HTML index (--html): every page parses and every link points at a
file that exists, also after the directory is copied; bytes from a hostile
capture appear escaped, never as markup; headless chromium renders a page
without a script error."""
import html
import html.parser
import os
import re
import shutil
import struct
import subprocess
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET

import e2e_util as e

CAPTURES = ["http4.pcap", "http6.pcap", "http-codings.pcap", "http-pipelined.pcap", "http4-snap96.pcap",
            "encap/gre.pcap", "encap/fragments4-overlap.pcap"]


class Page(html.parser.HTMLParser):
    """Tags, links, script bodies and event-handler attributes of a page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links, self.scripts, self.handlers, self.open_tags, self.text = [], 0, [], [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a":
            self.links.append(attrs["href"])
        if tag == "script":
            self.scripts += 1
        self.handlers += [(tag, k) for k in attrs if k.startswith("on")]
        if tag not in ("meta", "input", "rect", "br"):
            self.open_tags.append(tag)

    def handle_endtag(self, tag):
        if tag in ("rect",):
            return
        if self.open_tags and self.open_tags[-1] == tag:
            self.open_tags.pop()
        else:
            raise AssertionError("</%s> closes <%s>" % (tag, self.open_tags[-1:]))

    def handle_data(self, data):
        self.text.append(data)


def parse_page(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")  # raises unless the page is UTF-8
    page = Page()
    page.feed(text)
    page.close()
    return page, text


def tcp_packet(sport, dport, seq, flags, payload=b""):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, flags, 65535, 0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    return b"\x00" * 12 + b"\x08\x00" + ip + tcp


def tls_extension(kind, body):
    return struct.pack("!HH", kind, len(body)) + body


def client_hello_record(server_name):
    """A TLS 1.2 ClientHello record naming server_name (any bytes) by SNI."""
    name = struct.pack("!BH", 0, len(server_name)) + server_name
    extensions = tls_extension(0, struct.pack("!H", len(name)) + name)
    body = (struct.pack("!H", 0x0303) + b"\x11" * 32 + b"\x00" + struct.pack("!HH", 2, 0x1301) + b"\x01\x00"
            + struct.pack("!H", len(extensions)) + extensions)
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return struct.pack("!BHH", 22, 0x0301, len(handshake)) + handshake


def one_connection(sport, dport, payload, t):
    return [(t, 0, tcp_packet(sport, dport, 1, 0x02)), (t, 1, tcp_packet(sport, dport, 2, 0x18, payload)),
            (t, 2, tcp_packet(sport, dport, 2 + len(payload), 0x11))]


class HtmlIndex(e.TempDirTestCase):
    def make_page(self, captures, outdir, page, options=()):
        args = ["-a", "--html", page, "-o", outdir] + list(options)
        for capture in captures:
            args += ["-r", capture]
        status, out, err = e.run(args)
        self.assertEqual((status, err), (0, ""))
        return parse_page(page)

    def assert_links_exist(self, page_path, links):
        base = os.path.dirname(page_path)
        self.assertTrue(links)
        for link in links:
            self.assertFalse(urllib.parse.urlsplit(link).scheme, link)
            self.assertTrue(link.startswith(("./", "../")), link)
            self.assertTrue(os.path.isfile(os.path.join(base, urllib.parse.unquote(link))), link)

    def test_pages_parse_and_every_link_points_at_a_file(self):
        for capture in CAPTURES:
            with self.subTest(capture=capture):
                outdir = self.path(capture.replace("/", "_"))
                page_path = os.path.join(outdir, "index.html")
                os.mkdir(outdir)
                page, text = self.make_page([e.data(capture)], outdir, page_path)
                self.assertEqual(page.open_tags, [])
                self.assertEqual(page.scripts, 1)
                self.assert_links_exist(page_path, page.links)
        # Copied elsewhere, the links still hold; and from a page beside the directory.
        copy = self.path("copied")
        shutil.copytree(self.path("http6.pcap"), copy)
        self.assert_links_exist(os.path.join(copy, "index.html"), parse_page(os.path.join(copy, "index.html"))[0].links)
        beside = self.path("beside.html")
        page, _ = self.make_page([e.data("http4.pcap")], self.path("out"), beside)
        self.assert_links_exist(beside, page.links)

    def test_hostile_bytes_are_text_never_markup(self):
        request = (b"GET /<script>alert(1)</script>\"onmouseover=\"x\xff HTTP/1.1\r\n"
                   b"Host: <img src=x onerror=alert(2)>\r\n\r\n")
        hello = client_hello_record(b"<svg onload=alert(3)>\"'&\xff.example")
        capture = self.write("hostile.pcap", e.pcap_bytes(1, one_connection(1234, 80, request, 1)
                                                          + one_connection(1235, 443, hello, 2)))
        page_path = self.path("index.html")
        page, text = self.make_page([capture], self.path("out"), page_path)
        self.assertEqual(page.scripts, 1)
        self.assertNotIn("<script>alert", text)
        self.assertNotIn("<img", text)
        self.assertNotIn("<svg onload", text)
        self.assertEqual({h for h in page.handlers}, {("input", "oninput")})
        shown = "".join(page.text)
        self.assertIn("GET /<script>alert(1)</script>\"onmouseover=\"x\\xff", shown)
        self.assertIn("TLS <svg onload=alert(3)>\"'&\\xff.example, no key log", shown)

    def test_tls_sessions_their_plaintext_and_its_objects(self):
        outdir = self.path("tls")
        page_path = os.path.join(outdir, "index.html")
        os.mkdir(outdir)
        page, text = self.make_page([e.data("tls/tls12.pcap"), e.data("tls/tls13.pcap")], outdir, page_path,
                                    ["--tls-keylog", e.data("tls/tls12.keys")])
        self.assert_links_exist(page_path, page.links)
        shown = "".join(page.text)
        # tls12's 14 directions decrypt; tls13's 6 find no keys in tls12's log.
        self.assertIn("TLS flows: 20: decrypted 14, keys missing 6, no key log 0", shown)
        self.assertIn("TLS 1.3 test.local, not decrypted: keys_missing", shown)
        plaintexts = [link for link in page.links if link.endswith("-TLS")]
        self.assertEqual(len(plaintexts), 14)
        self.assertTrue([link for link in page.links if "-TLS-HTTP-" in link])

    def test_http2_objects_and_first_streams(self):
        """Every HTTP/2 object, cleartext and decrypted, has its row linking
        to its file; a flow without HTTP/1 messages shows its first stream
        as the XML gives it."""
        cases = [("h2/h2c2.pcap", []), ("h2/h2-push-padded.pcap", []),
                 ("tls/h2tls.pcap", ["--tls-keylog", e.data("tls/h2tls.keys")])]
        for capture, options in cases:
            with self.subTest(capture=capture):
                outdir = self.path(capture.replace("/", "_"))
                page_path = os.path.join(outdir, "index.html")
                os.mkdir(outdir)
                page, text = self.make_page([e.data(capture)], outdir, page_path, options)
                self.assert_links_exist(page_path, page.links)
                made = sorted(n for n in os.listdir(outdir) if "-H2-" in n)
                self.assertTrue(made)
                linked = sorted(os.path.basename(urllib.parse.unquote(l)) for l in page.links if "-H2-" in l)
                self.assertEqual(linked, made)
                firsts = 0
                for record in ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject"):
                    streams = record.findall("http2_stream")
                    if not streams or record.find("byte_run/http_message") is not None:
                        continue
                    first = streams[0]
                    want = first.get("method", "") + " " + first.get("path", "")
                    if first.get("kind") == "response" and first.get("status"):
                        want = first.get("status") + " " + want
                    if len(streams) > 1:
                        want += " (+%d)" % (len(streams) - 1)
                    self.assertIn("<td>%s</td>" % html.escape(want, quote=False), text)
                    firsts += 1
                self.assertGreaterEqual(firsts, 2)

    def chromium(self, chromium, options, page):
        """Headless, with a profile of its own and nothing fetched."""
        args = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--user-data-dir=" + tempfile.mkdtemp(dir=self.tmp), "--window-size=1200,1400"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        return subprocess.run(args + options + ["file://" + page], capture_output=True, timeout=120)

    @staticmethod
    def with_last_script(text, path, script):
        with open(path, "w") as f:
            f.write(text.replace("</body>", "<script>" + script + "</script></body>"))
        return path

    def test_chromium_renders_a_page_without_script_errors(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            self.skipTest("chromium is not installed (Debian chromium): the page was not rendered")
        outdir = self.path("out")
        page_path = os.path.join(outdir, "index.html")
        os.mkdir(outdir)
        self.make_page([e.data("http4.pcap"), e.data("http-codings.pcap")], outdir, page_path)
        # The page as it is, and a copy whose last script works every control
        # once: sorting both ways, the filters, the zoom.
        with open(page_path) as f:
            text = f.read()
        exercised = self.with_last_script(text, os.path.join(outdir, "exercised.html"),
                                          "var th=document.querySelector('#flows th:nth-child(5)');"
                                          "sortBy(th);sortBy(th);sortBy(document.querySelector('#objects th'));"
                                          "filterRows({value:'GET'},'flows');filterRows({value:'x'},'objects');"
                                          "document.getElementById('from').value=100;zoom();")
        for page in (page_path, exercised):
            with self.subTest(page=os.path.basename(page)):
                shot = page + ".png"
                proc = self.chromium(chromium, ["--screenshot=" + shot, "--enable-logging=stderr", "--v=0"], page)
                log = proc.stderr.decode("utf-8", "replace")
                self.assertTrue(os.path.getsize(shot) > 10000, log)
                console = [line for line in log.splitlines() if "CONSOLE" in line or "Uncaught" in line]
                self.assertEqual(console, [])
        # The timeline and both tables laid out with a size of their own: a
        # last script puts their boxes in the title, which the DOM shows.
        measured = self.with_last_script(text, os.path.join(outdir, "measured.html"),
                                         "document.title=['timeline','flows','objects'].map(function(i){"
                                         "var b=document.getElementById(i).getBoundingClientRect();"
                                         "return i+'='+Math.round(b.width)+'x'+Math.round(b.height);}).join(' ');")
        dom = self.chromium(chromium, ["--dump-dom"], measured).stdout.decode("utf-8", "replace")
        boxes = re.search(r"<title>(.*?)</title>", dom).group(1).split()
        self.assertEqual([b.split("=")[0] for b in boxes], ["timeline", "flows", "objects"], dom[:300])
        for box in boxes:
            width, height = (int(n) for n in box.split("=")[1].split("x"))
            self.assertTrue(width > 500 and height > 100, box)

    def test_a_page_that_cannot_be_written_ends_before_the_run(self):
        missing = self.path("missing", "index.html")
        os.symlink(self.write("victim", b"evidence"), self.path("link.html"))
        for page, message in [(missing, missing + ": No such file or directory\n"),
                              (self.path("link.html"),
                               self.path("link.html") + ": a symbolic link; not used as the HTML index\n")]:
            with self.subTest(page=page):
                status, out, err = e.run(["--html", page, "-o", self.path("out"), "-r", e.data("http6.pcap")])
                self.assertEqual((status, e.messages(err)), (1, message))
        with open(self.path("victim"), "rb") as f:
            e.assert_same_bytes(self, f.read(), b"evidence")


if __name__ == "__main__":
    e.main()
