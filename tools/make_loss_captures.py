#!/usr/bin/python3
"""Makes the captures of tests/data/loss: real curl fetching files from
nginx over one HTTP/1.1 keep-alive connection, in cleartext and over TLS
1.2 (AES-128-GCM, curl's key log), on the loopback of a network namespace
of its own, captured with tcpdump; then 1% of the data segments are
removed (seeded), as a lossy tap would. Text files are served gzip, so
chunked; the others with a Content-Length.

The loopback hands tcpdump segments of up to 64 KiB (no segmentation is
needed there): they are cut at 1448 bytes of payload first, the size a
1500-byte link gives, so that a lost segment costs what it costs on a wire.

Also writes, from the captures before the loss, what an independent reading
finds: served.md5 (each served file's MD5), and for each capture a JSON list
of the responses in order with their file, its MD5 and whether every byte
of the response (for TLS: every record that carries one of its bytes) is
still in the lossy capture. The TLS records are opened here with Python's
cryptography package from the key log, not by brisand.

Run as root with Debian's python3 (scapy, cryptography), nginx, curl,
tcpdump and openssl:  /usr/bin/python3 tools/make_loss_captures.py OUTDIR
"""
import hashlib
import hmac
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SEED = 20270105
LOSS = 0.01
SEGMENT_BYTES = 1448
FILES = 150
WORDS = ("evidence flow capture packet segment window stream record header body chunk carve "
         "responder incident host port offset digest hole loss").split()


def make_files(htdocs, rng):
    names = []
    for i in range(FILES):
        size = rng.randint(300, 40000)
        if i % 3 == 2:
            name = "blob%02d.bin" % i
            data = bytes(rng.getrandbits(8) for _ in range(size))
        else:
            name = "text%02d.txt" % i
            text = " ".join(rng.choice(WORDS) + str(rng.randint(0, 999)) for _ in range(size // 7))
            data = text.encode()[:size]
        with open(os.path.join(htdocs, name), "wb") as f:
            f.write(data)
        names.append(name)
    return names


NGINX_CONF = """
daemon off; user root; worker_processes 1; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off; keepalive_requests 10000; keepalive_timeout 60;
    types {{ text/plain txt; application/octet-stream bin; }}
    gzip on; gzip_types text/plain; gzip_min_length 1;
    client_body_temp_path {work}/body; proxy_temp_path {work}/proxy; fastcgi_temp_path {work}/fcgi;
    uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
    server {{ listen 127.0.0.1:8080; root {work}/htdocs; }}
    server {{
        listen 127.0.0.1:8443 ssl; root {work}/htdocs;
        ssl_certificate {work}/cert.pem; ssl_certificate_key {work}/key.pem;
        ssl_protocols TLSv1.2; ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256; ssl_session_tickets off;
    }}
}}
"""


def capture(work, out, port, command, env=None):
    dump = subprocess.Popen(["tcpdump", "-Z", "root", "-i", "lo", "-U", "--immediate-mode", "-s", "0", "-w", out, "tcp port %d" % port],
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL)
    time.sleep(1.5)
    dump.terminate()
    dump.wait()


def fetch_all(work, names):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=work))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", work + "/key.pem",
                    "-out", work + "/cert.pem", "-days", "3650", "-subj", "/CN=loss.test"],
                   check=True, stderr=subprocess.DEVNULL)
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work])
    time.sleep(1)
    try:
        for scheme, port in (("http", 8080), ("https", 8443)):
            command = ["curl", "-sk", "--http1.1", "-H", "Accept-Encoding: gzip"]
            if scheme == "https":
                command += ["--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES128-GCM-SHA256"]
            for name in names:
                command += ["%s://127.0.0.1:%d/%s" % (scheme, port, name), "-o", "/dev/null"]
            env = dict(os.environ, SSLKEYLOGFILE=work + "/keys")
            capture(work, "%s/full-%s.pcap" % (work, scheme), port, command, env)
    finally:
        nginx.terminate()
        nginx.wait()


