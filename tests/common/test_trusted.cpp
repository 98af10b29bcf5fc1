// Opening a file or folder by a path that no other user can change: the trees below are laid out
// in a private folder under /tmp (root's sticky folder holding a folder of the test's user), so
// that each case's outcome follows from its own parts. Another user's parts are made with chown
// (root only; those cases skip otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "qv_utils.h"
#include "sdk_harness.h"

namespace {

// The user id given to parts that must belong to another user; the expected reasons quote it as
// "uid 65534".
constexpr uid_t kNobody = 65534;

// Each case lays out its parts in a fresh folder that is removed on destruction, so no case sees
// another's files.
struct Tree {
    Tree() : base(qvtest::make_temp_dir("trusted")) {}
    ~Tree() { qvtest::remove_tree(base); }
    // mkdir uses 0700 and chmod then sets the wanted mode, because chmod is not filtered by the
    // umask and can set the sticky bit (01777). If the folder already exists, mkdir fails and
    // chmod still applies. The returned path ends in "/", e.g. dir("d", 0755) gives base + "d/".
    std::string dir(const std::string& rel, mode_t mode) const {
        const std::string p = base + rel;
        mkdir(p.c_str(), 0700);
        chmod(p.c_str(), mode);
        return p + "/";
    }
    // The mode is set by chmod after writing, so the umask cannot narrow it. The default text
    // "content" is what a successful open is read back against.
    std::string file(const std::string& rel, const std::string& text = "content", mode_t mode = 0644) const {
        const std::string p = base + rel;
        qvtest::write_text(p, text);
        chmod(p.c_str(), mode);
        return p;
    }
    // The target is stored as given, so a relative target such as "../real/f" resolves from the
    // link's own folder. A failure is recorded but does not stop the case.
    void link(const std::string& target, const std::string& rel) const {
        EXPECT_EQ(symlink(target.c_str(), (base + rel).c_str()), 0) << rel;
    }
    // Only the owner changes (group -1 keeps it), and only root may chown to another user, which
    // is why such cases are marked as needing root.
    void give_away(const std::string& rel) const { EXPECT_EQ(chown((base + rel).c_str(), kNobody, -1), 0) << rel; }
    // lstat does not follow a link, so a link's own mode is never reported as its target's. The
    // mask keeps the permission, setuid, setgid and sticky bits, so a narrowed 01777 folder reads
    // 0755. A failed lstat leaves st zeroed and yields 0.
    mode_t mode_of(const std::string& rel) const {
        struct stat st {};
        lstat((base + rel).c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string base;  // ends with "/"
};

// The call reads at most 1 << 20 = 1048576 bytes; its reason string is dropped and only the text
// is compared.
std::string read_all(int fd) {
    std::string text, why;
    read_fd_text(fd, 1 << 20, text, why);
    return text;
}

// One row of the table: lay builds the tree, path is opened below it, and part and reason are the
// expected fault fields. A part starting with "@" is rebased onto the tree.
struct Case {
    const char* name;
    std::function<void(const Tree&)> lay;
    const char* path;  // below the tree
    TrustedKind kind;
    const char* part;  // "" when the path is trusted; "@" stands for the tree
    const char* reason;
    bool needs_root;
};

// Opening a file: each folder of the resolved path and the file itself decide.
TEST(Trusted, FilesByEveryPartOfTheirResolvedPath) {
    // A row fails at the highest part that can be changed by someone else, not at the file, since
    // whoever controls that part controls everything below it.
    const Case cases[] = {
        {"closed folders", [](const Tree& t) { t.dir("d", 0755), t.file("d/f"); }, "d/f", TrustedKind::File, "", "",
         false},
        {"read-only file", [](const Tree& t) { t.dir("d", 0755), t.file("d/f", "content", 0444); }, "d/f",
         TrustedKind::File, "", "", false},
        {"file writable by its group", [](const Tree& t) { t.dir("d", 0755), t.file("d/f", "content", 0664); }, "d/f",
         TrustedKind::File, "@d/f", "is writable by its group", false},
        {"file writable by others", [](const Tree& t) { t.dir("d", 0755), t.file("d/f", "content", 0646); }, "d/f",
         TrustedKind::File, "@d/f", "is writable by others", false},
        {"folder writable by its group", [](const Tree& t) { t.dir("d", 0775), t.file("d/f"); }, "d/f",
         TrustedKind::File, "@d/", "is writable by its group", false},
        {"parent of the folder at 0777",
         [](const Tree& t) {
             // drv and libs are closed, yet p/ at 0777 lets anyone replace drv, so p/ is the part
             // named.
             t.dir("p", 0777), t.dir("p/drv", 0755), t.dir("p/drv/libs", 0755), t.file("p/drv/libs/f");
         },
         "p/drv/libs/f", TrustedKind::File, "@p/", "is writable by others", false},
        {"link to a file in a 0777 folder",
         [](const Tree& t) {
             t.dir("pub", 0777), t.file("pub/f"), t.dir("d", 0755);
             // An absolute target is judged by the folders it resolves through, so the 0777 pub/
             // on the target's side is named.
             t.link(t.base + "pub/f", "d/f");
         },
         "d/f", TrustedKind::File, "@pub/", "is writable by others", false},
        {"link to a file in closed folders",
         [](const Tree& t) {
             t.dir("real", 0755), t.file("real/f"), t.dir("d", 0755);
             // Resolved from d/, the target lands in real/f; every folder on the way is closed, so
             // the path is trusted.
             t.link("../real/f", "d/f");
         },
         "d/f", TrustedKind::File, "", "", false},
        // Whoever can write the link's folder chooses the target, closed as it may be.
        {"link in a 0777 folder to a closed file",
         [](const Tree& t) {
             t.dir("real", 0755), t.file("real/f"), t.dir("pub", 0777);
             // The target is closed, but the link sits in a 0777 folder whose writers can repoint
             // it, so pub/ is named.
             t.link(t.base + "real/f", "pub/f");
         },
         "pub/f", TrustedKind::File, "@pub/", "is writable by others", false},
        {"another user's link in a sticky folder",
         [](const Tree& t) {
             t.dir("real", 0755), t.file("real/f"), t.dir("tmp", 01777);
             t.link(t.base + "real/f", "tmp/f");
             // lchown changes the link itself, not real/f; the sticky bit does not protect an
             // entry owned by another user, which the reason states.
             EXPECT_EQ(lchown((t.base + "tmp/f").c_str(), kNobody, -1), 0);
         },
         "tmp/f", TrustedKind::File, "@tmp/", "is writable by others (sticky, but f belongs to uid 65534)", true},
        {"links to links, up and down",
         [](const Tree& t) {
             t.dir("real", 0755), t.dir("real/sub", 0755), t.file("real/sub/f"), t.dir("d", 0755);
             // Both links mix "..", "." and "sub" steps. d/f goes through ../real/./l1, then
             // sub/../sub/f, and ends at real/sub/f, all under closed folders.
             t.link("sub/../sub/f", "real/l1");
             t.link("../real/./l1", "d/f");
         },
         "d/f", TrustedKind::File, "", "", false},
        {"a link loop", [](const Tree& t) { t.dir("d", 0755), t.link("g", "d/f"), t.link("f", "d/g"); }, "d/f",
         TrustedKind::File, "@d/f", "cannot be resolved: too many links", false},
        {"sticky folder holding root's folder",
         [](const Tree& t) { t.dir("tmp", 01777), t.dir("tmp/drv", 0755), t.file("tmp/drv/f"); }, "tmp/drv/f",
         TrustedKind::File, "", "", true},
        {"sticky folder holding another user's folder",
         [](const Tree& t) {
             t.dir("tmp", 01777), t.dir("tmp/drv", 0755), t.file("tmp/drv/f");
             t.give_away("tmp/drv");
         },
         "tmp/drv/f", TrustedKind::File, "@tmp/", "is writable by others (sticky, but drv belongs to uid 65534)", true},
        {"root's file hard-linked into a sticky folder",
         [](const Tree& t) {
             t.dir("real", 0755), t.file("real/f"), t.dir("tmp", 01777);
             // The same inode now has a second name in the sticky folder. The expected reason
             // shows that a second link is enough to refuse it, though the file's owner is
             // unchanged.
             EXPECT_EQ(link((t.base + "real/f").c_str(), (t.base + "tmp/f").c_str()), 0);
         },
         "tmp/f", TrustedKind::File, "@tmp/", "is writable by others (sticky, but f has 2 links)", false},
        {"sticky folder of another user",
         [](const Tree& t) {
             t.dir("tmp", 01777), t.dir("tmp/drv", 0755), t.file("tmp/drv/f");
             t.give_away("tmp");
         },
         "tmp/drv/f", TrustedKind::File, "@tmp/", "is owned by another user (uid 65534)", true},
        {"sticky folder writable by its group only, holding root's file",
         [](const Tree& t) { t.dir("tmp", 01775), t.file("tmp/f"); }, "tmp/f", TrustedKind::File, "", "", true},
        {"another user's file", [](const Tree& t) { t.dir("d", 0755), t.file("d/f"), t.give_away("d/f"); }, "d/f",
         TrustedKind::File, "@d/f", "is owned by another user (uid 65534)", true},
        {"another user's folder", [](const Tree& t) { t.dir("d", 0755), t.file("d/f"), t.give_away("d"); }, "d/f",
         TrustedKind::File, "@d/", "is owned by another user (uid 65534)", true},
        {"FIFO", [](const Tree& t) { t.dir("d", 0755), mkfifo((t.base + "d/f").c_str(), 0644); }, "d/f",
         TrustedKind::File, "@d/f", "is not a regular file", false},
        {"folder for a file", [](const Tree& t) { t.dir("d", 0755), t.dir("d/f", 0755); }, "d/f", TrustedKind::File,
         "@d/f/", "is not a regular file", false},
        {"missing", [](const Tree& t) { t.dir("d", 0755); }, "d/f", TrustedKind::File, "@d/f",
         "cannot be resolved: No such file or directory", false},
        {"closed folder", [](const Tree& t) { t.dir("d", 0755); }, "d/", TrustedKind::Folder, "", "", false},
        {"folder writable by others", [](const Tree& t) { t.dir("d", 0777); }, "d/", TrustedKind::Folder, "@d/",
         "is writable by others", false},
        {"sticky folder at the end", [](const Tree& t) { t.dir("d", 01777); }, "d/", TrustedKind::Folder, "@d/",
         "is writable by others", false},
        {"file for a folder", [](const Tree& t) { t.file("f"); }, "f", TrustedKind::Folder, "@f/", "is not a folder",
         false},
        // A name that ends in "/" or "/." is a folder's, as the kernel has it, also through a link.
        {"file named with a trailing slash", [](const Tree& t) { t.dir("d", 0755), t.file("d/f"); }, "d/f/",
         TrustedKind::File, "@d/f/", "is not a folder", false},
        {"file named with a trailing dot", [](const Tree& t) { t.dir("d", 0755), t.file("d/f"); }, "d/f/.",
         TrustedKind::File, "@d/f/", "is not a folder", false},
        {"link to a file named with a trailing slash",
         [](const Tree& t) { t.dir("d", 0755), t.file("d/f"), t.link("f", "d/l"); }, "d/l/", TrustedKind::File, "@d/f/",
         "is not a folder", false},
        {"link whose target ends in a slash, to a file",
         [](const Tree& t) { t.dir("d", 0755), t.file("d/f"), t.link("f/", "d/l"); }, "d/l", TrustedKind::File, "@d/f/",
         "is not a folder", false},
        {"link whose target ends in a slash, on the way",
         [](const Tree& t) { t.dir("d", 0755), t.dir("d/sub", 0755), t.file("d/sub/f"), t.link("sub/", "d/l"); },
         "d/l/f", TrustedKind::File, "", "", false},
        {"folder named with a trailing dot", [](const Tree& t) { t.dir("d", 0755); }, "d/.", TrustedKind::Folder, "",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // continue, not GTEST_SKIP, so the rows that need no root still run for an unprivileged
        // user.
        if (c.needs_root && geteuid() != 0) continue;
        Tree t;
        c.lay(t);
        std::string part = c.part;
        // "@d/" becomes base + "d/"; an empty part stays empty and means the open must succeed.
        if (!part.empty() && part[0] == '@') part = t.base + part.substr(1);
        alarm(20);  // an open that waits (on a FIFO) ends the test instead of hanging it
        // The fields start as "x", so a successful open is checked to clear them to "" rather than
        // merely leave them.
        Untrusted fault{"x", "x"};
        std::string resolved;
        // resolved receives the final path after links, used below to tie the descriptor to a
        // name.
        qv::UniqueFd fd = open_trusted(t.base + c.path, c.kind, fault, &resolved);
        // Cancels the pending alarm so it cannot fire during a later row.
        alarm(0);
        EXPECT_EQ(fd.valid(), part.empty());
        EXPECT_EQ(fault.part, part);
        EXPECT_EQ(fault.reason, c.reason);
        if (fd.valid()) {
            // Every descriptor handed out must be close-on-exec.
            EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            struct stat by_fd {
            }, by_name{};
            ASSERT_EQ(fstat(fd.get(), &by_fd), 0);
            ASSERT_EQ(stat(resolved.c_str(), &by_name), 0);
            // Only the inode number is compared: the descriptor and the resolved name must reach
            // the same file.
            EXPECT_EQ(by_fd.st_ino, by_name.st_ino) << "the descriptor is the resolved path's";
            // Only files are read; a folder descriptor has no "content" to compare.
            if (c.kind == TrustedKind::File) {
                EXPECT_EQ(read_all(fd.get()), "content");
            }
        }
    }
}

// The walk holds the folder it looks into and the part it opens, whatever the depth: two free
// descriptors are enough, also for ".."; with one, the system's own error is the reason, and it is
// marked as one that may pass.
TEST(Trusted, TwoDescriptorsAtAnyDepth) {
    Tree t;
    std::string deep;
    // Forty nested folders make deep "d/d/…/d/" (80 characters), far more levels than descriptors
    // left free.
    for (int level = 0; level < 40; level++) {
        deep += "d/";
        // mkdir accepts the trailing "/" that deep carries.
        t.dir(deep, 0755);
    }
    t.file(deep + "f");
    // From the deepest folder "../.." climbs two levels, so deep + "up/d/d/f" comes back down to
    // deep + "f" and exercises ".." inside a link.
    t.link("../..", deep + "up");  // up to the grandparent
    struct Case {
        int left;
        std::string path;  // below the tree
        TrustedKind kind;
        // The child prints "@" plus this string; transient is printed as %d, so true reads "1".
        std::string want;  // "@" for a trusted path, else "part|reason|transient"
    } cases[] = {
        {2, deep + "f", TrustedKind::File, "@"},
        {2, deep, TrustedKind::Folder, "@"},
        {2, deep + "../d/f", TrustedKind::File, "@"},
        {2, deep + "up/d/d/f", TrustedKind::File, "@"},
        {1, deep + "f", TrustedKind::File, "/tmp|cannot be opened: Too many open files|1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " with " + std::to_string(c.left) + " free");
        // Descriptors are filled in a child process so the test process keeps its own; the child's
        // printed lines are the result.
        qvtest::ChildResult r = qvtest::run_child([&] {
            // Leaves c.left descriptors free for open_trusted, as the test's heading states.
            std::vector<int> fillers = qvtest::fill_descriptors(c.left);
            Untrusted fault;
            qv::UniqueFd fd = open_trusted(t.base + c.path, c.kind, fault);
            // The content is read before the descriptor is released; a folder counts as right
            // content.
            const bool content = c.kind == TrustedKind::Folder || (fd.valid() && read_all(fd.get()) == "content");
            fd.reset();
            // Fillers are closed before printing, so output does not depend on free descriptors.
            qvtest::close_all(fillers);
            // A success is taken as one with no reason set.
            if (fd.valid() || fault.reason.empty())
                printf("@%s\n", content ? "@" : "wrong content");
            else
                printf("@%s|%s|%d\n", fault.part.c_str(), fault.reason.c_str(), fault.transient);
            return 0;
        });
        // Exactly one result line is expected; the raw output is shown when they differ.
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{c.want}) << r.out;
    }
}

// With an access ACL a mode's group bits are the ACL's mask: the reason names the entry that lets
// another user or group write, not the group.
TEST(Trusted, AnAclThatLetsOthersWriteIsNamed) {
    const struct {
        const char* name;
        const char* rel;  // given the ACL
        // 'u' adds a user's entry, 'g' a group's, both for kNobody.
        char kind;
        const char* path;
        TrustedKind open_as;
        const char* part;
        const char* reason;
    } cases[] = {
        {"a folder on the way, a user's entry", "d", 'u', "d/f", TrustedKind::File, "@d/",
         "is writable by user 65534 through its ACL"},
        {"a folder on the way, a group's entry", "d", 'g', "d/f", TrustedKind::File, "@d/",
         "is writable by group 65534 through its ACL"},
        {"the file", "d/f", 'u', "d/f", TrustedKind::File, "@d/f", "is writable by user 65534 through its ACL"},
        {"the folder opened", "d", 'u', "d/", TrustedKind::Folder, "@d/", "is writable by user 65534 through its ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.dir("d", 0755), t.file("d/f");
        // Grants kNobody permissions 7 (read, write, execute). The return is an errno value, 0 on
        // success.
        const int set = qvtest::add_acl(t.base + c.rel, c.kind, kNobody, 7);
        // GTEST_SKIP ends the whole test, so the remaining rows are skipped as well.
        if (set == EOPNOTSUPP || set == ENOTSUP) GTEST_SKIP() << "the file system of /tmp keeps no ACLs";
        ASSERT_EQ(set, 0) << strerror(set);
        Untrusted fault;
        EXPECT_FALSE(open_trusted(t.base + c.path, c.open_as, fault).valid());
        // c.part + 1 steps past the leading "@" before rebasing onto the tree.
        EXPECT_EQ(fault.part, t.base + (c.part + 1));
        EXPECT_EQ(fault.reason, c.reason);
    }
}

// The descriptor stays the file that was checked: a name swapped afterwards changes nothing.
TEST(Trusted, TheDescriptorIsWhatWasChecked) {
    Tree t;
    t.dir("d", 0755);
    t.file("d/f", "checked");
    t.file("d/g", "swapped in");
    Untrusted fault;
    qv::UniqueFd fd = open_trusted(t.base + "d/f", TrustedKind::File, fault);
    ASSERT_TRUE(fd.valid()) << fault.part << " " << fault.reason;
    // rename puts d/g's inode under the name d/f; the open descriptor still holds the old inode.
    ASSERT_EQ(rename((t.base + "d/g").c_str(), (t.base + "d/f").c_str()), 0);
    EXPECT_EQ(read_all(fd.get()), "checked");
    // The name now shows the swapped file, proving the two differ.
    EXPECT_EQ(qvtest::read_text(t.base + "d/f"), "swapped in");
}

// A folder of ours that others may write is narrowed when it is named by the path itself; one
// reached through a link, or another user's, is left alone and refused.
TEST(Trusted, OwnFoldersNamedByThePathAreNarrowed) {
    {
        Tree t;
        t.dir("d", 01777);
        Untrusted fault;
        // The final true allows narrowing; nullptr skips reporting the resolved path. A sticky
        // 01777 folder named directly is opened after narrowing.
        EXPECT_TRUE(open_trusted(t.base + "d/", TrustedKind::Folder, fault, nullptr, true).valid()) << fault.reason;
        // Narrowing drops the sticky bit and group and other write: 01777 becomes 0755.
        EXPECT_EQ(t.mode_of("d"), 0755u);
    }
    {
        Tree t;
        t.dir("pub", 0777);
        // d is an absolute link to pub, so the writable folder is reached through a link, not
        // named.
        t.link(t.base + "pub", "d");
        Untrusted fault;
        EXPECT_FALSE(open_trusted(t.base + "d/", TrustedKind::Folder, fault, nullptr, true).valid());
        EXPECT_EQ(fault.part, t.base + "pub/");
        EXPECT_EQ(fault.reason, "is writable by others");
        // pub keeps 0777 and is refused instead of changed.
        EXPECT_EQ(t.mode_of("pub"), 0777u) << "not through a link";
    }
    // Giving d away needs chown, so this block runs only as root and is silently omitted
    // otherwise.
    if (geteuid() == 0) {
        Tree t;
        t.dir("d", 0777);
        t.give_away("d");
        Untrusted fault;
        EXPECT_FALSE(open_trusted(t.base + "d/", TrustedKind::Folder, fault, nullptr, true).valid());
        EXPECT_EQ(fault.reason, "is owned by another user (uid 65534)");
        // Another user's folder keeps its mode even when narrowing is allowed.
        EXPECT_EQ(t.mode_of("d"), 0777u);
    }
}

}  // namespace
