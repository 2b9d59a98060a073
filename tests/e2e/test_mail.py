"""SMTP messages carved from real traffic (tests/data/mail, made by
tools/mail/make_smtp_capture.sh): swaks sent one message by DATA with
AUTH LOGIN, a dot-stuffed line, an encoded-word Subject and two
attachments; a raw client sent one by BDAT chunks with AUTH PLAIN. The
truth is what the sink received and the attachments sent (sent.md5);
tshark's export of the DATA message (tshark-imf-1.eml) must be among the
objects too; smtp-loss.pcap is the capture with one segment in a hundred
left out; smtp-starttls.pcap a session of Python's smtplib that turned to
TLS after STARTTLS (its keys in smtp-starttls.keys). pop3.pcap
(tools/mail/make_pop3_capture.sh) is Dovecot serving two messages to
Python's poplib, which asks CAPA, LIST, UIDL and TOP as well as RETR; the
truth is the messages as stored and the attachments (pop3-sent.md5);
tshark exports nothing of it. imap.pcap is the same maildir fetched by
imaplib (a header, both messages by BODY[], the second by RFC822).
pop3-loss.pcap and imap-loss.pcap lack their fortieth segment with
payload, one of the first message."""
import json
import os
import re
import xml.etree.ElementTree as ET

import e2e_util as e

MAIL = "mail"


def sent_md5s(name="sent.md5"):
    with open(e.data(os.path.join(MAIL, name))) as f:
        return {name: md5 for md5, name in (line.split() for line in f)}