def resegment(packets):
    from scapy.all import IP, TCP, Raw
    out = []
    for p in packets:
        payload = bytes(p[TCP].payload) if p.haslayer(TCP) else b""
        if len(payload) <= SEGMENT_BYTES:
            out.append(p)
            continue
        for at in range(0, len(payload), SEGMENT_BYTES):
            q = p.copy()
            q[TCP].remove_payload()
            q[TCP].seq = (p[TCP].seq + at) & 0xFFFFFFFF
            if at + SEGMENT_BYTES < len(payload):
                q[TCP].flags = q[TCP].flags & ~0x09  # FIN and PSH on the last piece only
            del q[IP].len, q[IP].chksum, q[TCP].chksum
            q = q / Raw(payload[at:at + SEGMENT_BYTES])
            q.time = p.time
            out.append(q)
    return out


def server_stream(packets, server_port, dropped):
    """The server's bytes by offset from its first byte after the SYN, and
    the stretches the removed segments held."""
    from scapy.all import TCP
    isn = next(p[TCP].seq for p in packets if p.haslayer(TCP) and p[TCP].sport == server_port
               and p[TCP].flags & 0x02)
    data = {}
    lost = []
    for i, p in enumerate(packets):
        if not p.haslayer(TCP) or p[TCP].sport != server_port:
            continue
        payload = bytes(p[TCP].payload)
        if not payload:
            continue
        offset = (p[TCP].seq - isn - 1) & 0xFFFFFFFF
        if i in dropped:
            lost.append((offset, offset + len(payload)))
        else:
            data[offset] = payload
    stream = bytearray()
    for offset in sorted(data):
        stream[offset:offset + len(data[offset])] = data[offset]
    # Retransmissions supply what a removed segment held again.
    kept = [(o, o + len(d)) for o, d in data.items()]
    really_lost = [(a, b) for a, b in lost if not any(ka <= a and b <= kb for ka, kb in kept)]
    return stream, really_lost


def full_stream(packets, server_port):
    stream, _ = server_stream(packets, server_port, set())
    return bytes(stream)


def response_spans(stream):
    """Each response's [start, end) and whether its body is chunked."""
    spans = []
    at = 0
    while at < len(stream):
        head_end = stream.index(b"\r\n\r\n", at) + 4
        head = stream[at:head_end].decode("latin-1").lower()
        fields = dict(line.split(": ", 1) for line in head.split("\r\n")[1:] if ": " in line)
        if fields.get("transfer-encoding") == "chunked":
            end = head_end
            while True:
                line_end = stream.index(b"\r\n", end)
                size = int(stream[end:line_end].split(b";")[0], 16)
                end = line_end + 2 + size + 2
                if size == 0:
                    break
        else:
            end = head_end + int(fields["content-length"])
        spans.append((at, end))
        at = end
    return spans


def tls12_prf(secret, label, seed, length):
    out, a = b"", label + seed
    while len(out) < length:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + label + seed, hashlib.sha256).digest()
    return out[:length]


