"""The HTML index (--html): every page parses and every link points at a
file that exists, also after the directory is copied; bytes from a hostile
capture stay text, in the page's data and in what its script draws; headless
chromium draws the rows in view, sorts and filters them as the URL's
fragment asks, marks the damaged ones, and no script from the capture runs."""
import html
import html.parser
import ipaddress
import os
import re
import shutil
import struct
import subprocess
import sys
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
        self.links, self.scripts, self.handlers, self.open_tags, self.text = [], [], [], [], []
        self.tags = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        if tag == "a":
            self.links.append(attrs["href"])
        if tag == "script":
            self.scripts.append(attrs.get("type", "") + "#" + attrs.get("id", ""))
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


CLIENT, SERVER = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])


def tcp_packet(sport, dport, seq, flags, payload=b"", src=CLIENT, dst=SERVER):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, flags, 65535, 0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, src, dst)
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


def exchange(sport, request, response, t):
    """A request and its response on one connection, both directions closed."""
    back = dict(src=SERVER, dst=CLIENT)
    return [(t, 0, tcp_packet(sport, 80, 1, 0x02)), (t, 1, tcp_packet(80, sport, 1000, 0x12, **back)),
            (t, 2, tcp_packet(sport, 80, 2, 0x18, request)),
            (t, 3, tcp_packet(80, sport, 1001, 0x18, response, **back)),
            (t, 4, tcp_packet(sport, 80, 2 + len(request), 0x11)),
            (t, 5, tcp_packet(80, sport, 1001 + len(response), 0x11, **back))]


# Texts a capture may put on the page, each of which would set the title if
# any of it ran as script or markup.
PWN = b"document.title='pwned'"
HOSTILE_TARGETS = [
    b"/</script><script>" + PWN + b"</script>",
    b"/<img/src=x/onerror=" + PWN + b">",
    b"/<!--<script>" + PWN + b"//-->",
    b"/\"'><svg/onload=" + PWN + b">",
    b"/bad\xff\xfeutf8\xc3",
    b"/sep\xe2\x80\xa8ara\xe2\x80\xa9tor",
    b"javascript:" + PWN,
]
HOSTILE_HOSTS = [b"<img/src=x/onerror=" + PWN + b">", b"\"></td><script>" + PWN + b"</script>",
                 b"nul\x00ctl\x01\x1besc\x7f"]


def shown_as(raw):
    """A capture's text as the page shows it: \\xNN for what is not readable
    UTF-8 (control bytes but tab and line feed, and the backslash)."""
    out, at = "", 0
    while at < len(raw):
        for length in (4, 3, 2, 1):
            piece = raw[at:at + length]
            try:
                text = piece.decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(text) == 1 and (text >= " " or text in "\t\n") and text != "\\" and text not in "\ufffe\uffff":
                out += text
                at += length
                break
        else:
            out += "\\x%02x" % raw[at]
            at += 1
    return out


