"""make install and the Debian package: what lands where, and that the
installed program, manual page and completion work."""
import os
import shutil
import subprocess
import unittest

import e2e_util as e

BUILD_DIR = os.path.dirname(e.BINARY)


def flow_digests(directory):
    return {name: e.md5_file(os.path.join(directory, name))
            for name in os.listdir(directory) if name != "report.xml"}


class InstalledProgram(e.TempDirTestCase):
    def install_into(self, root, prefix="/usr"):
        env = dict(os.environ, DESTDIR=root)
        proc = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                              env=env, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def check_installed_program(self, binary):
        """The installed binary writes what the built one writes."""
        for name, program in (("built", e.BINARY), ("installed", binary)):
            proc = subprocess.run([program, "-a", "-o", self.path(name), "-r", e.data("http4.pcap")],
                                  capture_output=True, text=True)
            self.assertEqual((proc.returncode, proc.stderr), (0, ""), name)
        self.assertEqual(flow_digests(self.path("built")), flow_digests(self.path("installed")))


class Install(InstalledProgram):
    def test_install_under_a_prefix_and_destdir(self):
        root = self.path("root")
        self.install_into(root, prefix="/opt/brisand")
        for name in ("bin/brisand", "share/man/man1/brisand.1",
                     "share/bash-completion/completions/brisand",
                     "share/doc/brisand/README.md", "share/doc/brisand/LICENSE",
                     "share/doc/brisand/json-records.schema.json"):
            self.assertTrue(os.path.isfile(os.path.join(root, "opt/brisand", name)), name)
        self.check_installed_program(os.path.join(root, "opt/brisand/bin/brisand"))

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_the_manual_page_renders_without_warnings(self):
        page = os.path.join(os.path.dirname(e.DATA), "..", "doc", "brisand.1")
        proc = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertIn("--read", proc.stdout)

    def complete(self, words, cwd, command="brisand"):
        """What bash's completion offers for the last of words."""
        script = os.path.join(BUILD_DIR, "brisand.bash-completion")
        line = " ".join("'%s'" % w for w in words)
        program = ('source "%s"; COMP_WORDS=(\'%s\' %s); COMP_CWORD=%d; _brisand; '
                   'printf "%%s\\n" "${COMPREPLY[@]}"' % (script, command, line, len(words)))
        proc = subprocess.run(["bash", "-c", program], cwd=cwd, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return sorted(w for w in proc.stdout.split("\n") if w)

    @unittest.skipUnless(shutil.which("bash"), "bash is not installed")
    def test_completion_of_options_and_captures(self):
        work = self.path("work")
        os.makedirs(os.path.join(work, "sub"))
        for name in ("a.pcap", "b.pcapng", "c.cap", "d.pcap.gz", "e.pcapng.zst", "notes.txt"):
            open(os.path.join(work, name), "w").close()
        captures = ["a.pcap", "b.pcapng", "c.cap", "d.pcap.gz", "e.pcapng.zst", "sub"]
        self.assertEqual(self.complete(["-r", ""], work), captures)
        self.assertEqual(self.complete(["-R", ""], work), captures)
        self.assertEqual(self.complete(["--read", ""], work), captures)
        self.assertEqual(self.complete(["--re"], work), ["--read", "--report"])
        self.assertEqual(self.complete(["-o", ""], work), ["sub"])
        self.assertIn("notes.txt", self.complete(["-X", ""], work))
        self.assertEqual(self.complete(["-b", ""], work), [])
        self.assertEqual(self.complete(["--list"], work), ["--list-interfaces"])

    @unittest.skipUnless(shutil.which("bash"), "bash is not installed")
    @e.libpcap_only
    def test_completion_of_interfaces_asks_the_program(self):
        """-i offers what -D lists, libpcap's pseudo-devices too; without a
        program to ask, the kernel's interfaces."""
        offered = self.complete(["-i", ""], self.tmp, command=e.BINARY)
        self.assertIn("lo", offered)
        self.assertIn("any", offered)
        self.assertIn("lo", self.complete(["--interface", "l"], self.tmp, command=e.BINARY))
        fallback = self.complete(["-i", ""], self.tmp, command="/nonexistent/brisand")
        self.assertEqual(fallback, sorted(os.listdir("/sys/class/net")))


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("cpack"),
                     "dpkg-deb or cpack is not installed: the package is not built")
@unittest.skipIf(os.environ.get("BRISAND_SANITIZED"), "the package is of the plain build")
class DebianPackage(InstalledProgram):
    def test_the_package_installs_and_runs(self):
        packages = self.path("packages")
        proc = subprocess.run(["cpack", "-G", "DEB", "-B", packages,
                               "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        debs = [n for n in os.listdir(packages) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(packages, debs[0])
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"],
                                capture_output=True, text=True).stdout
        self.assertIn("Package: brisand", fields)
        self.assertIn("Version: 1.3.0", fields)
        for library in ("libpcap", "zlib1g", "libzstd", "libbrotli", "libnghttp2", "libexpat1", "libssl3"):
            self.assertIn(library, fields)
        root = self.path("root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        self.assertTrue(os.path.isfile(os.path.join(root, "usr/share/man/man1/brisand.1")))
        self.check_installed_program(os.path.join(root, "usr/bin/brisand"))


if __name__ == "__main__":
    e.main()
