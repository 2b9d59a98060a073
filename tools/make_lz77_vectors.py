#!/usr/bin/python3
"""Makes tests/data/smb/lz77: inputs and their MS-XCA plain LZ77
compression ("LZXpress") as Samba's own compressor makes it
(lzxpress_compress in Debian 12's libndr-samba-samba4.so.0, called through
ctypes), for the decoder's tests: NAME.raw and NAME.lz77 for each case.
Samba's smbd negotiates no SMB compression, so no capture holds these.

Run:  /usr/bin/python3 tools/make_lz77_vectors.py OUTDIR
"""
import ctypes
import os
import random
import sys

LIBRARY = "/usr/lib/x86_64-linux-gnu/samba/libndr-samba-samba4.so.0"


def cases():
    rng = random.Random(20270105)
    words = b"share tree create read write close credit offset".split()
    text = b" ".join(rng.choice(words) for _ in range(3000))
    return {
        "text": text,
        "random": bytes(rng.getrandbits(8) for _ in range(5000)),
        # matches of every length class: 3..9, the half bytes, one byte,
        # two bytes and four bytes of length
        "runs": b"".join(bytes([65 + i % 26]) * n for i, n in
                         enumerate([3, 9, 10, 21, 22, 24, 280, 300, 5000, 70000, 4])),
        "empty": b"",
        "one": b"x",
    }


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lib = ctypes.CDLL(LIBRARY)
    lib.lzxpress_compress.restype = ctypes.c_ssize_t
    lib.lzxpress_compress.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]
    for name, raw in cases().items():
        room = len(raw) * 9 // 8 + 64
        compressed = ctypes.create_string_buffer(room)
        size = lib.lzxpress_compress(raw, len(raw), compressed, room)
        if size < 0:
            raise SystemExit("%s: lzxpress_compress failed" % name)
        with open(os.path.join(out, name + ".raw"), "wb") as f:
            f.write(raw)
        with open(os.path.join(out, name + ".lz77"), "wb") as f:
            f.write(compressed.raw[:size])


if __name__ == "__main__":
    main()
