#!/usr/bin/env python3
"""Rewrites a pcapng file with its sections in the opposite byte order, block
by block, so the tests can read big-endian pcapng (editcap writes only the
host's order). Packet data is copied as is; fixed fields and the option
values that have a byte order are swapped; strings, addresses and hashes
stay. Blocks whose layout this tool does not know keep their body as is
(only type and lengths are swapped), and it says so on standard error.

    python3 tools/pcapng_byteswap.py IN OUT [--sections 1,3]

--sections swaps only the listed sections (numbered from 1) and copies the
others unchanged, giving a file whose sections differ in byte order.
Swapping twice gives back the original bytes.
"""
import argparse
import struct
import sys

SECTION_HEADER = 0x0A0D0D0A
BYTE_ORDER_MAGIC = 0x1A2B3C4D

# Option values, by block type and option code: a struct format of the
# value's fields, or None for bytes without a byte order (strings,
# addresses, hashes, filters). Codes 0 (end) and 1 (comment) hold for all.
COMMON_OPTIONS = {0: None, 1: None}
U32, U64, TWO_U32 = "I", "Q", "II"
OPTIONS = {
    SECTION_HEADER: {2: None, 3: None, 4: None},                # hardware, os, userappl
    1: {2: None, 3: None, 4: None, 5: None, 6: None, 7: None,   # interface description
        8: U64, 9: None, 10: U32, 11: None, 12: None, 13: None,
        14: U64, 15: None, 16: U64, 17: U64, 18: None},
    2: {2: U32, 3: None},                                       # obsolete packet
    4: {2: None, 3: None, 4: None},                             # name resolution
    5: {2: TWO_U32, 3: TWO_U32, 4: U64, 5: U64, 6: U64, 7: U64, 8: U64},  # statistics
    6: {2: U32, 3: None, 4: U64, 5: U64, 6: U32, 7: None},      # enhanced packet
    10: {},                                                     # decryption secrets
}
# Custom options: a private enterprise number in the section's order, then
# data of the enterprise's own making.
CUSTOM_OPTIONS = (2988, 2989, 19372, 19373)


class Damaged(Exception):
    pass


def padded(length):
    return (length + 3) & ~3


class Swapper:
    def __init__(self, name):
        self.name = name
        self.warned = set()

    def warn(self, what):
        if what not in self.warned:
            self.warned.add(what)
            print("%s: %s" % (self.name, what), file=sys.stderr)

    def fields(self, body, at, fmt, src, dst):
        """Swaps the fields of struct format fmt at offset at; returns the end."""
        size = struct.calcsize(fmt)
        if at + size > len(body):
            raise Damaged("block body of %d bytes too short for its fixed fields" % len(body))
        body[at:at + size] = struct.pack(dst + fmt, *struct.unpack_from(src + fmt, body, at))
        return at + size

    def options(self, body, at, block_type, src, dst):
        known = {**COMMON_OPTIONS, **OPTIONS.get(block_type, {})}
        while at + 4 <= len(body):
            code, length = struct.unpack_from(src + "HH", body, at)
            self.fields(body, at, "HH", src, dst)
            value = at + 4
            if value + length > len(body):
                raise Damaged("option %d of %d bytes runs past its block" % (code, length))
            if code in CUSTOM_OPTIONS and length >= 4:
                self.fields(body, value, U32, src, dst)
            elif code not in known:
                self.warn("option %d of block type 0x%08x unknown: value left as is" % (code, block_type))
            elif known[code] is not None:
                if struct.calcsize(known[code]) != length:
                    raise Damaged("option %d of block type 0x%08x has %d bytes" % (code, block_type, length))
                self.fields(body, value, known[code], src, dst)
            at = value + padded(length)
            if code == 0:
                break

    def name_records(self, body, at, src, dst):
        """The records of a name resolution block; returns where its options start."""
        while at + 4 <= len(body):
            kind, length = struct.unpack_from(src + "HH", body, at)
            self.fields(body, at, "HH", src, dst)
            at += 4 + padded(length)
            if kind == 0:
                return at
        raise Damaged("name resolution records without their end record")

    def body(self, block_type, body, src, dst):
        """Swaps a block's body (everything between the two lengths) in place."""
        if block_type == SECTION_HEADER:
            self.options(body, self.fields(body, 0, "IHHq", src, dst), block_type, src, dst)
        elif block_type == 1:
            self.options(body, self.fields(body, 0, "HHI", src, dst), block_type, src, dst)
        elif block_type in (2, 6):
            fixed = "HHIIII" if block_type == 2 else "IIIII"
            caplen = struct.unpack_from(src + fixed, body, 0)[-2]
            data = self.fields(body, 0, fixed, src, dst)
            if data + caplen > len(body):
                raise Damaged("captured length %d runs past its block" % caplen)
            self.options(body, data + padded(caplen), block_type, src, dst)
        elif block_type == 3:
            self.fields(body, 0, U32, src, dst)
        elif block_type == 4:
            self.options(body, self.name_records(body, 0, src, dst), block_type, src, dst)
        elif block_type == 5:
            self.options(body, self.fields(body, 0, "III", src, dst), block_type, src, dst)
        elif block_type == 10:
            secrets = struct.unpack_from(src + "II", body, 0)[1] if len(body) >= 8 else 0
            data = self.fields(body, 0, "II", src, dst)
            self.options(body, data + padded(secrets), block_type, src, dst)
        elif block_type in (0x0BAD, 0x40000BAD):
            self.fields(body, 0, U32, src, dst)
            self.warn("custom block 0x%08x: enterprise number swapped, data left as is" % block_type)
        elif block_type == 9:
            pass  # systemd journal entries: text, no byte order
        else:
            self.warn("block type 0x%08x unknown: only its type and lengths swapped" % block_type)