class Mail(e.TempDirTestCase):
    def carve(self, capture):
        out = self.path("out-" + capture)
        status, _, err = e.run(["-AO", "-o", out, "--json", self.path(capture + ".json"),
                                "-r", e.data(os.path.join(MAIL, capture))])
        self.assertEqual((status, err), (0, ""))
        return ET.parse(os.path.join(out, "report.xml")).getroot()

    def damaged_roles(self, capture, lossy):
        """The roles of lossy's objects that say they are damaged; every
        other object must equal its namesake carved from capture."""
        whole = {os.path.basename(run.findtext("filename")): run.findtext("hashdigest")
                 for _, run in self.mail_entries(self.carve(capture))}
        damaged = []
        for facts, run in self.mail_entries(self.carve(lossy)):
            name = os.path.basename(run.findtext("filename"))
            if run.find("coverage") is not None:
                self.assertEqual(facts.get("outcome"), "damaged", name)
                damaged.append(facts.get("object"))
            else:
                # No mark: then the bytes are those the whole capture gives.
                self.assertEqual(run.findtext("hashdigest"), whole[name], name)
                self.assertIsNone(facts.get("outcome"), name)
        return sorted(damaged)

    def mail_entries(self, root):
        """(object element, byte_run) of every mail object, in order."""
        return [(run.find("mail_object"), run) for run in root.iter("byte_run") if run.find("mail_object") is not None]

    def test_every_message_and_attachment_sent_is_carved_byte_for_byte(self):
        root = self.carve("smtp.pcap")
        carved = {}
        for facts, run in self.mail_entries(root):
            self.assertEqual(e.md5_file(run.findtext("filename")), run.findtext("hashdigest"))
            carved.setdefault(run.findtext("hashdigest"), []).append((facts.get("object"), facts.get("command")))
        sent = sent_md5s()
        self.assertEqual(carved[sent["received-1.eml"]], [("message", "DATA")])
        self.assertEqual(carved[sent["received-2.eml"]], [("message", "BDAT")])
        # The binary attachment went in both messages; the text one in the first.
        self.assertEqual(sorted(carved[sent["attach.bin"]]), [("part", "BDAT"), ("part", "DATA")])
        self.assertEqual(carved[sent["attach.txt"]], [("part", "DATA")])

    def test_the_record_names_sender_user_and_subject_and_never_a_password(self):
        root = self.carve("smtp.pcap")
        messages = {facts.get("command"): facts for facts, _ in self.mail_entries(root)
                    if facts.get("object") == "message"}
        data, bdat = messages["DATA"], messages["BDAT"]
        self.assertEqual((data.get("user"), data.get("mail_from"), data.get("rcpt_to")),
                         ("alice", "alice@example.org", "carol@example.net"))
        self.assertEqual(data.get("subject"), "Rapport \u00e9t\u00e9 <script>")  # decoded, escaped in the XML
        self.assertEqual((bdat.get("user"), bdat.get("from"), bdat.get("subject"), bdat.get("message_id"),
                          bdat.get("date")),
                         ("bob", "Bob <bob@example.org>", "chunked", "<m2@example.org>",
                          "Tue, 05 Jan 2027 03:00:00 +0000"))
        sessions = [element.attrib for element in root.iter("mail")]
        self.assertEqual(sorted((s["user"], s["auth_mechanism"], s["messages"]) for s in sessions),
                         [("alice", "LOGIN", "1"), ("bob", "PLAIN", "1")])
        with open(self.path("smtp.pcap.json")) as f:
            lines = [json.loads(line) for line in f]
        subjects = [m["subject"] for line in lines for m in line["brisand"].get("mail_messages", [])]
        self.assertEqual(sorted(subjects), ["Rapport \u00e9t\u00e9 <script>", "chunked"])
        for report in (os.path.join(self.path("out-smtp.pcap"), "report.xml"), self.path("smtp.pcap.json")):
            with open(report, encoding="utf-8", errors="replace") as f:
                self.assertNotIn("secret", f.read())

    def test_what_tshark_exports_is_among_the_objects(self):
        # tshark keeps the dot-stuffing and leaves off the CRLF that ends the
        # last line (it takes it for the terminator's): undone, its export is
        # the message as the server received it.
        with open(e.data(os.path.join(MAIL, "tshark-imf-1.eml")), "rb") as f:
            exported = re.sub(rb"(?m)^\.", b"", f.read()) + b"\r\n"
        root = self.carve("smtp.pcap")
        digests = {run.findtext("hashdigest") for facts, run in self.mail_entries(root)}
        self.assertIn(e.md5_bytes(exported), digests)
        self.assertIn(sent_md5s()["received-1.eml"], {e.md5_bytes(exported)})

    def test_a_lost_segment_marks_damage_and_leaves_whole_parts_whole(self):
        # The lost segments were an envelope line, which costs no message
        # byte, and a BDAT chunk of the attachment: that message and that
        # part are damaged, its text part and the other message whole.
        self.assertEqual(self.damaged_roles("smtp.pcap", "smtp-loss.pcap"), ["message", "part"])
        root = ET.parse(os.path.join(self.path("out-smtp-loss.pcap"), "report.xml")).getroot()
        self.assertIn(sent_md5s()["received-1.eml"], {run.findtext("hashdigest") for _, run in self.mail_entries(root)})

    def test_the_page_lists_the_objects_with_command_user_and_damage(self):
        out = self.path("out")
        status, _, err = e.run(["-AO", "--html", self.path("index.html"), "-o", out,
                                "-r", e.data(os.path.join(MAIL, "smtp-loss.pcap"))])
        self.assertEqual((status, err), (0, ""))
        with open(self.path("index.html"), encoding="utf-8") as f:
            rows = [r for r in e.page_rows(f.read(), "objects") if r["request"].startswith("SMTP ")]
        listed = sorted((r["request"], r["host"], r["md5"], r["damaged"]) for r in rows)
        root = ET.parse(os.path.join(out, "report.xml")).getroot()
        recorded = []
        for facts, run in self.mail_entries(root):
            request = "SMTP %s %s" % (facts.get("command"), facts.get("subject"))
            recorded.append((request, facts.get("user"), run.findtext("hashdigest"),
                             1 if run.find("coverage") is not None else 0))
        self.assertEqual(listed, sorted(recorded))
        self.assertEqual(sum(r["damaged"] for r in rows), 2)

    def test_starttls_is_noted_where_the_tls_bytes_begin(self):
        out = self.path("out")
        status, _, err = e.run(["-AO", "--tls-keylog", e.data(os.path.join(MAIL, "smtp-starttls.keys")), "-o", out,
                                "-r", e.data(os.path.join(MAIL, "smtp-starttls.pcap"))])
        self.assertEqual((status, err), (0, ""))
        root = ET.parse(os.path.join(out, "report.xml")).getroot()
        sessions = [(element, fileobject) for fileobject in root.iter("fileobject")
                    for element in fileobject.iter("mail")]
        self.assertEqual(len(sessions), 1)
        session, fileobject = sessions[0]
        self.assertEqual((session.get("starttls"), session.get("messages")), ("yes", "0"))
        with open(fileobject.findtext("filename"), "rb") as f:
            client = f.read()
        offset = int(session.get("starttls_offset"))
        self.assertTrue(client[:offset].upper().endswith(b"STARTTLS\r\n"))
        self.assertEqual(client[offset:offset + 2], b"\x16\x03")  # a TLS handshake record


    def test_every_pop3_message_retrieved_and_its_attachments_are_carved(self):
        root = self.carve("pop3.pcap")
        carved = {}
        for facts, run in self.mail_entries(root):
            self.assertEqual(e.md5_file(run.findtext("filename")), run.findtext("hashdigest"))
            self.assertEqual((facts.get("protocol"), facts.get("command"), facts.get("user")), ("pop3", "RETR", "gina"))
            carved.setdefault(run.findtext("hashdigest"), []).append(facts.get("object"))
        sent = sent_md5s("pop3-sent.md5")
        for name, role in (("pop3-1.eml", "message"), ("pop3-2.eml", "message"), ("pop3-attach.bin", "part"),
                           ("pop3-attach.txt", "part")):
            self.assertEqual(carved.get(sent[name]), [role], name)
        # Neither TOP's head nor LIST's lines are taken for a message.
        messages = [facts for facts, _ in self.mail_entries(root) if facts.get("object") == "message"]
        self.assertEqual([m.get("subject") for m in messages], ["pop3 with attachments", "short"])
        self.assertEqual(messages[0].get("from"), "Fr\u00e9d <fred@example.org>")
        sessions = [element.attrib for element in root.iter("mail")]
        self.assertEqual([(s["protocol"], s["user"], s["messages"]) for s in sessions], [("pop3", "gina", "2")])
        with open(os.path.join(self.path("out-pop3.pcap"), "report.xml"), encoding="utf-8") as f:
            self.assertNotIn("secret", f.read())

    def test_every_imap_message_fetched_is_carved_and_a_header_fetch_is_not(self):
        root = self.carve("imap.pcap")
        carved = []
        for facts, run in self.mail_entries(root):
            self.assertEqual(e.md5_file(run.findtext("filename")), run.findtext("hashdigest"))
            self.assertEqual((facts.get("protocol"), facts.get("command"), facts.get("user")), ("imap", "FETCH", "gina"))
            carved.append((facts.get("object"), run.findtext("hashdigest")))
        sent = sent_md5s("pop3-sent.md5")
        messages = [md5 for role, md5 in carved if role == "message"]
        self.assertEqual(messages, [sent["pop3-1.eml"], sent["pop3-2.eml"], sent["pop3-2.eml"]])
        parts = {md5 for role, md5 in carved if role == "part"}
        self.assertTrue({sent["pop3-attach.bin"], sent["pop3-attach.txt"]} <= parts)

    def test_what_tshark_exports_of_imap_is_among_the_objects_but_a_header(self):
        # tshark exports each FETCH literal, the BODY[HEADER] one too
        # (tshark-imap.md5): a header fetched is no message, and is the
        # one export brisand does not carve.
        with open(e.data(os.path.join(MAIL, "tshark-imap.md5"))) as f:
            exported = [line.strip() for line in f]
        digests = {run.findtext("hashdigest") for _, run in self.mail_entries(self.carve("imap.pcap"))}
        missing = [md5 for md5 in exported if md5 not in digests]
        self.assertEqual(len(missing), 1)
        with open(e.data(os.path.join(MAIL, "pop3-sent.md5"))) as f:
            self.assertNotIn(missing[0], f.read())

    def test_a_lost_segment_of_a_retrieved_message_marks_damage_only(self):
        # The lost segment lay in one of the first message's attachments.
        for protocol in ("pop3", "imap"):
            self.assertEqual(self.damaged_roles(protocol + ".pcap", protocol + "-loss.pcap"), ["message", "part"],
                             protocol)

if __name__ == "__main__":
    e.main()
