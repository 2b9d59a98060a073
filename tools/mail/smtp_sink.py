#!/usr/bin/python3
"""A tiny SMTP server for making test captures: EHLO with AUTH, CHUNKING
and STARTTLS (with DIR/sink.crt and sink.key, when there), DATA and BDAT; each message received is written as sent (dot-
stuffing undone) to DIR/received-N.eml, the truth the carving is held to."""
import asyncio
import os
import ssl
import sys

OUT = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 25
count = 0


def save(message):
    global count
    count += 1
    with open(f"{OUT}/received-{count}.eml", "wb") as f:
        f.write(message)


async def session(reader, writer):
    def say(line):
        writer.write(line.encode() + b"\r\n")

    say("220 sink ESMTP")
    chunks = []
    while True:
        line = await reader.readline()
        if not line:
            break
        word = line.split(b" ")[0].strip().upper()
        if word in (b"EHLO", b"LHLO"):
            say("250-sink")
            say("250-AUTH PLAIN LOGIN")
            say("250-CHUNKING")
            say("250-STARTTLS")
            say("250 8BITMIME")
        elif word == b"HELO":
            say("250 sink")
        elif word == b"AUTH":
            parts = line.split()
            if parts[1].upper() == b"LOGIN":
                if len(parts) < 3:
                    say("334 VXNlcm5hbWU6")
                    await reader.readline()
                say("334 UGFzc3dvcmQ6")
                await reader.readline()
            elif len(parts) < 3:
                say("334 ")
                await reader.readline()
            say("235 ok")
        elif word == b"DATA":
            say("354 go")
            body = b""
            while True:
                data_line = await reader.readline()
                if data_line in (b".\r\n", b".\n", b""):
                    break
                if data_line.startswith(b"."):
                    data_line = data_line[1:]
                body += data_line
            save(body)
            say("250 queued")
        elif word == b"BDAT":
            parts = line.split()
            size = int(parts[1])
            chunks.append(await reader.readexactly(size))
            if len(parts) > 2 and parts[2].upper() == b"LAST":
                save(b"".join(chunks))
                chunks = []
            say("250 chunk")
        elif word == b"STARTTLS":
            say("220 go ahead")
            await writer.drain()
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(OUT, "sink.crt"), os.path.join(OUT, "sink.key"))
            await writer.start_tls(context)
            continue
        elif word == b"QUIT":
            say("221 bye")
            break
        else:
            say("250 ok")
        await writer.drain()
    await writer.drain()
    writer.close()


async def main():
    server = await asyncio.start_server(session, "127.0.0.1", PORT)
    async with server:
        await server.serve_forever()


asyncio.run(main())
