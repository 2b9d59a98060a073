#!/usr/bin/env python3
"""Makes the FTP captures from real traffic, once: in a network namespace of
its own (loopback only), pyftpdlib serves a directory; curl fetches and
uploads files over passive (EPSV, PASV) and active (EPRT, PORT) data
connections, in binary and ASCII type, lists a directory, and resumes a
download with REST; tcpdump writes what crossed loopback.

    sudo /usr/bin/python3 tools/make_ftp_captures.py tests/data/ftp

writes ftp-transfers.pcap, and ftp-transfers.md5: one line per transfer,
"<md5> <command> <name> <type>", the md5 of the bytes as the server holds
them (the file sent, or the file received), which the carved objects must
match; then ftp-lossy.pcap, the capture with 1% of its segments that carry
bytes left out, and ftp-transfers.tshark, what tshark's --export-objects
ftp-data exports ("<md5> <size> <name>"). With --derive-only, only the
last two, from the capture there. Needs root (unshare -n),
python3-pyftpdlib, vsftpd, curl, lftp, tcpdump and tshark."""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

PORT = 21
USER, PASSWORD = "analyst", "s3cret-pass"


def served_files():
    rng = random.Random(35)
    binary = bytes(rng.randrange(256) for _ in range(60000))
    text = "".join("line %d of the evidence log, kept for the record\n" % n for n in range(500)).encode()
    return {
        "evidence.bin": binary,
        "notes.txt": text,
        "small.dat": bytes(range(256)) * 3,
        "empty.txt": b"",
        "sub dir/inner;name.txt": b"a name with a space and a semicolon\n" * 20,
    }


def uploads():
    rng = random.Random(36)
    return {
        "upload.bin": bytes(rng.randrange(256) for _ in range(70000)),
        "upload.txt": "".join("uploaded line %d\n" % n for n in range(400)).encode(),
    }


