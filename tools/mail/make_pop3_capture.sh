#!/bin/sh
# Makes tests/data/mail/pop3.pcap, imap.pcap and their truth: in a network namespace of
# its own, Dovecot (a configuration of its own under a temporary
# directory) serves a maildir of two messages, one with a binary and a
# quoted-printable attachment and a line that needs dot-stuffing, to
# Python's poplib, which logs in with USER and PASS and asks CAPA, STAT,
# LIST, UIDL, TOP and RETR of each, then to imaplib, which fetches a
# header and both messages; tcpdump records each. The messages as
# stored (pop3-1.eml, pop3-2.eml), the attachments and their md5s
# (pop3-sent.md5) are written to OUT, with the captures and pop3-loss.pcap,
# imap-loss.pcap (the fortieth segment with payload left out).
# Run as root: sh tools/mail/make_pop3_capture.sh OUT
set -eu
OUT=$(realpath "$1")
mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
unshare -n sh -eu -c '
OUT=$1; WORK=$2
# Segments no larger than on Ethernet: without offloads the capture
# holds them as sent, not as super-packets.
ip link set lo mtu 1500 up
ethtool -K lo gso off tso off gro off >/dev/null 2>&1 || true
cd "$OUT"
chmod 755 "$WORK"
mkdir -p "$WORK/Maildir/cur" "$WORK/Maildir/new" "$WORK/Maildir/tmp" "$WORK/run"
head -c 30000 /dev/urandom > pop3-attach.bin
/usr/bin/python3 - "$WORK" <<PY
import sys
from email.message import EmailMessage
from email.policy import SMTP
work = sys.argv[1]
m = EmailMessage(policy=SMTP)
m["From"] = "=?utf-8?q?Fr=C3=A9d?= <fred@example.org>"; m["To"] = "gina@example.net"
m["Subject"] = "pop3 with attachments"; m["Message-ID"] = "<p1@example.org>"
m["Date"] = "Tue, 05 Jan 2027 03:00:00 +0000"
m.set_content("First line\n.starts with a dot\nend\n")
m.add_attachment(open("pop3-attach.bin", "rb").read(), maintype="application", subtype="octet-stream",
                 filename="data.bin")
text = ("caf\u00e9 = line %d " * 20 + "\n") * 30
open("pop3-attach.txt", "w").write(text)
m.add_attachment(text, subtype="plain", cte="quoted-printable", filename="notes.txt")
open("pop3-1.eml", "wb").write(bytes(m))
n = EmailMessage(policy=SMTP)
n["From"] = "hal@example.org"; n["To"] = "gina@example.net"; n["Subject"] = "short"
n["Message-ID"] = "<p2@example.org>"
n.set_content("Just text.\n")
open("pop3-2.eml", "wb").write(bytes(n))
# Stored with LF line ends, as maildir keeps them; the server sends CRLF.
for i, name in enumerate(("pop3-1.eml", "pop3-2.eml")):
    open("%s/Maildir/cur/%d.msg:2,S" % (work, i + 1), "wb").write(open(name, "rb").read().replace(b"\r\n", b"\n"))
PY
cat > "$WORK/users" <<USERS
gina:{PLAIN}secret-g
USERS
cat > "$WORK/dovecot.conf" <<CONF
protocols = pop3 imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
base_dir = $WORK/run
state_dir = $WORK/run
log_path = $WORK/dovecot.log
mail_location = maildir:$WORK/Maildir
pop3_uidl_format = %08Xu%08Xv
default_internal_user = root
default_login_user = dovenull
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = $WORK/users
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=$WORK
}
CONF
chown -R dovecot:dovecot "$WORK/Maildir"
tcpdump -i lo -w pop3.pcap -s 0 -U tcp port 110 2>/dev/null &
DUMP=$!
dovecot -c "$WORK/dovecot.conf"
# Whatever fails below, neither is left running.
trap "doveadm -c $WORK/dovecot.conf stop 2>/dev/null; kill $DUMP 2>/dev/null" EXIT
sleep 1
/usr/bin/python3 - <<PY
import poplib
client = poplib.POP3("127.0.0.1", 110)
client.capa()
client.user("gina")
client.pass_("secret-g")
client.stat()
client.list()
client.uidl()
client.top(1, 3)
client.retr(1)
client.retr(2)
client.quit()
PY
sleep 1
kill $DUMP; wait $DUMP || true
# The same maildir over IMAP: a header fetch (a literal that is no
# message), both messages by BODY[], the second again by RFC822.
tcpdump -i lo -w imap.pcap -s 0 -U tcp port 143 2>/dev/null &
DUMP=$!
trap "doveadm -c $WORK/dovecot.conf stop 2>/dev/null; kill $DUMP 2>/dev/null" EXIT
sleep 1
/usr/bin/python3 - <<PY
import imaplib
client = imaplib.IMAP4("127.0.0.1", 143)
client.login("gina", "secret-g")
client.select("INBOX", readonly=True)
client.fetch("1", "(BODY.PEEK[HEADER])")
client.fetch("1:2", "(FLAGS BODY.PEEK[])")
client.fetch("2", "(RFC822)")
client.logout()
PY
sleep 1
doveadm -c "$WORK/dovecot.conf" stop
kill $DUMP; wait $DUMP || true
trap - EXIT
/usr/bin/python3 - <<PY
from scapy.all import rdpcap, wrpcap, TCP, Raw
# The fortieth segment with payload goes: one of a message.
for name, lost in (("pop3", 40), ("imap", 40)):
    kept, with_payload = [], 0
    for p in rdpcap(name + ".pcap"):
        if p.haslayer(TCP) and p.haslayer(Raw):
            with_payload += 1
            if with_payload % 100 == lost:
                continue
        kept.append(p)
    wrpcap(name + "-loss.pcap", kept)
PY
# The text attachment as its reader gets it: quoted-printable carries its
# line breaks as CRLF.
md5sum pop3-1.eml pop3-2.eml pop3-attach.bin > pop3-sent.md5
/usr/bin/python3 -c "import hashlib; print(hashlib.md5(open(\"pop3-attach.txt\", \"rb\").read().replace(b\"\\n\", b\"\\r\\n\")).hexdigest() + \"  pop3-attach.txt\")" >> pop3-sent.md5
' sh "$OUT" "$WORK"
