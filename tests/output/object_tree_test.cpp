#include "output/object_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "output/output_directory.h"
#include "test_util.h"

namespace {

// An output directory holding one object, and a tree beside it.
struct tree_fixture {
    scratch_dir dir;
    output_directory outdir;
    object_tree tree;
    std::string object;
    explicit tree_fixture(const std::string &tree_path = "") {
        mkdir(dir.file("out").c_str(), 0755);
        std::string error;
        EXPECT_TRUE(outdir.open(dir.file("out"), false, &error)) << error;
        object = dir.file("out/flow-HTTPBODY-1");
        std::ofstream(object) << "the object's bytes";
        EXPECT_TRUE(tree.open(tree_path.empty() ? dir.file("tree") : tree_path, &error)) << error;
    }
    std::string tree_file(const std::string &name) const { return dir.file("tree/" + name); }
};

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(object_tree, names_take_the_found_extension_and_a_number_where_they_repeat) {
    const struct {
        std::string served, extension;
        unsigned number;
        std::string name;
    } cases[] = {
        {"photo.png", "png", 1, "photo.png"},
        {"photo.PNG", "png", 1, "photo.PNG"},    // the extension in another case is the extension
        {"logo.png", "exe", 1, "logo.png.exe"},  // what it is, after what it claimed
        {"tool", "", 1, "tool"},                 // libmagic knows no extension
        {"report", "pdf", 3, "report-3.pdf"},
        {"archive.tar.gz", "gz", 2, "archive.tar-2.gz"},
        {".__.__invoice.pdf", "pdf", 2, ".__.__invoice-2.pdf"},
        {".profile", "", 2, ".profile-2"},  // a leading dot is no extension
        {"png", "png", 1, "png.png"},
    };
    for (const auto &c : cases) EXPECT_EQ(tree_file_name(c.served, c.extension, c.number), c.name) << c.served;
}

TEST(object_tree, a_hostile_host_stays_one_directory_of_the_tree) {
    const struct {
        std::string host, directory;
    } cases[] = {
        {"www.example.com", "www.example.com"},
        {"../../etc", "____etc"},
        {"..", "_"},
        {".", "no-host"},
        {"", "no-host"},
        {"a/b\\c", "a_b_c"},
        {std::string("evil\n\x01host", 10), "evil__host"},
        {std::string(300, 'h'), std::string(255, 'h')},
    };
    for (const auto &c : cases) EXPECT_EQ(tree_host_name(c.host), c.directory) << c.host;
    tree_fixture f;
    ASSERT_TRUE(f.tree.place(f.outdir, f.object, "../../etc", "passwd", ""));
    EXPECT_EQ(inode_of(f.tree_file("____etc/passwd")), inode_of(f.object));
    EXPECT_EQ(list_dir(f.dir.path()), (std::vector<std::string>{"out", "tree"}));
}

TEST(object_tree, an_object_is_linked_not_copied_and_names_an_earlier_run_left_are_kept) {
    tree_fixture f;
    mkdir(f.tree_file("example.org").c_str(), 0755);
    std::ofstream(f.tree_file("example.org/index.html")) << "an earlier run's";
    ASSERT_TRUE(f.tree.place(f.outdir, f.object, "example.org", "index.html", "html"));
    ASSERT_TRUE(f.tree.place(f.outdir, f.object, "example.org", "index.html", "html"));
    EXPECT_EQ(read_file(f.tree_file("example.org/index.html")), "an earlier run's");
    EXPECT_EQ(inode_of(f.tree_file("example.org/index-2.html")), inode_of(f.object));
    EXPECT_EQ(inode_of(f.tree_file("example.org/index-3.html")), inode_of(f.object));
    EXPECT_EQ(f.tree.placed, 2u);
    EXPECT_EQ(f.tree.copied, 0u);
    EXPECT_EQ(read_file(f.object), "the object's bytes");
}

TEST(object_tree, nothing_is_written_through_a_symlink) {
    tree_fixture f;
    mkdir(f.dir.file("elsewhere").c_str(), 0755);
    // A host's directory, and an object, replaced by links to elsewhere.
    ASSERT_EQ(symlink(f.dir.file("elsewhere").c_str(), f.tree_file("evil.host").c_str()), 0);
    EXPECT_FALSE(f.tree.place(f.outdir, f.object, "evil.host", "x.bin", ""));
    std::ofstream(f.dir.file("elsewhere/secret")) << "not the run's";
    ASSERT_EQ(symlink(f.dir.file("elsewhere/secret").c_str(), f.dir.file("out/flow-HTTPBODY-2").c_str()), 0);
    EXPECT_FALSE(f.tree.place(f.outdir, f.dir.file("out/flow-HTTPBODY-2"), "good.host", "y.bin", ""));
    EXPECT_EQ(list_dir(f.dir.file("elsewhere")), std::vector<std::string>{"secret"});
    EXPECT_EQ(list_dir(f.tree_file("good.host")), std::vector<std::string>{});
    EXPECT_EQ(f.tree.not_placed, 2u);

    // The tree itself as a symlink is refused.
    object_tree linked;
    std::string error;
    ASSERT_EQ(symlink(f.dir.file("elsewhere").c_str(), f.dir.file("linked").c_str()), 0);
    EXPECT_FALSE(linked.open(f.dir.file("linked"), &error));
    EXPECT_EQ(error, f.dir.file("linked") + ": a symbolic link; not used as the tree of objects by name");
}

TEST(object_tree, across_file_systems_the_object_is_copied) {
    struct stat here {
    }, there{};
    // /dev/shm is a tmpfs of its own on most machines; the test needs one.
    const std::string shm_tree = "/dev/shm/brisand-tree-" + std::to_string(getpid());
    tree_fixture f(shm_tree);
    if (stat(f.dir.path().c_str(), &here) != 0 || stat(shm_tree.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        rmdir(shm_tree.c_str());
        GTEST_SKIP() << "no second file system for the tree";
    }
    ASSERT_TRUE(f.tree.place(f.outdir, f.object, "h", "copy.txt", "txt"));
    EXPECT_EQ(read_file(shm_tree + "/h/copy.txt"), "the object's bytes");
    EXPECT_EQ(f.tree.copied, 1u);
    unlink((shm_tree + "/h/copy.txt").c_str());
    rmdir((shm_tree + "/h").c_str());
    rmdir(shm_tree.c_str());
}