def serve(root):
    code = (
        "import sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "a = DummyAuthorizer()\n"
        "a.add_user(%r, %r, sys.argv[1], perm='elradfmwMT')\n"
        "h = FTPHandler\n"
        "h.authorizer = a\n"
        "h.permit_foreign_addresses = True\n"
        "h.passive_ports = range(40000, 40100)\n"
        "FTPServer(('127.0.0.1', %d), h).serve_forever()\n" % (USER, PASSWORD, PORT))
    return subprocess.Popen([sys.executable, "-c", code, root], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def curl(*args):
    subprocess.run(["curl", "-s", "-S", "--user", "%s:%s" % (USER, PASSWORD)] + list(args), check=True,
                   stdout=subprocess.DEVNULL)


def url(name):
    return "ftp://127.0.0.1:%d/%s" % (PORT, name.replace(" ", "%20").replace(";", "%3B"))


def transfers(root, work):
    """The sessions: each a curl run over one control connection."""
    lines = []
    files = served_files()
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    out = os.path.join(work, "got")
    # Passive binary (EPSV), then PASV, then active (EPRT and PORT).
    curl(url("evidence.bin"), "-o", out)
    lines.append((files["evidence.bin"], "RETR", "evidence.bin", "I"))
    curl("--disable-epsv", url("small.dat"), "-o", out)
    lines.append((files["small.dat"], "RETR", "small.dat", "I"))
    curl("-P", "127.0.0.1", url("evidence.bin"), "-o", out)
    lines.append((files["evidence.bin"], "RETR", "evidence.bin", "I"))
    curl("-P", "127.0.0.1", "--disable-eprt", url("small.dat"), "-o", out)
    lines.append((files["small.dat"], "RETR", "small.dat", "I"))
    # ASCII: the wire carries CRLF line ends, the server's file LF.
    curl("-B", url("notes.txt"), "-o", out)
    lines.append((files["notes.txt"], "RETR", "notes.txt", "A"))
    curl("-B", "-P", "127.0.0.1", url("notes.txt"), "-o", out)
    lines.append((files["notes.txt"], "RETR", "notes.txt", "A"))
    # A name with a space and a semicolon, a directory change, an empty file.
    curl(url("sub dir/inner;name.txt"), "-o", out)
    lines.append((files["sub dir/inner;name.txt"], "RETR", "inner;name.txt", "I"))
    curl(url("empty.txt"), "-o", out)
    lines.append((b"", "RETR", "empty.txt", "I"))
    # Resumed: the first 40,000 bytes are already here.
    with open(out, "wb") as f:
        f.write(files["evidence.bin"][:40000])
    curl("-C", "-", url("evidence.bin"), "-o", out)
    lines.append((files["evidence.bin"][40000:], "RETR", "evidence.bin", "I"))
    # Two transfers over one control connection.
    curl(url("small.dat"), "-o", out, url("notes.txt"), "-o", out + "2")
    lines.append((files["small.dat"], "RETR", "small.dat", "I"))
    lines.append((files["notes.txt"], "RETR", "notes.txt", "I"))
    # Listings, passive and active.
    curl(url(""), "-o", out)
    curl("-P", "127.0.0.1", "--list-only", url(""), "-o", out)
    # Uploads, binary passive and ASCII active.
    ups = uploads()
    for name, data in ups.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    curl("-T", os.path.join(work, "upload.bin"), url("upload.bin"))
    curl("-B", "-P", "127.0.0.1", "-T", os.path.join(work, "upload.txt"), url("upload.txt"))
    for name in ups:
        with open(os.path.join(root, name), "rb") as f:
            lines.append((f.read(), "STOR", name, "I" if name.endswith(".bin") else "A"))
    return lines


VSFTPD_PORT = 21


def vsftpd_transfers(work):
    """vsftpd tells the size in its 150 reply; anonymous, ASCII converted."""
    root = os.path.join(work, "anon")
    os.makedirs(root)
    files = served_files()
    for name in ("evidence.bin", "notes.txt"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(files[name])
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    config = os.path.join(work, "vsftpd.conf")
    with open(config, "w") as f:
        f.write("listen=YES\nlisten_address=127.0.0.2\nlisten_port=%d\nanonymous_enable=YES\n"
                "local_enable=NO\nanon_root=%s\nno_anon_password=YES\nascii_download_enable=YES\n"
                "pasv_min_port=40200\npasv_max_port=40300\nbackground=NO\nrun_as_launching_user=YES\n"
                "seccomp_sandbox=NO\nport_enable=YES\nconnect_from_port_20=NO\n" % (VSFTPD_PORT, root))
    server = subprocess.Popen(["vsftpd", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    base = "ftp://127.0.0.2:%d/" % VSFTPD_PORT
    out = os.path.join(work, "got")
    try:
        subprocess.run(["curl", "-s", "-S", base + "evidence.bin", "-o", out], check=True)
        subprocess.run(["curl", "-s", "-S", "-B", "-P", "-", base + "notes.txt", "-o", out], check=True)
        # lftp sends the command before it opens the data connection, as
        # tshark's export of transfers expects.
        for passive in ("on", "off"):
            script = ("set ftp:passive-mode %s; set ftp:prefer-epsv no; set xfer:clobber on; set net:max-retries 1; "
                      "get -O %s evidence.bin; get -a -O %s notes.txt; bye" % (passive, work, work))
            subprocess.run(["lftp", "-e", script, base], check=True, stdout=subprocess.DEVNULL)
    finally:
        server.terminate()
        server.wait()
    got = [(files["evidence.bin"], "RETR", "evidence.bin", "I"), (files["notes.txt"], "RETR", "notes.txt", "A")]
    return got * 3


def inside(outdir):
    # An Ethernet MTU, so a transfer is many segments as on a real network.
    subprocess.run(["ip", "link", "set", "lo", "mtu", "1500", "up"], check=True)
    work = tempfile.mkdtemp()
    root = os.path.join(work, "root")
    os.makedirs(root)
    capture = os.path.join(outdir, "ftp-transfers.pcap")
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-s", "0", "-w", capture, "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = serve(root)
    time.sleep(1.5)
    try:
        lines = transfers(root, work)
        lines += vsftpd_transfers(work)
    finally:
        time.sleep(1)
        server.terminate()
        dump.terminate()
        dump.wait()
        server.wait()
    with open(os.path.join(outdir, "ftp-transfers.md5"), "w") as f:
        for data, command, name, kind in lines:
            f.write("%s %s %s %s\n" % (hashlib.md5(data).hexdigest(), command, name, kind))
    shutil.rmtree(work)


def payload_length(frame):
    """The TCP payload length of an Ethernet frame with IPv4, else 0."""
    if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
        return 0
    ihl = (frame[14] & 15) * 4
    total = struct.unpack(">H", frame[16:18])[0]
    tcp = 14 + ihl
    return total - ihl - (frame[tcp + 12] >> 4) * 4


def lose_segments(source, lossy, fraction, seed):
    """The capture with a fraction of its segments that carry bytes left out."""
    rng = random.Random(seed)
    with open(source, "rb") as f:
        blob = f.read()
    out = [blob[:24]]
    at = 24
    while at + 16 <= len(blob):
        caplen = struct.unpack("<I", blob[at + 8:at + 12])[0]
        record = blob[at:at + 16 + caplen]
        at += 16 + caplen
        if payload_length(record[16:]) > 0 and rng.random() < fraction:
            continue
        out.append(record)
    with open(lossy, "wb") as f:
        f.write(b"".join(out))


def derive(outdir):
    """What the tests compare with: the capture with 1% of its segments
    lost, and the objects tshark exports (md5, size, name), sorted."""
    capture = os.path.join(outdir, "ftp-transfers.pcap")
    lose_segments(capture, os.path.join(outdir, "ftp-lossy.pcap"), 0.01, 35)
    exported = tempfile.mkdtemp()
    subprocess.run(["tshark", "-r", capture, "--export-objects", "ftp-data," + exported], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = []
    for name in os.listdir(exported):
        with open(os.path.join(exported, name), "rb") as f:
            data = f.read()
        lines.append("%s %d %s\n" % (hashlib.md5(data).hexdigest(), len(data), name))
    with open(os.path.join(outdir, "ftp-transfers.tshark"), "w") as f:
        f.writelines(sorted(lines))
    shutil.rmtree(exported)


def main():
    outdir = os.path.abspath(sys.argv[1])
    os.makedirs(outdir, exist_ok=True)
    if "--inside" in sys.argv:
        inside(outdir)
        return
    if "--derive-only" not in sys.argv:
        subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), outdir, "--inside"], check=True)
    derive(outdir)


if __name__ == "__main__":
    main()
