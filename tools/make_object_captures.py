#!/usr/bin/env python3
"""Makes the captures of served, uploaded and ranged objects from real
traffic, once: in a network namespace of its own (loopback only), nginx
serves a PNG, a PDF, a ZIP, an ELF executable and an MS-DOS/PE executable,
some under misleading names and types (an executable as logo.png), one with
a Content-Disposition name and one percent-encoded path; curl fetches each;
curl uploads files with -F (and one multipart/mixed body made by Python's
email package) to a small Python server; curl fetches two files in ranges
(-r), one of them with a range never asked for, and one in a request of two
ranges (a multipart/byteranges answer); tcpdump writes what crossed
loopback.

    sudo python3 tools/make_object_captures.py tests/data/objects

writes, from the files themselves, never from brisand:
  served-types.pcap, served-types.expect: per file, the request path, the
    md5 of the bytes served, file(1)'s MIME type of them, the name a client
    would save it under, and whether the declared type contradicts it;
  served-types.sha256: sha256sum's lines of the served files (a hash list
    whose labels are the paths);
  served-types.yara-expect: per path, the rules of served-types.yar that the
    yara command matches on the served file;
  uploads.pcap, uploads.expect: per uploaded part, the request path, the
    form name, the file name as sent, its declared type, its transfer
    encoding and the md5 of the file;
  ranges.pcap, ranges.expect: per ranged path, the md5 of the whole file,
    its size and the ranges never fetched ("-" for none); byteranges.expect:
    the path fetched in two ranges at once, each range and the md5 of its
    bytes.
Needs root (unshare -n), nginx, curl, tcpdump, file and yara."""
import email.charset
import email.mime.application
import email.mime.multipart
import email.mime.text
import email.policy
import hashlib
import http.server
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

PORT = 8081
UPLOAD_PORT = 8082


def png_bytes():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    raw = b"".join(b"\x00" + bytes([(x * 7 + y * 3) % 256 for x in range(3 * 16)]) for y in range(16))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pdf_bytes():
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"]
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)


def zip_bytes():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        notes = zipfile.ZipInfo("notes.txt", (2026, 1, 5, 0, 0, 0))
        notes.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(notes, "what was taken, and when\n" * 40)
    return buffer.getvalue()


def pe_bytes():
    # A DOS stub pointing at a PE header: what file(1) calls a PE32 executable.
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3c, 64)
    coff = struct.pack("<HHIIIHH", 0x14c, 1, 0, 0, 0, 0xe0, 0x0102)
    optional = bytearray(0xe0)
    struct.pack_into("<HBB", optional, 0, 0x10b, 14, 0)
    struct.pack_into("<I", optional, 16, 0x1000)      # entry point
    struct.pack_into("<I", optional, 28, 0x400000)    # image base
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)
    struct.pack_into("<HH", optional, 40, 6, 0)
    struct.pack_into("<H", optional, 68, 2)           # subsystem: GUI
    struct.pack_into("<I", optional, 92, 16)
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    image = bytes(dos) + b"PE\x00\x00" + coff + bytes(optional) + section
    return image + b"\x00" * (0x200 - len(image)) + b"\xc3" + b"\x00" * 0x1ff


# path served, file on disk, bytes, the name a client saves it as, whether
# its declared type contradicts it.
def site_files():
    elf = open("/bin/true", "rb").read()
    return [
        ("/img/photo.png", "img/photo.png", png_bytes(), "photo.png", False),
        ("/docs/annual%20report.pdf", "docs/annual report.pdf", pdf_bytes(), "annual report.pdf", False),
        ("/files/archive.zip", "files/archive.zip", zip_bytes(), "archive.zip", False),
        ("/img/logo.png", "img/logo.png", pe_bytes(), "logo.png", True),          # an executable as an image
        ("/files/tool", "files/tool", elf, "tool", False),                        # octet-stream: says nothing
        ("/download/7", "download/7", pdf_bytes() + b"%second\n", "../../invoice.pdf", False),
    ]


NGINX_CONF = """
daemon off;
worker_processes 1;
error_log {root}/error.log;
pid {root}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    gzip off;
    client_body_temp_path {root}/tmp; proxy_temp_path {root}/tmp; fastcgi_temp_path {root}/tmp;
    uwsgi_temp_path {root}/tmp; scgi_temp_path {root}/tmp;
    server {{
        listen 127.0.0.1:{port};
        root {root}/site;
        location /download/ {{
            types {{ }} default_type application/pdf;
            add_header Content-Disposition 'attachment; filename="../../invoice.pdf"';
        }}
    }}
}}
"""


