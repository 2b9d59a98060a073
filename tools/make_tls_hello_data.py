#!/usr/bin/env python3
"""Takes every plaintext ClientHello and ServerHello out of TLS captures and
writes, beside them, what tshark decodes from the same hellos, for the unit
tests of the hello parsers and of JA3.

    tools/make_tls_hello_data.py OUTDIR NAME=CAPTURE...

For each hello, OUTDIR/NAME-sS-client-K.hs or -server-K.hs holds the whole
handshake message (type, 24-bit length, body) of the K-th hello of that side
of TCP stream S (streams numbered as tshark numbers them: by their first
packet). OUTDIR/NAME-sS-client.records and -server.records hold the
plaintext records that open each side, up to the first that is encrypted:
whole messages, messages over several records, several messages in a row,
and the ChangeCipherSpec a TLS 1.3 peer sends between two hellos. OUTDIR/hellos.tshark has one line per hello: the file name, then
tshark 4.0's fields, tab-separated, lists joined by ';', numbers in decimal.
The captures are Ethernet, as tcpdump writes loopback; the TCP streams must
be whole (no loss), as loopback captures are.
"""
import os
import struct
import subprocess
import sys

FIELDS = [
    "tcp.stream", "tls.handshake.type", "tls.handshake.version", "tls.handshake.random",
    "tls.handshake.session_id", "tls.handshake.ciphersuite", "tls.handshake.comp_method",
    "tls.handshake.extension.type", "tls.handshake.extensions_server_name",
    "tls.handshake.extensions_alpn_str", "tls.handshake.extensions.supported_version",
    "tls.handshake.extensions_supported_group", "tls.handshake.extensions_ec_point_format",
    "tls.handshake.sig_hash_alg", "tls.handshake.extensions_key_share_group",
    "tls.extension.psk_ke_mode", "tls.handshake.ja3_full", "tls.handshake.ja3",
    "tls.handshake.ja3s_full", "tls.handshake.ja3s",
]
# Fields tshark shows in hex that the tests read as numbers.
NUMBER_FIELDS = {"tls.handshake.version", "tls.handshake.ciphersuite", "tls.handshake.comp_method",
                 "tls.handshake.extensions.supported_version", "tls.handshake.extensions_supported_group",
                 "tls.handshake.extensions_ec_point_format", "tls.handshake.sig_hash_alg",
                 "tls.handshake.extensions_key_share_group", "tls.extension.psk_ke_mode"}


