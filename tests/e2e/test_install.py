"""make install and the Debian package: what lands where, and that the
installed program, manual page and completion work."""
import gzip
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

import e2e_util as e

BUILD_DIR = os.path.dirname(e.BINARY)


def flow_digests(directory):
    return {name: e.md5_file(os.path.join(directory, name))
            for name in os.listdir(directory) if name != "report.xml"}


INSTALL_MANIFEST = os.path.join(e.TOOLS, "install_manifest.py")
# The files make install writes, under the prefix.
INSTALLED = ["bin/brisand", "share/man/man1/brisand.1.gz", "share/bash-completion/completions/brisand",
             "share/doc/brisand/README.md", "share/doc/brisand/LICENSE",
             "share/doc/brisand/json-records.schema.json", "share/doc/brisand/copyright",
             "share/doc/brisand/changelog.gz"] + \
    ["share/doc/brisand/doc/" + name for name in ("README.md", "reports.md", "carving.md", "tls.md", "sharding.md",
                                                  "input.md", "output.md", "html-index.png")]


def checkout_install_list():
    path = os.path.join(BUILD_DIR, "install_manifest.txt")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def setUpModule():
    global INSTALL_LIST_BEFORE
    INSTALL_LIST_BEFORE = checkout_install_list()


def tearDownModule():
    # make install reads the list CMake writes there; these tests install by
    # component, which writes another.
    if checkout_install_list() != INSTALL_LIST_BEFORE:
        raise AssertionError("the tests rewrote %s" % os.path.join(BUILD_DIR, "install_manifest.txt"))


class InstalledProgram(e.TempDirTestCase):
    def install_into(self, root, prefix="/usr"):
        """cmake --install of the build, as make install runs it; the list
        CMake writes is copied into the test's own directory and returned.
        Named by component, so the checkout's build/install_manifest.txt,
        which make install reads, stays as it was."""
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        if root:
            env["DESTDIR"] = root
        proc = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix, "--component", "Unspecified"],
                              env=env, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        listed = self.path("cmake-list-%d.txt" % len(os.listdir(self.tmp)))
        shutil.copyfile(os.path.join(BUILD_DIR, "install_manifest_Unspecified.txt"), listed)
        return listed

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
        for name in INSTALLED:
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


def manifest_tool(*args):
    proc = subprocess.run([sys.executable, INSTALL_MANIFEST] + list(args), capture_output=True, text=True)
    return proc.returncode, proc.stdout, proc.stderr


def files_under(top):
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, _, names in os.walk(top) for n in names)


