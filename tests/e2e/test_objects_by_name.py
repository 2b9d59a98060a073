"""--objects-by-name: the tree of carved objects by host and name as served,
on real traffic (tests/data/objects, made by tools/make_object_captures.py):
nginx's served files, a hostile Content-Disposition name, uploads under a
hostile Host header, one file fetched in three ranges (one name thrice).
The truth is the served files' md5 (served-types.expect)."""
import os

import e2e_util as e

OBJECTS = "objects"
SERVED = e.data(os.path.join(OBJECTS, "served-types.pcap"))
UPLOADS = e.data(os.path.join(OBJECTS, "uploads.pcap"))
RANGES = e.data(os.path.join(OBJECTS, "ranges.pcap"))
# The name as served, made safe, and the extension libmagic adds.
TREE_NAMES = {"../../invoice.pdf": ".__.__invoice.pdf", "logo.png": "logo.png.exe"}


def tree_files(tree):
    """Every file of the tree, by its path inside it; and whether anything
    but plain files and directories is there."""
    files, others = {}, []
    for directory, subdirectories, names in os.walk(tree):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files[os.path.relpath(path, tree)] = path
            else:
                others.append(path)
    return files, others


class ObjectsByName(e.TempDirTestCase):
    def run_tree(self, capture, tree="tree", *extra):
        out, tree = self.path("out-" + os.path.basename(capture)), self.path(tree)
        status, _, err = e.run(["-AO", "-o", out, "--objects-by-name", tree] + list(extra) + ["-r", capture])
        self.assertEqual((status, err), (0, ""))
        return out, tree

    def test_every_served_file_is_linked_under_its_host_and_name(self):
        out, tree = self.run_tree(SERVED)
        files, others = tree_files(tree)
        self.assertEqual(others, [])
        expected = {}
        with open(e.data(os.path.join(OBJECTS, "served-types.expect"))) as f:
            for line in f:
                _, md5, _, name, _ = line.rstrip("\n").split("\t")
                expected[os.path.join("127.0.0.1", TREE_NAMES.get(name, name))] = md5
        self.assertEqual({name: e.md5_file(path) for name, path in files.items()}, expected)
        # Links to the objects, which stay where they are.
        for path in files.values():
            self.assertEqual(os.stat(path).st_nlink, 2, path)
        objects = {os.stat(os.path.join(out, name)).st_ino for name in os.listdir(out)}
        self.assertTrue({os.stat(p).st_ino for p in files.values()} <= objects)

    def test_http2_streams_are_placed_as_http1_messages_are(self):
        # tests/data/h2/h2c2.pcap: nginx's files over cleartext HTTP/2, some
        # fetched twice; h2c2-served-files.md5 the md5 of each served file.
        _, tree = self.run_tree(e.data(os.path.join("h2", "h2c2.pcap")))
        files, others = tree_files(tree)
        self.assertEqual(others, [])
        with open(e.data(os.path.join("h2", "h2c2-served-files.md5"))) as f:
            served = {name: md5 for md5, name in (line.split() for line in f)}
        placed = {}
        for name, path in files.items():
            placed.setdefault(e.md5_file(path), set()).add(name)
        self.assertEqual(set(placed), set(served.values()))
        for name, md5 in served.items():
            self.assertIn(os.path.join("127.0.0.1", name), placed[md5])

    def test_a_hostile_host_and_names_stay_inside_the_tree(self):
        os.mkdir(self.path("up"))
        _, tree = self.run_tree(UPLOADS, "up/tree")
        files, others = tree_files(tree)
        self.assertEqual(others, [])
        # Nothing beside the tree, nothing above it.
        self.assertEqual(os.listdir(self.path("up")), ["tree"])
        self.assertEqual(sorted(os.listdir(tree)), ["127.0.0.1", "____outside"])
        for name in files:
            self.assertEqual(len(name.split(os.sep)), 2, name)
        # The files uploaded, under the names they were sent with, made safe.
        with open(e.data(os.path.join(OBJECTS, "uploads.expect"))) as f:
            sent = {filename: md5 for _, _, filename, _, _, md5 in (line.rstrip("\n").split("\t") for line in f)}
        self.assertTrue(set(sent.values()) <= {e.md5_file(path) for path in files.values()})
        self.assertEqual(e.md5_file(files[os.path.join("____outside", ".__.__bin_tool")]), sent["../../bin/tool"])

    def test_one_name_served_thrice_is_numbered_and_the_join_follows(self):
        _, tree = self.run_tree(RANGES)
        files, _ = tree_files(tree)
        # A piece of the ELF file may look like something else to libmagic,
        # which then gives the extension.
        tools = sorted(name.split(".")[0] for name in (os.path.basename(n) for n in files) if name.startswith("tool"))
        # The three ranges, then the file they join into.
        self.assertEqual(tools, ["tool", "tool-2", "tool-3", "tool-4"])
        with open(e.data(os.path.join(OBJECTS, "ranges.expect"))) as f:
            served = {row[0]: row[1] for row in (line.split("\t") for line in f)}
        self.assertEqual(e.md5_file(files[os.path.join("127.0.0.1", "tool-4")]), served["/files/tool"])

    def test_a_tree_where_the_run_writes_is_refused(self):
        cases = [
            (["-o", self.path("out"), "--objects-by-name", self.path("out")],
             "%s: the output directory itself; not used as the tree of objects by name\n" % self.path("out")),
            (["-o", self.path("out"), "--objects-by-name", self.tmp],
             "%s: it holds the output directory; not used as the tree of objects by name\n" % self.tmp),
        ]
        os.symlink(self.path("elsewhere"), self.path("linked"))
        os.mkdir(self.path("elsewhere"))
        cases.append((["-o", self.path("out2"), "--objects-by-name", self.path("linked")],
                      "%s: a symbolic link; not used as the tree of objects by name\n" % self.path("linked")))
        for args, message in cases:
            with self.subTest(args=args):
                status, _, err = e.run(args + ["-r", SERVED])
                self.assertEqual((status, e.messages(err)), (1, message))
        self.assertEqual(os.listdir(self.path("elsewhere")), [])


if __name__ == "__main__":
    e.main()