def tcp_payloads(path):
    """(connection key, direction key, seq, syn, payload) of each TCP segment."""
    with open(path, "rb") as f:
        blob = f.read()
    order = "<" if struct.unpack("<I", blob[:4])[0] in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    offset = 24
    while offset + 16 <= len(blob):
        caplen = struct.unpack(order + "I", blob[offset + 8:offset + 12])[0]
        frame = blob[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen
        ethertype = struct.unpack(">H", frame[12:14])[0]
        if ethertype == 0x0800:
            ihl = (frame[14] & 15) * 4
            total = struct.unpack(">H", frame[16:18])[0]
            if frame[23] != 6:
                continue
            src, dst, tcp = frame[26:30], frame[30:34], frame[14 + ihl:14 + total]
        elif ethertype == 0x86DD:
            if frame[20] != 6:
                continue
            length = struct.unpack(">H", frame[18:20])[0]
            src, dst, tcp = frame[22:38], frame[38:54], frame[54:54 + length]
        else:
            continue
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        data_offset = (tcp[12] >> 4) * 4
        syn = bool(tcp[13] & 2)
        direction = (src, sport, dst, dport)
        connection = tuple(sorted([(src, sport), (dst, dport)]))
        yield connection, direction, seq, syn, tcp[data_offset:]


def streams(path):
    """Per TCP stream in tshark's order: [(direction, bytes)] in first-seen order."""
    order, directions = [], {}
    for connection, direction, seq, syn, payload in tcp_payloads(path):
        if connection not in order:
            order.append(connection)
        state = directions.setdefault(direction, {"isn": None, "data": bytearray(),
                                                   "connection": connection})
        if syn:
            state["isn"] = seq + 1
            continue
        if state["isn"] is None or not payload:
            continue
        start = (seq - state["isn"]) & 0xFFFFFFFF
        data = state["data"]
        if len(data) < start + len(payload):
            data.extend(b"\0" * (start + len(payload) - len(data)))
        data[start:start + len(payload)] = payload
    result = []
    for connection in order:
        sides = [(d, bytes(s["data"])) for d, s in directions.items() if s["connection"] == connection]
        result.append(sides)
    return result


def plain_hello(payload):
    """Whether a record after ChangeCipherSpec is a whole plaintext hello
    rather than an encrypted Finished."""
    return payload[:1] in (b"\x01", b"\x02") and int.from_bytes(payload[1:4], "big") + 4 == len(payload)


def hellos(data):
    """The hello messages of one direction's bytes, in order, and the length
    of the records read for them. Records are read until the first that is
    encrypted: application data, or a handshake record after
    ChangeCipherSpec that does not start a hello (around a TLS 1.3
    HelloRetryRequest, both sides may send ChangeCipherSpec before their
    second hello)."""
    found, handshake, pos, after_ccs, records_end = [], bytearray(), 0, False, 0
    while pos + 5 <= len(data):
        content_type, length = data[pos], struct.unpack(">H", data[pos + 3:pos + 5])[0]
        payload = data[pos + 5:pos + 5 + length]
        if content_type == 20:
            after_ccs = True
            pos += 5 + length
            continue
        if content_type != 22 or (after_ccs and not plain_hello(payload)):
            break
        pos += 5 + length
        records_end = min(pos, len(data))
        handshake += payload
        while len(handshake) >= 4:
            body_length = int.from_bytes(handshake[1:4], "big")
            if len(handshake) < 4 + body_length:
                break
            if handshake[0] in (1, 2):
                found.append((handshake[0], bytes(handshake[:4 + body_length])))
            del handshake[:4 + body_length]
    return found, records_end


def tshark_rows(path):
    out = subprocess.run(["tshark", "-r", path, "-Y", "tls.handshake.type==1 || tls.handshake.type==2",
                          "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=;"] +
                         [arg for field in FIELDS for arg in ("-e", field)],
                         capture_output=True, check=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        values = dict(zip(FIELDS, line.split("\t")))
        for field in NUMBER_FIELDS:
            values[field] = ";".join(str(int(v, 0)) for v in values[field].split(";") if v)
        rows.append(values)
    return rows


def main():
    outdir, captures = sys.argv[1], sys.argv[2:]
    os.makedirs(outdir, exist_ok=True)
    lines = ["\t".join(["file"] + FIELDS[1:])]
    for capture in captures:
        name, path = capture.split("=", 1)
        rows = tshark_rows(path)
        for stream_index, sides in enumerate(streams(path)):
            stream_rows = [r for r in rows if r["tcp.stream"] == str(stream_index)]
            for direction, data in sides:
                found, records_length = hellos(data)
                if found:
                    side = "client" if found[0][0] == 1 else "server"
                    with open(os.path.join(outdir, "%s-s%d-%s.records" % (name, stream_index, side)), "wb") as f:
                        f.write(data[:records_length])
                for k, (kind, message) in enumerate(found):
                    side = "client" if kind == 1 else "server"
                    file_name = "%s-s%d-%s-%d.hs" % (name, stream_index, side, k)
                    with open(os.path.join(outdir, file_name), "wb") as f:
                        f.write(message)
                    row = [r for r in stream_rows if r["tls.handshake.type"].split(";")[0] == str(kind)][k]
                    lines.append("\t".join([file_name] + [row[field] for field in FIELDS[1:]]))
        count = sum(1 for line in lines[1:] if line.startswith(name + "-"))
        if count != len(rows):
            sys.exit("%s: %d hellos taken out, tshark shows %d" % (path, count, len(rows)))
    with open(os.path.join(outdir, "hellos.tshark"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
