#!/usr/bin/env python3
"""Makes the capture of served object types from real traffic, once: in a
network namespace of its own (loopback only), nginx serves a PNG, a PDF, a
ZIP, an ELF executable and an MS-DOS/PE executable, some under misleading
names and types (an executable as logo.png), one with a Content-Disposition
name and one percent-encoded path; curl fetches each; tcpdump writes what
crossed loopback.

    sudo python3 tools/make_object_captures.py tests/data/objects

writes served-types.pcap and served-types.expect: per file, the request
path, the md5 of the bytes served, file(1)'s MIME type of them (libmagic's
command, run on the served files, not on what brisand carved), the name a
client would save it under, and whether the declared type contradicts the
content. Needs root (unshare -n), nginx, curl, tcpdump and file."""
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

PORT = 8081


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
        archive.writestr("notes.txt", "what was taken, and when\n" * 40)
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


def inside(outdir):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp()
    os.chmod(root, 0o755)  # nginx's workers read the site as another user
    os.makedirs(os.path.join(root, "tmp"))
    files = site_files()
    for _, on_disk, data, _, _ in files:
        path = os.path.join(root, "site", on_disk)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(root=root, port=PORT))
    capture = os.path.join(outdir, "served-types.pcap")
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-s", "0", "-w", capture, "tcp port %d" % PORT],
                            stderr=subprocess.DEVNULL)
    server = subprocess.Popen(["nginx", "-c", os.path.join(root, "nginx.conf")])
    try:
        time.sleep(1)
        for path, _, _, _, _ in files:
            subprocess.run(["curl", "-sf", "-o", "/dev/null", "http://127.0.0.1:%d%s" % (PORT, path)], check=True)
        time.sleep(1)
    finally:
        server.terminate()
        server.wait()
        dump.terminate()
        dump.wait()
    with open(os.path.join(outdir, "served-types.expect"), "w") as f:
        for path, on_disk, data, name, contradicted in files:
            mime = subprocess.run(["file", "-b", "--mime-type", os.path.join(root, "site", on_disk)],
                                  check=True, capture_output=True, text=True).stdout.strip()
            f.write("\t".join((path, hashlib.md5(data).hexdigest(), mime, name,
                               "contradicted" if contradicted else "-")) + "\n")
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