class Dom(html.parser.HTMLParser):
    """What chromium's --dump-dom gives of a drawn table: its rows' classes
    and cell texts, the title, and every tag and event attribute."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tables, self.table, self.row, self.cell = {}, None, None, None
        self.title, self.in_title, self.tags, self.handlers, self.counts, self.count = "", False, [], [], {}, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        self.handlers += [(tag, k) for k in attrs if k.startswith("on")]
        if tag == "title" and not self.title:  # the page's, not a chart's tooltip
            self.in_title = True
        elif tag == "table":
            self.table = self.tables.setdefault(attrs.get("id"), [])
        elif tag == "tr" and self.table is not None and attrs.get("class") != "pad":
            self.row = {"class": attrs.get("class", ""), "cells": [], "titles": []}
        elif tag == "td" and self.row is not None:
            self.cell = ""
            self.row["titles"].append(attrs.get("title"))
        elif tag == "span" and attrs.get("id", "").endswith("-count"):
            self.count = attrs["id"][:-len("-count")]
            self.counts[self.count] = ""

    def handle_endtag(self, tag):
        if tag == "title":
            self.in_title = False
        elif tag == "td" and self.row is not None and self.cell is not None:
            self.row["cells"].append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            if self.row["cells"]:
                self.table.append(self.row)
            self.row = None
        elif tag == "table":
            self.table = None
        elif tag == "span":
            self.count = None

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        if self.cell is not None:
            self.cell += data
        if self.count:
            self.counts[self.count] += data


def thousands(n):
    return "{:,}".format(n)


def binary_size(n):
    """As the page's script and readable_numbers print a size."""
    if n < 1024:
        return "%d B" % n
    unit, scale = 0, 1024
    while unit < 5 and n >= scale * 1024:
        scale, unit = scale * 1024, unit + 1
    return "%d.%d %s" % (n // scale, (n % scale) * 10 // scale, ["KiB", "MiB", "GiB", "TiB", "PiB", "EiB"][unit])


def address_key(text):
    address = ipaddress.ip_address(text)
    return (address.version, int(address))


class HtmlIndex(e.TempDirTestCase):
    def make_page(self, captures, outdir, page, options=()):
        args = ["-a", "--html", page, "-o", outdir] + list(options)
        for capture in captures:
            args += ["-r", capture]
        status, out, err = e.run(args)
        self.assertEqual((status, err), (0, ""))
        return parse_page(page)

    @staticmethod
    def row_links(text):
        links = [r["file_link"] for r in e.page_rows(text, "flows")] + \
                [r["tls_link"] for r in e.page_rows(text, "flows")] + \
                [r["link"] for r in e.page_rows(text, "objects")]
        return [link for link in links if link]

    def assert_links_exist(self, page_path, links):
        base = os.path.dirname(page_path)
        self.assertTrue(links)
        for link in links:
            self.assertFalse(urllib.parse.urlsplit(link).scheme, link)
            self.assertTrue(link.startswith(("./", "../")), link)
            self.assertTrue(os.path.isfile(os.path.join(base, urllib.parse.unquote(link))), link)

    def assert_page_shape(self, page):
        """Markup that closes what it opens, the two tables' data and one
        script of the page's own, no handler but the timeline's controls."""
        self.assertEqual(page.open_tags, [])
        self.assertEqual(page.scripts, ["application/json#flows-data", "application/json#objects-data", "#"])
        self.assertEqual(set(page.handlers), {("input", "oninput")})

    def test_pages_parse_and_every_link_points_at_a_file(self):
        for capture in CAPTURES:
            with self.subTest(capture=capture):
                outdir = self.path(capture.replace("/", "_"))
                page_path = os.path.join(outdir, "index.html")
                os.mkdir(outdir)
                page, text = self.make_page([e.data(capture)], outdir, page_path)
                self.assert_page_shape(page)
                self.assert_links_exist(page_path, self.row_links(text))
        # Copied elsewhere, the links still hold; and from a page beside the directory.
        copy = self.path("copied")
        shutil.copytree(self.path("http6.pcap"), copy)
        self.assert_links_exist(os.path.join(copy, "index.html"),
                                self.row_links(parse_page(os.path.join(copy, "index.html"))[1]))
        beside = self.path("beside.html")
        page, text = self.make_page([e.data("http4.pcap")], self.path("out"), beside)
        self.assert_links_exist(beside, self.row_links(text))

    def test_the_title_and_summary_name_every_input_and_count_in_the_markup(self):
        captures = [e.data(c) for c in ("http4.pcap", "http6.pcap", "http-codings.pcap", "http-lost-segments.pcap")]
        outdir = self.path("out")
        page, text = self.make_page(captures, outdir, self.path("index.html"))
        title = "brisand: " + ", ".join(captures)
        self.assertIn("<title>%s</title>" % html.escape(title), text)
        self.assertIn("<h1>%s</h1>" % html.escape(title), text)
        self.assertIn("<li>inputs: %s</li>" % html.escape(", ".join(captures)), text)
        flows, objects = e.page_rows(text, "flows"), e.page_rows(text, "objects")
        records = list(ET.parse(os.path.join(outdir, "report.xml")).getroot().iter("fileobject"))
        self.assertEqual(len(flows), len(records))
        damaged = sum(1 for r in flows if r["damaged"])
        self.assertTrue(damaged)
        for item in ["flows: %s" % thousands(len(records)), "damaged flows: %d" % damaged,
                     "damaged objects: %d" % sum(1 for r in objects if r["damaged"]),
                     "bytes in flow files: %s bytes (%s)" % (thousands(sum(r["bytes"] for r in flows)),
                                                           binary_size(sum(r["bytes"] for r in flows)))]:
            self.assertIn("<li>%s</li>" % item, text)

    def test_hostile_bytes_are_text_never_markup(self):
        packets = []
        for i, target in enumerate(HOSTILE_TARGETS):
            host = HOSTILE_HOSTS[i % len(HOSTILE_HOSTS)]
            request = b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
            packets += exchange(2000 + i, request, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1 + i)
        hello = client_hello_record(b"<svg onload=" + PWN + b">\"'&\xff.example")
        packets += one_connection(1235, 443, hello, 100)
        capture = self.write("hostile.pcap", e.pcap_bytes(1, packets))
        page_path = self.path("out", "index.html")
        os.mkdir(self.path("out"))
        page, text = self.make_page([capture], self.path("out"), page_path)
        self.assert_page_shape(page)
        self.assertEqual(page.tags.count("img"), 0)
        self.assertEqual(page.tags.count("svg"), 5)  # the timeline and the four charts
        for never in ("<script>" + PWN.decode(), "<img", "<svg onload", "<!--<"):
            self.assertNotIn(never, text)
        flows, objects = e.page_rows(text, "flows"), e.page_rows(text, "objects")
        shown_requests = {r["http"] for r in flows}
        for i, target in enumerate(HOSTILE_TARGETS):
            with self.subTest(target=target):
                self.assertIn("GET " + shown_as(target), shown_requests)
                self.assertIn(("GET " + shown_as(target), shown_as(HOSTILE_HOSTS[i % len(HOSTILE_HOSTS)])),
                              {(r["request"], r["host"]) for r in objects})
        self.assertIn("TLS <svg onload=%s>\"'&\\xff.example, no key log" % PWN.decode(), {r["tls"] for r in flows})
        # Drawn, the same texts are cells' text, and nothing of them ran.
        chromium = self.chromium_or_skip()
        dom = self.dump_dom(chromium, page_path, "#flows.sort=sport")
        self.assertEqual(dom.title, "brisand: " + capture)
        self.assertNotIn("img", dom.tags)
        self.assertEqual(set(dom.handlers), {("input", "oninput")})
        drawn = {cell for row in dom.tables["flows"] for cell in row["cells"]}
        for target in HOSTILE_TARGETS:
            self.assertIn("GET " + shown_as(target), drawn)
        drawn_objects = {cell for row in dom.tables["objects"] for cell in row["cells"]}
        for host in HOSTILE_HOSTS:
            self.assertIn(shown_as(host), drawn_objects)

    def test_hostile_names_of_real_traffic_stay_text_when_drawn(self):
        """curl's requests to a server of hostile file names: each name,
        path and Host is the text of its cells, and none of it ran."""
        outdir = self.path("out")
        page_path = os.path.join(outdir, "index.html")
        os.mkdir(outdir)
        page, text = self.make_page([e.data("html-hostile.pcap")], outdir, page_path)
        self.assert_page_shape(page)
        self.assertEqual(page.tags.count("img"), 0)
        served_page = "<img src=x onerror=%s>.html" % PWN.decode()
        quoted = "a\"b'c.txt"
        objects = e.page_rows(text, "objects")
        bodies = {(r["served"], r["host"], r["status"]) for r in objects if r["type"] == "body"}
        self.assertLessEqual({(served_page, "127.0.0.1", 200), (quoted, "<svg/onload=%s>" % PWN.decode(), 200)},
                             bodies)
        requests = {r["http"] for r in e.page_rows(text, "flows")}
        for path in ("/</script><script>%s</script>" % PWN.decode(), "/<!--<script>%s//-->" % PWN.decode()):
            self.assertIn("GET " + path, requests)
        chromium = self.chromium_or_skip()
        dom = self.dump_dom(chromium, page_path, "#objects.filter=body")
        self.assertEqual(dom.title, "brisand: " + e.data("html-hostile.pcap"))
        self.assertNotIn("img", dom.tags)
        drawn = {cell for row in dom.tables["objects"] for cell in row["cells"]}
        self.assertLessEqual({served_page, quoted, "<svg/onload=%s>" % PWN.decode()}, drawn)

    def test_tls_sessions_their_plaintext_and_its_objects(self):
        outdir = self.path("tls")
        page_path = os.path.join(outdir, "index.html")
        os.mkdir(outdir)
        page, text = self.make_page([e.data("tls/tls12.pcap"), e.data("tls/tls13.pcap")], outdir, page_path,
                                    ["--tls-keylog", e.data("tls/tls12.keys")])
        self.assert_links_exist(page_path, self.row_links(text))
        # tls12's 14 directions decrypt; tls13's 6 find no keys in tls12's log.
        self.assertIn("<li>TLS flows: 20: decrypted 14, keys missing 6, no key log 0</li>", text)
        flows = e.page_rows(text, "flows")
        self.assertIn("TLS 1.3 test.local, not decrypted: keys_missing", {r["tls"] for r in flows})
        plaintexts = [r["tls_link"] for r in flows if r["tls_link"]]
        self.assertEqual(len(plaintexts), 14)
        self.assertTrue(all(link.endswith("-TLS") for link in plaintexts))
        self.assertTrue([r for r in e.page_rows(text, "objects") if "-TLS-HTTP-" in r["link"]])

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
                self.assert_links_exist(page_path, self.row_links(text))
                made = sorted(n for n in os.listdir(outdir) if "-H2-" in n)
                self.assertTrue(made)
                linked = sorted(os.path.basename(urllib.parse.unquote(r["link"]))
                                for r in e.page_rows(text, "objects") if "-H2-" in r["link"])
                self.assertEqual(linked, made)
                shown = {r["http"] for r in e.page_rows(text, "flows")}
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
                    self.assertIn(want, shown)
                    firsts += 1
                self.assertGreaterEqual(firsts, 2)

    def chromium_or_skip(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            self.skipTest("chromium is not installed (Debian chromium): the page was not drawn")
        return chromium

    def chromium(self, chromium, options, page, fragment=""):
        """Headless, with a profile of its own and nothing fetched."""
        args = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--user-data-dir=" + tempfile.mkdtemp(dir=self.tmp), "--window-size=1200,1400"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        return subprocess.run(args + options + ["file://" + urllib.parse.quote(page) + fragment],
                              capture_output=True, timeout=120)

    def dump_dom(self, chromium, page, fragment=""):
        """The page as its script left it, read by Dom; no console message."""
        proc = self.chromium(chromium, ["--dump-dom", "--enable-logging=stderr", "--v=0"], page, fragment)
        log = proc.stderr.decode("utf-8", "replace")
        self.assertEqual([line for line in log.splitlines() if "CONSOLE" in line or "Uncaught" in line], [])
        dom = Dom()
        dom.feed(proc.stdout.decode("utf-8"))
        self.assertIn("flows", dom.tables, log[-2000:])
        return dom

    @staticmethod
    def with_last_script(text, path, script):
        with open(path, "w") as f:
            f.write(text.replace("</body>", "<script>" + script + "</script></body>"))
        return path

    def test_chromium_renders_a_page_without_script_errors(self):
        chromium = self.chromium_or_skip()
        outdir = self.path("out")
        page_path = os.path.join(outdir, "index.html")
        os.mkdir(outdir)
        self.make_page([e.data("http4.pcap"), e.data("http-codings.pcap")], outdir, page_path)
        # The page as it is, and a copy whose last script works every control
        # once: sorting both ways by a click, the filters, the zoom.
        with open(page_path) as f:
            text = f.read()
        exercised = self.with_last_script(text, os.path.join(outdir, "exercised.html"),
                                          "var th=document.querySelector('#flows th:nth-child(5)');"
                                          "th.click();th.click();document.querySelector('#objects th').click();"
                                          "var f=document.getElementById('flows-filter');f.value='GET';"
                                          "f.dispatchEvent(new Event('input'));"
                                          "var d=document.getElementById('objects-damaged');d.checked=true;"
                                          "d.dispatchEvent(new Event('change'));"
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

    def assert_drawn_rows(self, dom, table, expected, columns):
        """The rows drawn first are the expected ones, in order, by the cells
        of the given columns (their places among the table's shown columns)
        as the page prints them."""
        drawn = dom.tables[table]
        self.assertTrue(drawn)
        self.assertEqual([[row["cells"][at] for at, _ in columns] for row in drawn],
                         [[show(r) for _, show in columns] for r in expected[:len(drawn)]])

    def test_the_fragment_sorts_and_filters_the_drawn_rows(self):
        chromium = self.chromium_or_skip()
        outdir = self.path("out")
        page_path = os.path.join(outdir, "index.html")
        os.mkdir(outdir)
        _, text = self.make_page([e.data("http4.pcap"), e.data("http-codings.pcap"), e.data("http6.pcap"),
                                  e.data("http-lost-segments.pcap")], outdir, page_path)
        flows, objects = e.page_rows(text, "flows"), e.page_rows(text, "objects")
        size = (4, lambda r: binary_size(r["bytes"]))
        packets = (5, lambda r: thousands(r["packets"]))
        http = (10, lambda r: r["http"])
        # Stable sorts, as the script's are: rows of equal keys keep the
        # page's order.
        by_bytes_down = sorted(flows, key=lambda r: -r["bytes"])
        cases = [
            ("#flows.sort=-bytes", "flows", by_bytes_down, [size, packets]),
            ("#flows.sort=packets", "flows", sorted(flows, key=lambda r: r["packets"]), [packets, size]),
            # Addresses by number, IPv4 before IPv6 (http6.pcap's).
            ("#flows.sort=source", "flows", sorted(flows, key=lambda r: address_key(r["source"])),
             [(0, lambda r: r["source"]), size]),
            ("#flows.sort=-destination", "flows",
             sorted(flows, key=lambda r: address_key(r["destination"]), reverse=True),
             [(2, lambda r: r["destination"])]),
            ("#flows.sort=http&flows.filter=get%20/", "flows",
             sorted([r for r in flows if "get /" in r["http"].lower()], key=lambda r: r["http"]), [http, size]),
            ("#flows.damaged=1&flows.sort=-bytes", "flows", [r for r in by_bytes_down if r["damaged"]], [size]),
            ("#objects.sort=-size&objects.filter=/plain/", "objects",
             sorted([r for r in objects if "/plain/" in r["request"]], key=lambda r: -r["size"]),
             [(0, lambda r: r["name"])]),
        ]
        for fragment, table, expected, columns in cases:
            with self.subTest(fragment=fragment):
                self.assertTrue(expected)
                dom = self.dump_dom(chromium, page_path, fragment)
                self.assert_drawn_rows(dom, table, expected, columns)
                every = len(flows if table == "flows" else objects)
                count = thousands(every) + " rows" if len(expected) == every else \
                    "%s of %s rows" % (thousands(len(expected)), thousands(every))
                self.assertEqual(dom.counts[table], count)
                if "damaged" in fragment:
                    self.assertEqual({row["class"] for row in dom.tables[table]}, {"damaged"})
        # A fragment with a stray "%" filters by its text as it is.
        dom = self.dump_dom(chromium, page_path, "#flows.filter=%zz")
        self.assertEqual((dom.tables["flows"], dom.counts["flows"]), ([], "0 of %s rows" % thousands(len(flows))))
        # Unasked, the damaged rows are marked among the others, and a
        # size's exact bytes are its tooltip.
        dom = self.dump_dom(chromium, page_path, "#flows.sort=-bytes")
        drawn = dom.tables["flows"]
        self.assertEqual([row["class"] == "damaged" for row in drawn], [r["damaged"] for r in by_bytes_down][:len(drawn)])
        self.assertEqual(drawn[0]["titles"][4], thousands(by_bytes_down[0]["bytes"]) + " bytes")

    def test_only_the_rows_in_view_are_drawn(self):
        """3,000 flows: the table holds some dozens of rows and room for the
        rest; scrolled to its end it draws the last ones."""
        chromium = self.chromium_or_skip()
        capture = self.path("many.pcap")
        subprocess.run([sys.executable, os.path.join(e.TOOLS, "gen_flows.py"), "--out", capture,
                        "--flows", "1500", "--concurrent", "50", "--bytes", "100", "--request", "10"],
                       check=True, capture_output=True)
        outdir = self.path("out")
        page_path = os.path.join(outdir, "index.html")
        os.mkdir(outdir)
        _, text = self.make_page([capture], outdir, page_path)
        flows = e.page_rows(text, "flows")
        self.assertEqual(len(flows), 3000)
        dom = self.dump_dom(chromium, page_path)
        self.assertEqual(dom.counts["flows"], "3,000 rows")
        self.assertLess(len(dom.tables["flows"]), 200)
        self.assertEqual(dom.tables["flows"][0]["cells"][1], str(flows[0]["sport"]))
        with open(page_path) as f:
            scrolled = self.with_last_script(f.read(), os.path.join(outdir, "scrolled.html"),
                                             "var b=document.getElementById('flows').parentNode;b.scrollTop=1e9;"
                                             "b.dispatchEvent(new Event('scroll'));")
        dom = self.dump_dom(chromium, scrolled)
        drawn = dom.tables["flows"]
        self.assertLess(len(drawn), 200)
        self.assertEqual([(row["cells"][0], row["cells"][1]) for row in drawn[-3:]],
                         [(r["source"], str(r["sport"])) for r in flows[-3:]])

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
