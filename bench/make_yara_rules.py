#!/usr/bin/env python3
"""Writes a realistic YARA rule set for bench/objects.sh: a few hundred rules
of the shapes public rule sets are made of, none of which the benchmark's
traffic is meant to match. Rules are made from a fixed seed, so every run
scans with the same set.

    python3 bench/make_yara_rules.py OUT.yar [--rules 300]

Shapes, in about the shares they have in public sets:
  - text strings (ascii, wide, nocase), several a rule, "any of them" or
    "2 of ($s*)";
  - hex strings with jumps and alternatives ({ 4D 5A [2-4] ( 50 45 | 4E 45 ) });
  - regular expressions of URLs, paths and encoded blobs;
  - file-format conditions without modules: an MZ/PE header read with
    uint16/uint32, an ELF magic, a size bound, strings at an offset;
  - a few private rules that others reference."""
import argparse
import random

WORDS = ["invoke", "payload", "beacon", "dropper", "stager", "inject", "shellcode", "keylog", "exfil",
         "persist", "mimikatz", "cobalt", "meterpreter", "loader", "rat", "miner", "wallet", "token",
         "credential", "backdoor", "rootkit", "implant", "c2server", "obfusc", "powershell", "rundll32"]


def text_strings(rng, count):
    lines = []
    for i in range(count):
        word = "%s_%s%d" % (rng.choice(WORDS), rng.choice(WORDS), rng.randrange(1000))
        modifiers = rng.choice(["ascii", "ascii wide", "nocase", "ascii wide nocase", "fullword ascii"])
        lines.append('        $s%d = "%s" %s' % (i, word, modifiers))
    return lines


def hex_string(rng):
    head = " ".join("%02X" % rng.randrange(256) for _ in range(rng.randrange(3, 6)))
    tail = " ".join("%02X" % rng.randrange(256) for _ in range(rng.randrange(2, 5)))
    alternative = "( %02X %02X | %02X ?? )" % (rng.randrange(256), rng.randrange(256), rng.randrange(256))
    return "{ %s [%d-%d] %s %s }" % (head, rng.randrange(1, 4), rng.randrange(4, 16), alternative, tail)


def regex(rng):
    return rng.choice([
        r"/https?:\/\/[a-z0-9\-]{4,20}\.(top|xyz|onion)\/%s[0-9]{2,6}/" % rng.choice(WORDS),
        r"/[A-Za-z0-9+\/]{40,}%s[A-Za-z0-9+\/]{8}==/" % rng.choice(WORDS)[:3].upper(),
        r"/C:\\\\Users\\\\[^\\\\]{1,32}\\\\AppData\\\\Roaming\\\\%s\.(exe|dll)/ nocase" % rng.choice(WORDS),
        r"/%s-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}/" % rng.choice(WORDS),
    ])


def rule(rng, index, privates):
    name = "bench_%s_%d" % (rng.choice(WORDS), index)
    shape = rng.random()
    meta = ['        author = "bench"', '        score = %d' % rng.randrange(40, 100),
            '        reference = "https://example.invalid/%d"' % index]
    tags = " : " + " ".join(rng.sample(["apt", "crime", "webshell", "tool", "exe", "script"], 2))
    strings, condition = [], ""
    if shape < 0.35:
        strings = text_strings(rng, rng.randrange(2, 7))
        condition = rng.choice(["any of them", "2 of ($s*)", "all of them"])
    elif shape < 0.55:
        strings = ["        $h%d = %s" % (i, hex_string(rng)) for i in range(rng.randrange(1, 4))]
        condition = "any of them"
    elif shape < 0.7:
        strings = ["        $r0 = %s" % regex(rng)] + text_strings(rng, 1)
        condition = "$r0 and $s0"
    elif shape < 0.85:
        strings = text_strings(rng, rng.randrange(1, 4))
        condition = ("uint16(0) == 0x5A4D and uint32(uint32(0x3C)) == 0x00004550 and filesize < %dKB and any of ($s*)"
                     % rng.randrange(200, 5000))
    elif shape < 0.95:
        strings = text_strings(rng, 2)
        condition = "uint32(0) == 0x464C457F and $s0 and #s1 > %d" % rng.randrange(1, 4)
    else:
        strings = ["        $h0 = %s" % hex_string(rng)]
        condition = "$h0 at %d and %s" % (rng.randrange(0, 64), rng.choice(privates))
    return ("rule %s%s {\n    meta:\n%s\n    strings:\n%s\n    condition:\n        %s\n}\n"
            % (name, tags, "\n".join(meta), "\n".join(strings), condition))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--rules", type=int, default=300)
    args = parser.parse_args()
    rng = random.Random(20270105)
    privates = ["small_file", "not_text_start"]
    text = ("private rule small_file { condition: filesize < 2MB }\n"
            "private rule not_text_start { condition: uint8(0) < 0x20 or uint8(0) > 0x7e }\n\n")
    text += "\n".join(rule(rng, i, privates) for i in range(args.rules))
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