def tls_plaintext(cipher_stream, client_random, server_random, master):
    """The server's application data, and for each of its records the
    ciphertext stretch and the plaintext stretch it carries."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    block = tls12_prf(master, b"key expansion", server_random + client_random, 40)
    key, salt = block[16:32], block[36:40]
    aead = AESGCM(key)
    plaintext = bytearray()
    records = []
    at, protected, sequence = 0, False, 0
    while at + 5 <= len(cipher_stream):
        kind, length = cipher_stream[at], int.from_bytes(cipher_stream[at + 3:at + 5], "big")
        body = cipher_stream[at + 5:at + 5 + length]
        if kind == 20:
            protected = True
        elif protected:
            nonce = salt + body[:8]
            aad = sequence.to_bytes(8, "big") + bytes([kind]) + cipher_stream[at + 1:at + 3] + \
                (length - 24).to_bytes(2, "big")
            opened = aead.decrypt(nonce, body[8:], aad)
            sequence += 1
            if kind == 23:
                records.append(((at, at + 5 + length), (len(plaintext), len(plaintext) + len(opened))))
                plaintext += opened
        at += 5 + length
    return bytes(plaintext), records


def hellos_randoms(stream_client, stream_server):
    # The ClientHello's and ServerHello's randoms: 32 bytes after the
    # handshake header (4) and version (2) of each first record.
    return stream_client[11:43], stream_server[11:43]


def expectations(full, lossy_dropped, names, served, scheme, keys):
    from scapy.all import TCP
    port = 8080 if scheme == "http" else 8443
    _, lost = server_stream(full, port, lossy_dropped)
    stream = full_stream(full, port)
    if scheme == "http":
        spans = response_spans(stream)
        touched = [any(a < e and s < b for a, b in lost) for s, e in spans]
    else:
        client = bytes(full_client_stream(full, port))
        client_random, server_random = hellos_randoms(client, stream)
        master = bytes.fromhex(keys[client_random.hex()])
        plaintext, records = tls_plaintext(stream, client_random, server_random, master)
        spans = response_spans(plaintext)
        lost_records = [plain for cipher, plain in records if any(a < cipher[1] and cipher[0] < b for a, b in lost)]
        touched = [any(a < e and s < b for a, b in lost_records) for s, e in spans]
    assert len(spans) == len(names), (scheme, len(spans), len(names))
    return [{"file": n, "md5": served[n], "whole_on_wire": not t} for n, t in zip(names, touched)]


def full_client_stream(packets, server_port):
    from scapy.all import TCP
    isn = next(p[TCP].seq for p in packets if p.haslayer(TCP) and p[TCP].dport == server_port
               and p[TCP].flags & 0x02)
    stream = bytearray()
    for p in packets:
        if p.haslayer(TCP) and p[TCP].dport == server_port and bytes(p[TCP].payload):
            offset = (p[TCP].seq - isn - 1) & 0xFFFFFFFF
            payload = bytes(p[TCP].payload)
            stream[offset:offset + len(payload)] = payload
    return stream


def main():
    out = os.path.abspath(sys.argv[1])
    if os.environ.get("BRISAND_IN_NETNS") != "1":
        os.environ["BRISAND_IN_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable] + sys.argv)
    from scapy.all import TCP, rdpcap, wrpcap
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    work = tempfile.mkdtemp()
    try:
        os.makedirs(work + "/htdocs")
        names = make_files(work + "/htdocs", rng)
        served = {}
        for n in names:
            with open(os.path.join(work, "htdocs", n), "rb") as f:
                served[n] = hashlib.md5(f.read()).hexdigest()
        fetch_all(work, names)
        keys = {}
        with open(work + "/keys") as f:
            for line in f:
                label, random_hex, secret = line.split()
                if label == "CLIENT_RANDOM":
                    keys[random_hex.lower()] = secret
        with open(os.path.join(out, "served.md5"), "w") as f:
            for n in names:
                f.write("%s  %s\n" % (served[n], n))
        shutil.copy(work + "/keys", os.path.join(out, "tls12-loss.keys"))
        for scheme in ("http", "https"):
            full = resegment(rdpcap("%s/full-%s.pcap" % (work, scheme)))
            drop_rng = random.Random(SEED + len(scheme))
            dropped = {i for i, p in enumerate(full)
                       if p.haslayer(TCP) and bytes(p[TCP].payload) and drop_rng.random() < LOSS}
            base = "curl-loss" if scheme == "http" else "curl-tls-loss"
            wrpcap(os.path.join(out, base + ".pcap"), [p for i, p in enumerate(full) if i not in dropped])
            with open(os.path.join(out, base + ".expect.json"), "w") as f:
                json.dump(expectations(full, dropped, names, served, scheme, keys), f, indent=0)
                f.write("\n")
            print(base, len(full), "packets,", len(dropped), "removed")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