def swap_file(data, name, sections):
    """The file's bytes with the chosen sections (a set of numbers from 1, or
    None for all) in the opposite byte order."""
    swapper = Swapper(name)
    out = bytearray()
    at, section, src = 0, 0, None
    while at < len(data):
        try:
            if at + 12 > len(data):
                raise Damaged("%d bytes left, fewer than a block" % (len(data) - at))
            if struct.unpack_from("<I", data, at)[0] == SECTION_HEADER:
                magic = data[at + 8:at + 12]
                if magic == struct.pack("<I", BYTE_ORDER_MAGIC):
                    src = "<"
                elif magic == struct.pack(">I", BYTE_ORDER_MAGIC):
                    src = ">"
                else:
                    raise Damaged("section header without the byte-order magic")
                section += 1
            elif src is None:
                raise Damaged("no section header at the start: not a pcapng file")
            block_type, length = struct.unpack_from(src + "II", data, at)
            if length < 12 or length % 4 or at + length > len(data):
                raise Damaged("block type 0x%08x with length %d in a file of %d bytes"
                              % (block_type, length, len(data)))
            if struct.unpack_from(src + "I", data, at + length - 4)[0] != length:
                raise Damaged("block type 0x%08x: trailing length differs" % block_type)
            block = bytearray(data[at:at + length])
            if sections is None or section in sections:
                dst = ">" if src == "<" else "<"
                body = block[8:-4]
                swapper.body(block_type, body, src, dst)
                block = struct.pack(dst + "II", block_type, length) + body + struct.pack(dst + "I", length)
            out += block
            at += length
        except Damaged as damage:
            raise Damaged("%s: at offset %d (section %d): %s" % (name, at, section, damage))
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--sections", help="comma-separated section numbers (from 1) to swap; default all")
    args = parser.parse_args()
    sections = None
    if args.sections:
        try:
            sections = {int(n) for n in args.sections.split(",")}
        except ValueError:
            parser.error("--sections takes section numbers such as 1 or 1,3")
    with open(args.input, "rb") as f:
        data = f.read()
    try:
        swapped = swap_file(data, args.input, sections)
    except Damaged as damage:
        print(damage, file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(swapped)
    return 0


if __name__ == "__main__":
    sys.exit(main())
