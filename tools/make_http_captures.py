#!/usr/bin/env python3
"""Makes the HTTP test captures from real traffic, once: inside a network
namespace of its own (loopback only), a small server of this script serves
files in every coding and framing the carver knows, curl and a raw socket
client fetch and upload them, and tcpdump writes what crossed loopback.

    sudo python3 tools/make_http_captures.py tests/data

writes http-codings.pcap, http-pipelined.pcap, http-uploads.pcap,
http-keepalive.pcap and, with segments of it removed by editcap,
http-keepalive-lost.pcap; the md5 list of every served and uploaded file
(http-objects.md5) and, when tshark is installed, the object count tshark's
--export-objects http finds in each capture (http-objects.tshark), and for
http-keepalive-lost.pcap the responses tshark sees start and the md5 of
each object it exports (http-keepalive-lost.tshark). Names of
captures after the directory make only those. Needs root (unshare -n),
tcpdump, curl, zstd, libbrotlienc, and tshark and editcap for the capture
with segments removed."""
import ctypes
import gzip
import hashlib
import http.server
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

PORT = 8080


def make_files():
    rng = random.Random(20261221)
    words = ["evidence", "packet", "flow", "carve", "stream", "header", "body", "chunk"]
    story = "".join("%d %s\n" % (i, " ".join(rng.choice(words) for _ in range(8)))
                    for i in range(600)).encode()
    page = (b"<!doctype html><html><body>\n" +
            b"".join(b"<p>paragraph %d of the test page</p>\n" % i for i in range(200)) +
            b"</body></html>\n")
    return {
        "hello.txt": b"Hello, world\n",
        "story.txt": story,
        "page.html": page,
        "data.bin": bytes(rng.getrandbits(8) for _ in range(40000)),
        "upload1.bin": bytes(rng.getrandbits(8) for _ in range(30000)),
        "upload2.txt": story[:5000],
        "upload3.txt": story[5000:15000],
    }


FILES = make_files()


def brotli(data):
    lib = ctypes.CDLL("libbrotlienc.so.1")
    lib.BrotliEncoderMaxCompressedSize.restype = ctypes.c_size_t
    lib.BrotliEncoderMaxCompressedSize.argtypes = [ctypes.c_size_t]
    lib.BrotliEncoderCompress.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_size_t,
                                          ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                          ctypes.c_char_p]
    size = ctypes.c_size_t(lib.BrotliEncoderMaxCompressedSize(len(data)) + 64)
    out = ctypes.create_string_buffer(size.value)
    if not lib.BrotliEncoderCompress(9, 22, 0, len(data), data, ctypes.byref(size), out):
        raise RuntimeError("brotli failed")
    return out.raw[:size.value]


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


CODERS = {
    "gzip": ("gzip", lambda d: gzip.compress(d, mtime=0)),
    "deflate": ("deflate", zlib.compress),
    "rawdeflate": ("deflate", raw_deflate),
    "br": ("br", brotli),
    "zstd": ("zstd", zstd),
    "gzip-br": ("gzip, br", lambda d: brotli(gzip.compress(d, mtime=0))),
}


