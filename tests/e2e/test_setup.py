"""tools/install-deps.sh lists every package a command of the tests or
benchmarks comes from, so that a fresh Debian machine runs them all rather
than skipping some without anyone noticing."""
import glob
import os
import re
import shutil
import subprocess
import unittest

import e2e_util as e

ROOT = os.path.join(os.path.dirname(os.path.abspath(e.DATA)), "..")
INSTALL_DEPS = os.path.join(ROOT, "tools", "install-deps.sh")

# A command as the end-to-end scripts start one: the first word of a
# subprocess call's list, or a name looked up with shutil.which.
COMMAND_RE = re.compile(r"""(?:\b(?:run|Popen|check_output|check_call|call)\(\s*\[\s*|shutil\.which\(\s*)"""
                        r"""["']([A-Za-z][\w.+-]*)["']""")

# The benchmarks' commands (shell scripts, and the tools they run to make
# their captures), by the package each comes from: Debian's names, checked
# against dpkg where the command is installed.
BENCH_COMMANDS = {
    "/usr/bin/time": "time", "bc": "bc", "zstd": "zstd", "editcap": "wireshark-common",
    "nginx": "nginx", "openssl": "openssl", "curl": "curl", "tcpdump": "tcpdump", "ip": "iproute2",
    "unshare": "util-linux", "taskset": "util-linux", "free": "procps", "tshark": "tshark", "perf": "linux-perf",
    "chromium": "chromium",
}


def listed_packages():
    out = subprocess.run(["sh", INSTALL_DEPS, "list"], capture_output=True, text=True, check=True).stdout
    lists = {}
    for line in out.splitlines():
        name, _, words = line.partition(": ")
        lists[name] = set(words.split())
    return lists


def package_of(command):
    """The Debian package that holds the command, or None where it is not
    installed (or dpkg does not know its path)."""
    path = command if command.startswith("/") else shutil.which(command)
    if not path:
        return None
    # With merged /usr, dpkg may know the file under /bin rather than /usr/bin.
    candidates = {path, os.path.realpath(path)}
    for p in list(candidates):
        for a, b in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/")):
            if p.startswith(a):
                candidates.add(b + p[len(a):])
            elif p.startswith(b):
                candidates.add(a + p[len(b):])
    for candidate in sorted(candidates):
        proc = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if proc.returncode == 0:
            # "diversion by ..." lines aside, "package[:arch]: path".
            for line in proc.stdout.splitlines():
                if not line.startswith("diversion"):
                    return line.split(":")[0].split(",")[0].strip()
    return None


def is_essential(package):
    proc = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package], capture_output=True, text=True)
    return proc.stdout.strip() == "yes"


@unittest.skipUnless(shutil.which("dpkg"), "not a Debian system: the package lists are Debian's")
class SetUpLists(unittest.TestCase):
    def test_every_command_of_the_tests_has_its_package_listed(self):
        lists = listed_packages()
        wanted = lists["build"] | lists["test"]
        commands = set()
        for script in glob.glob(os.path.join(ROOT, "tests", "e2e", "*.py")):
            with open(script, encoding="utf-8") as f:
                commands.update(COMMAND_RE.findall(f.read()))
        self.assertIn("curl", commands)  # the scan finds what it is for
        unknown = []
        for command in sorted(commands):
            with self.subTest(command=command):
                package = package_of(command)
                if package is None:
                    unknown.append(command)
                    continue
                self.assertTrue(package in wanted or is_essential(package),
                                "%s comes from %s, which tools/install-deps.sh test does not install"
                                % (command, package))
        # A command no package here holds is one install-deps did not
        # install: said, not passed over (chromium-browser is Ubuntu's name).
        self.assertEqual([c for c in unknown if c != "chromium-browser"], [])

    def test_every_command_of_the_benchmarks_has_its_package_listed(self):
        bench = listed_packages()["bench"]
        text = ""
        for script in glob.glob(os.path.join(ROOT, "bench", "*.sh")) + [
                os.path.join(ROOT, "tools", name) for name in ("make_tls_bench_capture.sh",)]:
            with open(script, encoding="utf-8") as f:
                text += f.read()
        for command, package in sorted(BENCH_COMMANDS.items()):
            with self.subTest(command=command):
                used = re.search(r"(^|[\s|;&(`\"])%s\b" % re.escape(command), text)
                self.assertTrue(used, "%s is not used by the benchmarks: drop it from the table" % command)
                self.assertIn(package, bench)
                found = package_of(command)
                if found is None:
                    self.skipTest("%s is not installed here: its package name is not checked" % command)
                self.assertEqual(found, package)


if __name__ == "__main__":
    e.main()