class Uninstall(InstalledProgram):
    """make uninstall's tool: exactly what the install wrote, where it wrote
    it, each file unchanged, no link followed; anything else refused whole."""

    def install_and_record(self, destdir, prefix):
        listed = self.install_into(destdir, prefix)
        manifest = self.path("installed-%d.txt" % len(os.listdir(self.tmp)))
        status, out, err = manifest_tool("record", "--cmake-manifest", listed, "--prefix", prefix,
                                         "--destdir", destdir or "", "--output", manifest)
        self.assertEqual((status, err), (0, ""))
        return manifest

    def test_a_destdir_install_is_removed_from_the_stage_only(self):
        prefix = self.path("real")
        real = self.install_and_record(None, prefix)
        staged = self.install_and_record(self.path("stage"), prefix)
        with open(staged, "rb") as f:
            # Every line whole, the last one too (the list once lacked its last line end).
            self.assertTrue(f.read().endswith(b"\n"))
        status, out, err = manifest_tool("uninstall", staged)
        self.assertEqual((status, err), (0, ""))
        # Every file, the last line's too; the real install is untouched.
        self.assertEqual(files_under(self.path("stage")), [])
        self.assertEqual(files_under(prefix), INSTALLED_SORTED)
        self.assertFalse(os.path.exists(staged))
        # A place given at uninstall must be the install's.
        status, out, err = manifest_tool("uninstall", real, "--destdir", self.path("stage"))
        self.assertEqual(status, 1)
        self.assertIn("the install went to DESTDIR ''", err)
        self.assertEqual(files_under(prefix), INSTALLED_SORTED)
        status, out, err = manifest_tool("uninstall", real, "--prefix", prefix)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(files_under(prefix), [])

    def test_make_uninstall_runs_the_tool_with_the_place_given(self):
        source = os.path.join(os.path.dirname(os.path.abspath(e.DATA)), "..")
        manifest = self.install_and_record(self.path("stage"), "/usr")
        # The outer make check's flags (its jobserver) are not this make's.
        without_place = {k: v for k, v in os.environ.items()
                         if k not in ("DESTDIR", "PREFIX", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        make = ["make", "-s", "--no-print-directory", "-C", source, "uninstall", "INSTALL_RECORD=" + manifest]
        proc = subprocess.run(make + ["PREFIX=/usr/local"], capture_output=True, text=True, env=without_place)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("the install went to prefix '/usr', not '/usr/local'", proc.stderr)
        self.assertEqual(files_under(self.path("stage")), ["usr/" + name for name in INSTALLED_SORTED])
        proc = subprocess.run(make, capture_output=True, text=True, env=without_place)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(files_under(self.path("stage")), [])
        proc = subprocess.run(make, capture_output=True, text=True, env=without_place)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("nothing installed from this build", proc.stderr)

    def test_tampering_is_refused_and_nothing_is_removed(self):
        victim_dir = self.path("victim")
        os.mkdir(victim_dir)
        root = self.path("root")

        def add_line(manifest):
            digest = hashlib.sha256(b"keep me").hexdigest()
            with open(os.path.join(victim_dir, "precious"), "wb") as f:
                f.write(b"keep me")
            with open(manifest, "a") as f:
                f.write("file\t%s\t7\t../../victim/precious\n" % digest)
            return "line %d: path '../../victim/precious' is not a plain relative path" % (len(INSTALLED) + 4)

        def absolute_line(manifest):
            with open(manifest, "a") as f:
                f.write("file\t%s\t7\t/etc/passwd\n" % ("0" * 64))
            return "line %d: path '/etc/passwd' is not a plain relative path" % (len(INSTALLED) + 4)

        def symlinked_directory(manifest):
            # The doc directory swapped for a link to another with the same files.
            doc = os.path.join(root, "usr/share/doc/brisand")
            shutil.copytree(doc, os.path.join(victim_dir, "doc"))
            shutil.rmtree(doc)
            os.symlink(os.path.join(victim_dir, "doc"), doc)
            return "its directory cannot be opened without following a link"

        def symlinked_file(manifest):
            page = os.path.join(root, "usr/share/man/man1/brisand.1.gz")
            shutil.move(page, os.path.join(victim_dir, "brisand.1.gz"))
            os.symlink(os.path.join(victim_dir, "brisand.1.gz"), page)
            return "share/man/man1/brisand.1.gz: not the installed file"

        def changed_file(manifest):
            with open(os.path.join(root, "usr/share/doc/brisand/LICENSE"), "ab") as f:
                f.write(b"a local note\n")
            return "share/doc/brisand/LICENSE: changed since the install"

        def cut_short(manifest):
            with open(manifest, "rb+") as f:
                f.truncate(os.path.getsize(manifest) - 1)
            return "does not end with a newline"

        def others_may_write(manifest):
            os.chmod(manifest, 0o666)
            return "can be written by other users"

        def moved_prefix(manifest):
            with open(manifest) as f:
                text = f.read().replace("prefix\t/usr\n", "prefix\t/usr/../etc\n")
            with open(manifest, "w") as f:
                f.write(text)
            return "line 3: prefix '/usr/../etc' is not a plain absolute path"

        for tamper in (add_line, absolute_line, symlinked_directory, symlinked_file, changed_file, cut_short,
                       others_may_write, moved_prefix):
            with self.subTest(tamper=tamper.__name__):
                shutil.rmtree(root, ignore_errors=True)
                shutil.rmtree(victim_dir)
                os.mkdir(victim_dir)
                manifest = self.install_and_record(root, "/usr")
                expected = tamper(manifest)
                before = files_under(root), files_under(victim_dir)
                status, out, err = manifest_tool("uninstall", manifest)
                self.assertEqual(status, 1, err)
                self.assertIn(expected, err)
                self.assertEqual(out, "")
                self.assertEqual((files_under(root), files_under(victim_dir)), before)
                self.assertTrue(os.path.exists(manifest))

    def test_a_group_writable_manifest_is_taken_only_from_a_private_group(self):
        """umask 002 makes the build tree group-writable: refused only where
        the group holds another user, who could add a line."""
        manifest = self.install_and_record(self.path("root"), "/usr")
        os.chmod(manifest, 0o664)
        os.chmod(self.tmp, 0o775)
        status, out, err = manifest_tool("uninstall", manifest)
        info = os.stat(manifest) if os.path.exists(manifest) else None
        sys.path.insert(0, e.TOOLS)
        import install_manifest
        if install_manifest.group_has_others(os.getegid(), os.geteuid()):
            self.assertEqual(status, 1)
            self.assertIn("can be written by other users", err)
            self.assertIsNotNone(info)
        else:
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(files_under(self.path("root")), [])

    def test_a_list_naming_files_elsewhere_is_not_recorded(self):
        listed = self.install_into(self.path("root"), "/usr")
        with open(listed, "a") as f:
            f.write("\n/etc/passwd")
        status, out, err = manifest_tool("record", "--cmake-manifest", listed, "--prefix", "/usr",
                                         "--destdir", self.path("root"), "--output", self.path("m.txt"))
        self.assertEqual(status, 1)
        self.assertIn("line %d: '/etc/passwd' is not under /usr" % (len(INSTALLED) + 1), err)
        self.assertFalse(os.path.exists(self.path("m.txt")))


INSTALLED_SORTED = sorted(INSTALLED)


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("cpack"),
                     "dpkg-deb or cpack is not installed: the package is not built")
@unittest.skipIf(os.environ.get("BRISAND_SANITIZED"), "the package is of the plain build")
class DebianPackage(InstalledProgram):
    def test_the_package_installs_and_runs(self):
        packages = self.path("packages")
        # Packaged by component, as install_into installs: CPack's install
        # of every component would rewrite the checkout's install list.
        projects = "CPACK_INSTALL_CMAKE_PROJECTS=%s;brisand;Unspecified;/" % os.path.abspath(BUILD_DIR)
        proc = subprocess.run(["cpack", "-G", "DEB", "-B", packages, "-D", projects,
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
        for name in INSTALLED:
            self.assertTrue(os.path.isfile(os.path.join(root, "usr", name)), name)
        with gzip.open(os.path.join(root, "usr/share/doc/brisand/changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), r"^brisand \(1\.3\.0\) ")
        with gzip.open(os.path.join(root, "usr/share/man/man1/brisand.1.gz"), "rb") as f, \
                open(os.path.join(os.path.dirname(e.DATA), "..", "doc", "brisand.1"), "rb") as page:
            e.assert_same_bytes(self, f.read(), page.read(), "the installed manual page")
        self.check_installed_program(os.path.join(root, "usr/bin/brisand"))
        self.lintian(deb)

    def lintian(self, deb):
        """Debian's checker finds no error (informational notes are allowed)."""
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (tools/install-deps.sh test installs it)")
        proc = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True,
                              timeout=300)
        findings = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((proc.returncode, findings), (0, []), proc.stdout + proc.stderr)


if __name__ == "__main__":
    e.main()