def chunks(data, rng):
    out, at, first = b"", 0, True
    while at < len(data):
        n = rng.randint(1, 9000)
        piece = data[at:at + n]
        out += b"%x%s\r\n" % (len(piece), b";piece=first" if first else b"") + piece + b"\r\n"
        at += n
        first = False
    return out + b"0\r\nX-Trailer: done\r\n\r\n"


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += handler.rfile.read(size)
            handler.rfile.readline()
    return handler.rfile.read(int(handler.headers.get("Content-Length", "0")))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rng = random.Random(7)

    def log_message(self, *args):
        pass

    def reply(self, head_only):
        parts = self.path.strip("/").split("/")
        if parts == ["nocontent"]:
            self.send_response(204)
            self.end_headers()
            return
        if parts[0] == "slice":
            index, size = int(parts[1]), int(parts[2])
            data = (b"%d:" % index + FILES["story.txt"] * 4)[:size]
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if not head_only:
                self.wfile.write(data)
            return
        kind, name = parts[0], parts[-1]
        data = FILES.get(name)
        if data is None:
            self.send_error(404)
            return
        ctype = "text/html" if name.endswith(".html") else "text/plain" if name.endswith(".txt") \
            else "application/octet-stream"
        coding = None
        if kind in CODERS:
            coding, coder = CODERS[kind]
            data = coder(data)
        elif kind == "chunked-gzip":
            coding, data = "gzip", gzip.compress(data, mtime=0)
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        if coding:
            self.send_header("Content-Encoding", coding)
        if kind.startswith("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            body = chunks(data, self.rng)
        elif kind == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
            body = data
        else:
            self.send_header("Content-Length", str(len(data)))
            body = data
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def do_GET(self):
        self.reply(False)

    def do_HEAD(self):
        self.reply(True)

    def store(self):
        body = read_body(self)
        answer = ("stored %d bytes, md5 %s\n" % (len(body), hashlib.md5(body).hexdigest())).encode()
        self.send_response(201)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_PUT = store
    do_POST = store


def url(path):
    return "http://127.0.0.1:%d%s" % (PORT, path)


def codings_traffic(workdir):
    """One curl, one kept-alive connection, ten responses."""
    paths = ["/plain/hello.txt", "/gzip/story.txt", "/deflate/story.txt", "/rawdeflate/page.html",
             "/br/story.txt", "/zstd/page.html", "/chunked/data.bin", "/chunked-gzip/story.txt",
             "/gzip-br/page.html", "/plain/data.bin"]
    args = ["curl", "-s"]
    for path in paths:
        args += ["-o", "/dev/null", url(path)]
    subprocess.run(args, check=True)


def pipelined_traffic(workdir):
    """Requests sent back to back before any answer, HEAD and 204 among
    them; then a close-delimited response on a second connection."""
    requests = [("GET", "/plain/hello.txt"), ("HEAD", "/plain/story.txt"), ("GET", "/gzip/page.html"),
                ("GET", "/nocontent"), ("GET", "/br/hello.txt"), ("GET", "/zstd/story.txt")]
    wire = b""
    for i, (method, path) in enumerate(requests):
        last = i == len(requests) - 1
        wire += ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" %
                 (method, path, "Connection: close\r\n" if last else "")).encode()
    for data in (wire, b"GET /close/story.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(data)
            while s.recv(65536):
                pass


def uploads_traffic(workdir):
    """PUT with curl -T (Expect: 100-continue), POST with --data-binary,
    and a chunked PUT from standard input."""
    for name in ("upload1.bin", "upload2.txt", "upload3.txt"):
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(FILES[name])
    run = lambda *a, **k: subprocess.run(["curl", "-s", "-o", "/dev/null"] + list(a), check=True, **k)
    run("-H", "Expect: 100-continue", "-T", os.path.join(workdir, "upload1.bin"), url("/put/upload1.bin"))
    run("--data-binary", "@" + os.path.join(workdir, "upload2.txt"), url("/post"))
    with open(os.path.join(workdir, "upload3.txt"), "rb") as f:
        run("-T", "-", url("/put/upload3.txt"), stdin=f)


KEEPALIVE_SIZES = [700, 1500, 300, 2500, 9000, 1200, 20000, 800, 400, 3000, 600, 1800]


def keepalive_traffic(workdir):
    """One curl, one kept-alive connection, twelve responses of sizes from
    300 bytes to 20 kB: the capture that segments are removed from."""
    args = ["curl", "-s"]
    for i, size in enumerate(KEEPALIVE_SIZES):
        args += ["-o", "/dev/null", url("/slice/%d/%d" % (i, size))]
    subprocess.run(args, check=True)


def capture(path, traffic, workdir):
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-s", "0", "-U", "--immediate-mode", "-w", path,
                             "tcp port %d" % PORT],
                            stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    traffic(workdir)
    time.sleep(1.0)
    dump.send_signal(signal.SIGINT)
    dump.wait()


def inside(outdir, wanted):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    workdir = tempfile.mkdtemp()
    try:
        for name, traffic in CAPTURES:
            if name in wanted:
                capture(os.path.join(outdir, name), traffic, workdir)
    finally:
        server.shutdown()
        shutil.rmtree(workdir)