class upload_handler(http.server.BaseHTTPRequestHandler):
    """Takes any POST whole and answers 200: the client's bytes are what matter."""

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(size + 2)
                if size == 0:
                    break
        else:
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"ok\n")

    def log_message(self, *args):
        pass


def notes_text():
    return "caf\u00e9 = na\u00efve, line after line of notes that quoted-printable must wrap somewhere\n" * 8


# A multipart/mixed body made by the email package (base64 and
# quoted-printable parts), with CRLF line ends as HTTP sends it: its
# Content-Type and body, and the parts' truth.
def mixed_body(files):
    message = email.mime.multipart.MIMEMultipart("mixed", boundary="brisand-mixed-7f3a")
    exe = email.mime.application.MIMEApplication(files["logo.exe"], "vnd.microsoft.portable-executable")
    exe.add_header("Content-Disposition", "attachment", filename="logo.exe")
    message.attach(exe)
    charset = email.charset.Charset("utf-8")
    charset.body_encoding = email.charset.QP
    text = email.mime.text.MIMEText(notes_text(), "plain", charset)
    text.add_header("Content-Disposition", "inline", filename="notes.txt")
    message.attach(text)
    whole = message.as_bytes(policy=email.policy.HTTP)
    body = whole.split(b"\r\n\r\n", 1)[1]
    # The parts as the email package decodes the body sent: the text's
    # line ends are CRLF there, as MIME's canonical text has them.
    sent = email.message_from_bytes(whole)
    parts = [("/mixed", "", part.get_filename(), part.get_content_type(), part["Content-Transfer-Encoding"],
              hashlib.md5(part.get_payload(decode=True)).hexdigest()) for part in sent.get_payload()]
    return message["Content-Type"], body, parts


def upload(root, files):
    """curl's uploads and the multipart/mixed body: the parts they send."""
    for name, data in files.items():
        with open(os.path.join(root, "up", name), "wb") as f:
            f.write(data)
    md5 = {name: hashlib.md5(data).hexdigest() for name, data in files.items()}
    # Each upload: its path, the Host it claims (None: curl's own), its -F
    # arguments and the parts they send.
    uploads = [
        ("/form", None, ["photo=@photo.png", "report=@annual report.pdf;type=application/pdf", "comment=seen at 10:00"],
         [("photo", "photo.png", "image/png", "", md5["photo.png"]),
          ("report", "annual report.pdf", "application/pdf", "", md5["annual report.pdf"])]),
        ("/hostile", "../../outside",
         ["tool=@tool;filename=../../bin/tool", "archive=@archive.zip;filename=a/b\\c.zip"],
         [("tool", "../../bin/tool", "application/octet-stream", "", md5["tool"]),
          ("archive", "a/b\\c.zip", "application/octet-stream", "", md5["archive.zip"])]),
        ("/encoded", None, ["logo=@logo.exe;type=image/png;encoder=base64",
                      "notes=@notes.txt;type=text/plain;encoder=quoted-printable"],
         [("logo", "logo.exe", "image/png", "base64", md5["logo.exe"]),
          ("notes", "notes.txt", "text/plain", "quoted-printable", md5["notes.txt"])]),
    ]
    expected = []
    for path, host, fields, parts in uploads:
        command = ["curl", "-sf", "-o", "/dev/null", "-H", "Expect:"] + (["-H", "Host: " + host] if host else [])
        for field in fields:
            command += ["-F", field]
        subprocess.run(command + ["http://127.0.0.1:%d%s" % (UPLOAD_PORT, path)], cwd=os.path.join(root, "up"),
                       check=True)
        expected += [(path,) + part for part in parts]
    content_type, body, parts = mixed_body(files)
    subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", "Expect:", "-H", "Content-Type: " + content_type,
                    "--data-binary", "@-", "http://127.0.0.1:%d/mixed" % UPLOAD_PORT], input=body, check=True)
    return expected + parts


# Each ranged path, the ranges curl asks for one request each, and those
# never asked for.
RANGED = [
    ("/files/tool", ["0-9999", "10000-19999", "20000-"], "-"),
    ("/docs/annual%20report.pdf", ["0-99", "300-"], "100-299"),
]


# The path fetched in one request of two ranges, and its ranges (first and
# last byte).
BYTERANGES = ("/img/logo.png", [(0, 99), (512, 611)])


