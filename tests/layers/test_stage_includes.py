"""The layers hold: each stage's library compiles against include directories
that let it reach its own folder and the stages below it, and nothing else.

Usage: test_stage_includes.py COMPILER SOURCE_ROOT STAGE=DIR[:DIR...]...
where each STAGE=... gives the include directories the build compiles that
stage's library with."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

COMPILER = sys.argv[1] if len(sys.argv) > 1 else "c++"
SOURCE_ROOT = sys.argv[2] if len(sys.argv) > 2 else "src"
STAGE_INCLUDES = dict(arg.split("=", 1) for arg in sys.argv[3:])

# The stages each stage includes directly, as ARCHITECTURE.md draws them; a
# stage also reaches what those include. Written here a second time, apart
# from the build's own table, so that a layer opened to silence a build
# error fails this test until the picture is changed with it.
DRAWN_BELOW = {
    "base": [],
    "input": ["base"],
    "output": ["base"],
    "decode": ["input"],
    "flow": ["decode", "output"],
    "shard": ["flow"],
    "tls": ["flow"],
    "quic": ["tls"],
    "mime": ["base"],
    "http": ["flow", "mime"],
    "http2": ["http"],
    "http3": ["http"],
    "ftp": ["http"],
    "smb": ["http"],
    "mail": ["http"],
    "report": ["http2", "http3", "tls", "ftp", "smb", "mail"],
    "merge": ["report", "shard"],
    "stages": ["report", "quic"],
    "scan": ["output"],
    "app": ["merge", "stages", "scan"],
}


def reach(stage):
    reached = {stage}
    for below in DRAWN_BELOW[stage]:
        reached |= reach(below)
    return reached


def first_header(folder):
    headers = sorted(name for name in os.listdir(os.path.join(SOURCE_ROOT, folder)) if name.endswith(".h"))
    return f"{folder}/{headers[0]}"


def preprocess_includes(include_dirs, headers):
    """Preprocesses a file that includes each header: (exit status, messages)."""
    with tempfile.TemporaryDirectory() as scratch:
        probe = os.path.join(scratch, "probe.cpp")
        with open(probe, "w") as out:
            out.writelines(f'#include "{header}"\n' for header in headers)
        command = [COMPILER, "-std=c++17", "-E", "-o", os.devnull, probe]
        command += [f"-I{directory}" for directory in include_dirs]
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        return result.returncode, result.stderr


class stage_includes(unittest.TestCase):
    def test_every_stage_folder_has_its_place_in_the_picture(self):
        folders = {name for name in os.listdir(SOURCE_ROOT) if os.path.isdir(os.path.join(SOURCE_ROOT, name))}
        self.assertEqual(folders, set(DRAWN_BELOW))
        self.assertEqual(set(STAGE_INCLUDES), set(DRAWN_BELOW))

    def test_a_stage_reaches_the_stages_below_it_and_no_other(self):
        for stage, dirs in sorted(STAGE_INCLUDES.items()):
            include_dirs = dirs.split(":")
            allowed = sorted(reach(stage))
            forbidden = sorted(set(DRAWN_BELOW) - reach(stage))
            with self.subTest(stage=stage, includes="allowed"):
                status, messages = preprocess_includes(include_dirs, [first_header(f) for f in allowed])
                self.assertEqual(status, 0, messages)
            if not forbidden:
                continue
            with self.subTest(stage=stage, includes="forbidden"):
                status, messages = preprocess_includes(include_dirs, [first_header(f) for f in forbidden])
                self.assertNotEqual(status, 0)
                # Each message is quoted twice: in the error and in the line shown.
                refused = re.findall(rf"{stage} may not include ([a-z0-9_]+)/[a-z0-9_]+\.h: \1 is not a layer "
                                     rf"below {stage}", messages)
                self.assertEqual(sorted(set(refused)), forbidden, messages)

    def test_no_include_in_src_leaves_the_include_path(self):
        # A path relative to the including file ("../report/xml.h") would be
        # found beside it, past the stage's include directories.
        bypassing = []
        for folder, _, files in os.walk(SOURCE_ROOT):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = re.match(r'\s*#\s*include\s*["<]([^">]*)[">]', line)
                        if match and (".." in match.group(1).split("/") or match.group(1).startswith("/")):
                            bypassing.append(f"{path}:{number}: {line.strip()}")
        self.assertEqual(bypassing, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