CAPTURES = (("http-codings.pcap", codings_traffic),
            ("http-pipelined.pcap", pipelined_traffic),
            ("http-uploads.pcap", uploads_traffic),
            ("http-keepalive.pcap", keepalive_traffic))


def tshark_counts(outdir, names):
    """Writes the counts of names into http-objects.tshark, keeping the
    lines of the other captures."""
    path = os.path.join(outdir, "http-objects.tshark")
    counts = {}
    if os.path.exists(path):
        with open(path) as f:
            counts = dict(line.split() for line in f if line.strip())
    for name in names:
        exported = tempfile.mkdtemp()
        subprocess.run(["tshark", "-r", os.path.join(outdir, name), "-q",
                        "--export-objects", "http," + exported], check=True, capture_output=True)
        counts[name] = str(len(os.listdir(exported)))
        shutil.rmtree(exported)
    with open(path, "w") as f:
        f.writelines("%s %s\n" % (name, counts[name]) for name in counts)


# Of http-keepalive.pcap's responses (from 0), those whose every segment is
# removed, and those that keep only the segment that starts them.
LOST_RESPONSES = (2, 7, 10)
LOST_BODIES = (4, 6)


def remove_segments(outdir):
    """http-keepalive-lost.pcap: http-keepalive.pcap without some of the
    server's segments, removed with editcap, so that holes and runs of
    zeros lie where responses or bodies would be."""
    source = os.path.join(outdir, "http-keepalive.pcap")
    fields = subprocess.run(["tshark", "-r", source, "-T", "fields", "-e", "frame.number", "-e", "tcp.srcport",
                             "-e", "tcp.len", "-e", "tcp.payload"], check=True, capture_output=True,
                            text=True).stdout
    response, dropped = -1, []
    for line in fields.splitlines():
        number, sport, length, payload = (line.split("\t") + [""] * 4)[:4]
        if int(sport) != PORT or int(length) == 0:
            continue
        starts = bytes.fromhex(payload[:16]) == b"HTTP/1.1"
        response += starts
        if response in LOST_RESPONSES or (response in LOST_BODIES and not starts):
            dropped.append(number)
    subprocess.run(["editcap", source, os.path.join(outdir, "http-keepalive-lost.pcap")] + dropped,
                   check=True)
    return dropped


def lost_expectations(outdir):
    """http-keepalive-lost.tshark: what tshark finds in the capture with
    segments removed: the server's segments that start a response, and the
    md5 of each object --export-objects http exports."""
    capture = os.path.join(outdir, "http-keepalive-lost.pcap")
    starts = subprocess.run(["tshark", "-r", capture, "-Y",
                             "tcp.srcport == %d && tcp.payload[0:8] == 48:54:54:50:2f:31:2e:31" % PORT],
                            check=True, capture_output=True, text=True).stdout.splitlines()
    exported = tempfile.mkdtemp()
    subprocess.run(["tshark", "-r", capture, "-q", "--export-objects", "http," + exported], check=True,
                   capture_output=True)
    lines = ["responses %d\n" % len(starts)]
    for name in sorted(os.listdir(exported)):
        with open(os.path.join(exported, name), "rb") as f:
            lines.append("exported %s\n" % hashlib.md5(f.read()).hexdigest())
    shutil.rmtree(exported)
    with open(os.path.join(outdir, "http-keepalive-lost.tshark"), "w") as f:
        f.writelines(lines)


def main():
    outdir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    if len(sys.argv) > 2 and sys.argv[2] == "--inside":
        inside(outdir, sys.argv[3:])
        return
    wanted = sys.argv[2:] or [name for name, _ in CAPTURES]
    subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), outdir, "--inside"] + wanted,
                   check=True)
    with open(os.path.join(outdir, "http-objects.md5"), "w") as f:
        for name in sorted(FILES):
            f.write("%s %s\n" % (hashlib.md5(FILES[name]).hexdigest(), name))
    if "http-keepalive.pcap" in wanted:
        remove_segments(outdir)
        wanted.append("http-keepalive-lost.pcap")
        lost_expectations(outdir)
    if shutil.which("tshark"):
        tshark_counts(outdir, wanted)


if __name__ == "__main__":
    main()