def fetch_ranges():
    for path, ranges, _ in RANGED:
        for r in ranges:
            subprocess.run(["curl", "-sf", "-o", "/dev/null", "-r", r, "http://127.0.0.1:%d%s" % (PORT, path)],
                           check=True)
    # Two ranges in one request: nginx answers multipart/byteranges.
    path, ranges = BYTERANGES
    subprocess.run(["curl", "-sf", "-o", "/dev/null", "-r", ",".join("%d-%d" % r for r in ranges),
                    "http://127.0.0.1:%d%s" % (PORT, path)], check=True)


def capture(path, port):
    return subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-s", "0", "-w", path, "tcp port %d" % port],
                            stderr=subprocess.DEVNULL)


def stop(process):
    process.terminate()
    process.wait()


def write_served_truth(outdir, root, files):
    rules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "objects",
                         "served-types.yar")
    with open(os.path.join(outdir, "served-types.expect"), "w") as expect, \
            open(os.path.join(outdir, "served-types.sha256"), "w") as sha256, \
            open(os.path.join(outdir, "served-types.yara-expect"), "w") as yara:
        for path, on_disk, data, name, contradicted in files:
            served = os.path.join(root, "site", on_disk)
            mime = subprocess.run(["file", "-b", "--mime-type", served],
                                  check=True, capture_output=True, text=True).stdout.strip()
            expect.write("\t".join((path, hashlib.md5(data).hexdigest(), mime, name,
                                    "contradicted" if contradicted else "-")) + "\n")
            sha256.write("%s  %s\n" % (hashlib.sha256(data).hexdigest(), path))
            matched = subprocess.run(["yara", rules, served], check=True, capture_output=True, text=True).stdout
            names = sorted(line.split(" ")[0] for line in matched.splitlines())
            yara.write("%s\t%s\n" % (path, ",".join(names) or "-"))


def write_ranged_truth(outdir, root):
    with open(os.path.join(outdir, "ranges.expect"), "w") as f:
        for path, _, missing in RANGED:
            on_disk = os.path.join(root, "site", path.lstrip("/").replace("%20", " "))
            data = open(on_disk, "rb").read()
            f.write("%s\t%s\t%d\t%s\n" % (path, hashlib.md5(data).hexdigest(), len(data), missing))
    path, ranges = BYTERANGES
    data = open(os.path.join(root, "site", path.lstrip("/")), "rb").read()
    with open(os.path.join(outdir, "byteranges.expect"), "w") as f:
        for first, last in ranges:
            piece = hashlib.md5(data[first:last + 1]).hexdigest()
            f.write("%s\t%d-%d/%d\t%s\n" % (path, first, last, len(data), piece))


def inside(outdir):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp()
    os.chmod(root, 0o755)  # nginx's workers read the site as another user
    os.makedirs(os.path.join(root, "tmp"))
    os.makedirs(os.path.join(root, "up"))
    files = site_files()
    for _, on_disk, data, _, _ in files:
        path = os.path.join(root, "site", on_disk)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(root=root, port=PORT))
    server = subprocess.Popen(["nginx", "-c", os.path.join(root, "nginx.conf")])
    uploads = http.server.HTTPServer(("127.0.0.1", UPLOAD_PORT), upload_handler)
    uploader = threading.Thread(target=uploads.serve_forever, daemon=True)
    uploader.start()
    try:
        time.sleep(1)
        dump = capture(os.path.join(outdir, "served-types.pcap"), PORT)
        time.sleep(1)
        for path, _, _, _, _ in files:
            subprocess.run(["curl", "-sf", "-o", "/dev/null", "http://127.0.0.1:%d%s" % (PORT, path)], check=True)
        time.sleep(1)
        stop(dump)
        dump = capture(os.path.join(outdir, "ranges.pcap"), PORT)
        time.sleep(1)
        fetch_ranges()
        time.sleep(1)
        stop(dump)
        dump = capture(os.path.join(outdir, "uploads.pcap"), UPLOAD_PORT)
        time.sleep(1)
        sent = {"photo.png": png_bytes(), "annual report.pdf": pdf_bytes(), "tool": files[4][2],
                "archive.zip": files[2][2], "logo.exe": pe_bytes(), "notes.txt": notes_text().encode()}
        parts = upload(root, sent)
        time.sleep(1)
        stop(dump)
    finally:
        uploads.shutdown()
        stop(server)
    write_served_truth(outdir, root, files)
    write_ranged_truth(outdir, root)
    with open(os.path.join(outdir, "uploads.expect"), "w") as f:
        for part in parts:
            f.write("\t".join(part) + "\n")
    shutil.rmtree(root)


def main():
    outdir = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--inside":
        inside(outdir)
        return
    os.makedirs(outdir, exist_ok=True)
    subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), outdir, "--inside"], check=True)


if __name__ == "__main__":
    main()
