#!/bin/sh
# Makes tests/data/smtp.pcap and its truth: in a network namespace of its
# own, a sink (tools/mail/smtp_sink.py) receives two messages with
# attachments from swaks (DATA, AUTH LOGIN, a line that needs dot-stuffing,
# an encoded-word Subject) and one in BDAT chunks; tcpdump records it all.
# The received messages, the attachments sent, their md5s (sent.md5), the
# capture with 1% of its segments left out (smtp-loss.pcap) and tshark's
# export of the messages (tshark-imf-N.eml) are written to OUT.
# Run as root: sh tools/mail/make_smtp_capture.sh OUT
set -eu
OUT=$(realpath "$1")
HERE=$(dirname "$(realpath "$0")")
mkdir -p "$OUT"
exec unshare -n sh -eu -c '
OUT=$1; HERE=$2
# Segments no larger than on Ethernet, so that a message spans many of them.
ip link set lo mtu 1500 up
cd "$OUT"
# The attachments: bytes no encoding leaves alone, and text with long lines.
head -c 40000 /dev/urandom > attach.bin
python3 -c "print(\"\".join(\"line %d caf\\u00e9 = equals \" % i * 3 for i in range(40)))" > attach.txt
printf "First line\n.starts with a dot\n..two dots\nlast\n" > body.txt
tcpdump -i lo -w smtp.pcap -s 0 -U tcp port 25 2>/dev/null &
DUMP=$!
/usr/bin/python3 "$HERE/smtp_sink.py" "$OUT" 25 &
SINK=$!
sleep 1
swaks --silent 2 --server 127.0.0.1 --to carol@example.net --from alice@example.org \
    --auth LOGIN --auth-user alice --auth-password secret-a \
    --header "Subject: =?UTF-8?B?UmFwcG9ydCDDqXTDqQ==?= <script>" --header "Message-ID: <m1@example.org>" \
    --body body.txt --attach-type application/octet-stream --attach-name attach.bin --attach @attach.bin \
    --attach-type text/plain --attach-name "a&b.txt" --attach @attach.txt
/usr/bin/python3 - <<PY
from email.message import EmailMessage
m = EmailMessage()
m["From"] = "Bob <bob@example.org>"; m["To"] = "carol@example.net"; m["Subject"] = "chunked"
m["Message-ID"] = "<m2@example.org>"; m["Date"] = "Tue, 05 Jan 2027 03:00:00 +0000"
m.set_content("Chunked body.\n")
m.add_attachment(open("attach.bin", "rb").read(), maintype="application", subtype="octet-stream", filename="second.bin")
open("bdat-sent.eml", "wb").write(bytes(m).replace(b"\n", b"\r\n") if b"\r\n" not in bytes(m) else bytes(m))
PY
/usr/bin/python3 "$HERE/bdat_client.py" bdat-sent.eml 1000
sleep 1
kill $SINK; kill $DUMP; wait $DUMP || true
# A session that turns to TLS after STARTTLS, its keys logged: its own
# capture, so that the others stay as they were made.
openssl req -x509 -newkey rsa:2048 -nodes -keyout sink.key -out sink.crt -days 2 -subj /CN=sink 2>/dev/null
tcpdump -i lo -w smtp-starttls.pcap -s 0 -U tcp port 25 2>/dev/null &
DUMP=$!
/usr/bin/python3 "$HERE/smtp_sink.py" "$OUT" 25 &
SINK=$!
sleep 1
/usr/bin/python3 - <<PY
import smtplib, ssl
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.keylog_filename = "smtp-starttls.keys"
with smtplib.SMTP("127.0.0.1", 25) as client:
    client.ehlo("tls.test")
    client.starttls(context=context)
    client.ehlo("tls.test")
    client.sendmail("dave@example.org", ["erin@example.net"], b"Subject: hidden\r\n\r\nunder TLS\r\n")
PY
sleep 1
kill $SINK; kill $DUMP; wait $DUMP || true
rm -f sink.key sink.crt received-3.eml
rm -f body.txt
# One segment in a hundred of those with payload left out, as a capture
# that lost them would have it.
/usr/bin/python3 - <<PY
from scapy.all import rdpcap, wrpcap, TCP, Raw
packets = rdpcap("smtp.pcap")
kept, with_payload = [], 0
for p in packets:
    if p.haslayer(TCP) and p.haslayer(Raw):
        with_payload += 1
        if with_payload % 100 == 40:
            continue
    kept.append(p)
wrpcap("smtp-loss.pcap", kept)
PY
# What tshark exports of the messages, under a name without the Subject
# it takes for one.
tshark -r smtp.pcap -q --export-objects imf,tshark-imf >/dev/null
n=0; for f in tshark-imf/*; do n=$((n + 1)); mv "$f" "tshark-imf-$n.eml"; done; rmdir tshark-imf
md5sum attach.bin attach.txt received-1.eml received-2.eml > sent.md5
' sh "$OUT" "$HERE"
