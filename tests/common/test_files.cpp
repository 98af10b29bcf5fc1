// File, path, command and system utilities.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sdk_harness.h"
#include "qv_log.h"
#include "qv_spawn.h"
#include "qv_utils.h"

namespace {

using qvtest::read_text;
using qvtest::write_text;

// Checks the common file, path, command and system helpers, each test against a fresh temporary
// folder that the Files fixture makes in SetUp and removes in TearDown. Paths are built as dir
// plus a relative name, so the tests rely on dir ending in a slash. Any case that changes
// process-wide state (the user, a umask of 0777, the personality, PATH, a mount namespace, or the
// working directory around the player) does that inside run_child, so the test process keeps its
// own state. Modes are compared through mode_of, which keeps only the permission and special bits.
class Files : public ::testing::Test {
protected:
    void SetUp() override { dir = qvtest::make_temp_dir("files"); }
    void TearDown() override { qvtest::remove_tree(dir); }
    // The 07777 mask drops the file-type bits, so a folder and a file can both be compared against
    // plain modes such as 0755.
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string dir;
};

TEST_F(Files, WriteCreatesFolderAndAppends) {
    std::string path = dir + "a/b/c.bin";
    char data[] = "abc";
    // The last argument chooses the start: 0 writes from the beginning and 1 appends. Here 3 bytes
    // give "abc", appending 2 gives "abcab", and writing 1 with 0 leaves "a".
    EXPECT_EQ(write_file(path.c_str(), data, 3, 0), 3);
    EXPECT_EQ(read_text(path), "abc");
    EXPECT_EQ(mode_of(dir + "a"), 0755u);
    EXPECT_EQ(mode_of(dir + "a/b"), 0755u);
    EXPECT_EQ(mode_of(path), 0644u);
    // The mode is set away from 0644 first, so the check after the append can tell a kept mode
    // from a reset one.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(write_file(path.c_str(), data, 2, 1), 2);
    EXPECT_EQ(read_text(path), "abcab");
    EXPECT_EQ(mode_of(path), 0600u) << "an existing file keeps its mode";
    EXPECT_EQ(write_file(path.c_str(), data, 1, 0), 1);
    EXPECT_EQ(read_text(path), "a");
}

TEST_F(Files, WriteRefusesBadArguments) {
    char data[] = "x";
    std::string p = dir + "f";
    // Each refused call returns 0 and creates nothing, as the exists check after these calls
    // confirms.
    EXPECT_EQ(write_file(nullptr, data, 1, 0), 0);
    EXPECT_EQ(write_file("", data, 1, 0), 0);
    EXPECT_EQ(write_file(p.c_str(), nullptr, 1, 0), 0);
    EXPECT_EQ(write_file(p.c_str(), data, 0, 0), 0);
    EXPECT_FALSE(qvtest::exists(p));
    // No "/" in the path: a file of the working directory, no folder step.
    char cwd[4096];
    // The working directory is saved so that the chdir back restores it for the tests that follow.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(write_file("plain.txt", data, 1, 0), 1);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(read_text(dir + "plain.txt"), "x");
}

TEST_F(Files, SizeReadAndText) {
    std::string p = dir + "t.txt";
    // The text holds a NUL. The size counts all 5 bytes, but mu_read_txtfile gives only "ab", the
    // part before the NUL.
    write_text(p, std::string("ab\0cd", 5));
    EXPECT_EQ(get_file_size(p.c_str()), 5);
    // A missing file and a null or empty path give different codes, -18 and -3.
    EXPECT_EQ(get_file_size((dir + "missing").c_str()), -18);
    EXPECT_EQ(get_file_size(nullptr), -3);
    EXPECT_EQ(get_file_size(""), -3);
    char buf[8] = {};
    EXPECT_EQ(read_file(p.c_str(), buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
    // With a buffer larger than the file, the count returned is the 5 bytes that exist, not the 8
    // asked for.
    EXPECT_EQ(read_file(p.c_str(), buf, 8), 5);
    EXPECT_EQ(read_file(p.c_str(), buf, 0), 0);
    EXPECT_EQ(read_file(p.c_str(), nullptr, 4), 0);
    EXPECT_EQ(read_file((dir + "missing").c_str(), buf, 4), 0);
    EXPECT_EQ(mu_read_txtfile(p), "ab");
    EXPECT_EQ(mu_read_txtfile(dir + "missing"), "");
    EXPECT_TRUE(file_exist(p.c_str()));
    EXPECT_TRUE(file_exist(dir.c_str()));
    EXPECT_FALSE(file_exist(nullptr));
}

// Nothing is made writable by others, whatever the umask; what exists keeps its mode.
TEST_F(Files, CreatePathMakesFoldersOnlyTheOwnerMayWrite) {
    std::string p = dir + "x/y/z";
    // Under umask 0 nothing is stripped, so the 0755 and 0644 expected below must come from the
    // modes the helpers pass themselves.
    mode_t old = umask(0);
    EXPECT_TRUE(create_path(p.c_str()));
    char data[] = "abc";
    EXPECT_EQ(write_file((dir + "x/new/f.bin").c_str(), data, 3, 0), 3);
    umask(old);
    for (const std::string& f : {dir + "x", dir + "x/y", p, dir + "x/new"}) EXPECT_EQ(mode_of(f), 0755u) << f;
    EXPECT_EQ(mode_of(dir + "x/new/f.bin"), 0644u);
    // The second create_path meets an existing folder set to 0700, and the mode must stay 0700.
    chmod(p.c_str(), 0700);
    EXPECT_TRUE(create_path(p.c_str()));
    EXPECT_EQ(mode_of(p), 0700u);
    EXPECT_TRUE(create_path(""));
    // A link in place of the folder is not followed by the mode change, however it is written.
    std::string target = dir + "target";
    mkdir(target.c_str(), 0700);
    // The target is 0700. A create_path through the link, with or without trailing slashes, must
    // not turn it into 0755.
    symlink(target.c_str(), (dir + "link").c_str());
    for (const char* name : {"link", "link/", "link//"}) {
        EXPECT_TRUE(create_path((dir + name).c_str()));
        EXPECT_EQ(mode_of(target), 0700u) << name;
    }
    EXPECT_TRUE(create_path((dir + "slash/").c_str()));
    EXPECT_EQ(mode_of(dir + "slash"), 0755u) << "a real folder named with a trailing slash";
}

// What is made has its mode also under umask 0777 for a user that is not root: a folder made 000
// can be opened to change its mode by root alone. As root, the case runs as nobody in a folder of
// nobody's.
TEST_F(Files, ModesWhateverTheUmaskAlsoForOtherUsers) {
    // As root, the child drops to nobody, and the folder is chowned first so that nobody may
    // create entries in it.
    const bool as_nobody = geteuid() == 0;
    if (as_nobody) {
        ASSERT_EQ(chown(dir.c_str(), qvtest::kNobody, qvtest::kNobody), 0);
    }
    qvtest::ChildResult r = qvtest::run_child([&] {
        if (as_nobody) qvtest::become_nobody();
        // Under 0777 a folder made with the umask applied would come out 000, and a user other
        // than root could not then make y inside x.
        umask(0777);
        char data[] = "abc";
        // The child exits 0 only when both the path and the file were made.
        return create_path((dir + "x/y").c_str()) && write_file((dir + "x/new/f.bin").c_str(), data, 3, 0) == 3 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    for (const std::string& f : {dir + "x", dir + "x/y", dir + "x/new"}) EXPECT_EQ(mode_of(f), 0755u) << f;
    EXPECT_EQ(mode_of(dir + "x/new/f.bin"), 0644u);
    EXPECT_EQ(read_text(dir + "x/new/f.bin"), "abc");
}

// The folder and the pattern make one file pattern, as the shell would expand it.
TEST_F(Files, LogCountAndPruneMatchFolderTextPlusPattern) {
    // f1 and f2 are regular .txt files and g1 is a third. f3 has another extension, f4.txt is a
    // folder, f5.txt is a link, and f6 sits in sub. So "*.txt" counts 3 and "f*.txt" counts 2.
    for (const char* name : {"f1.txt", "f2.txt", "g1.txt", "f3.log"}) write_text(dir + name, "x");
    mkdir((dir + "f4.txt").c_str(), 0755);
    symlink((dir + "g1.txt").c_str(), (dir + "f5.txt").c_str());
    mkdir((dir + "sub").c_str(), 0755);
    write_text(dir + "sub/f6.txt", "x");
    struct Case {
        std::string dir;
        const char* pattern;
        int count;
    } cases[] = {
        {dir, "*.txt", 3},                               // regular files only
        {dir, "f*.txt", 2},    {dir + "f", "*.txt", 2},  // a folder text without "/" is a name prefix
        {dir, "sub/*.txt", 1}, {dir, "*.bin", 0},       {dir + "missing/", "*.txt", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(mu_file_cnt(c.dir, c.pattern), c.count) << c.dir << c.pattern;
    // The call returns 1 and leaves one of the two regular f*.txt files. The link f5.txt and
    // g1.txt are not touched.
    EXPECT_EQ(mu_del_log(dir + "f", "*.txt", 1), 1);
    EXPECT_EQ(mu_file_cnt(dir + "f", "*.txt"), 1);
    EXPECT_TRUE(qvtest::exists(dir + "g1.txt"));
    EXPECT_TRUE(qvtest::exists(dir + "f5.txt")) << "a link is not a log file";
}

TEST_F(Files, RunCommand) {
    // One trailing newline is dropped, so "a\n\n" comes back as "a\n" and "hi\n" as "hi". The text
    // written to stderr is not in the result.
    EXPECT_EQ(run_cmd("printf 'a\\n\\n'"), "a\n");
    EXPECT_EQ(run_cmd("true"), "");
    EXPECT_EQ(run_cmd("echo hi; echo err >&2"), "hi");
    // 5000 bytes checks that output longer than a single small read is returned whole.
    std::string big = run_cmd("head -c 5000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(big, std::string(5000, 'x'));
    EXPECT_EQ(run_cmd("printf 'a\\0b'"), std::string("a\0b", 3)) << "exact byte count";
}

// The family is the kernel's machine name, mapped as arch's output was; a 32-bit personality's name
// is used as it is. No program runs for it: an arch that hangs on PATH holds nothing.
TEST_F(Files, ProcessorFamilyFromTheKernel) {
    qvtest::FakeBin bin;
    // The fake arch only sleeps, so calling it would hang the child. The check of its calls at the
    // end also confirms it never ran.
    bin.add_script("arch", "exec sleep 1000\n");
    const std::pair<const char*, const char*> families[] = {
        {"x86_64", "x86"}, {"aarch64", "arm"}, {"mips64", "mips"}, {"loongarch64", "loong"}};
    for (bool linux32 : {false, true}) {
        qvtest::ChildResult r = qvtest::run_child(
            [&] {
                // Exit 77 means the 32-bit personality cannot be set, and that round is skipped.
                if (linux32 && personality(PER_LINUX32) < 0) return 77;
                utsname u{};
                if (uname(&u) != 0) return 2;
                printf("%s %s", u.machine, get_plattype().c_str());
                return 0;
            },
            {{"PATH", bin.path_env().c_str()}}, 20);
        if (r.status == 77) continue;
        ASSERT_EQ(r.status, 0) << r.out;
        // The child prints "machine family", which is split at its first space.
        const std::string machine = r.out.substr(0, r.out.find(' ')), family = r.out.substr(r.out.find(' ') + 1);
        std::string want = machine;
        for (const auto& f : families)
            if (machine == f.first) want = f.second;
        EXPECT_EQ(family, want) << machine;
        if (linux32) {
            EXPECT_EQ(family, machine) << "a 32-bit machine's own name";
        }
    }
    EXPECT_TRUE(bin.calls("arch").empty());
}

TEST_F(Files, SoundRunsThePlayerWithTheFileAsArgument) {
    qvtest::FakeBin bin;
    // The name holds a space and a semicolon. A shell given this name would run touch pwned.
    std::string wav = dir + "a b;touch pwned;x.wav";
    write_text(wav, "RIFF");
    qvtest::ChildResult r = qvtest::run_child(
        [&] {
            if (chdir(dir.c_str()) != 0) return 2;
            play_sound(wav, 1);
            play_sound(dir + "missing.wav", 1);
            return 0;
        },
        {{"PATH", bin.path_env().c_str()}});
    EXPECT_EQ(r.status, 0);
    // aplay receives the path as a single argument. The missing file adds no call.
    EXPECT_EQ(bin.calls("aplay"), std::vector<std::string>{wav});
    EXPECT_FALSE(qvtest::exists(dir + "pwned")) << "no shell sees the file name";
    // Without a player on PATH nothing happens.
    qvtest::ChildResult none = qvtest::run_child(
        [&] {
            play_sound(wav, 1);
            return 0;
        },
        {{"PATH", "/nonexistent"}});
    EXPECT_EQ(none.status, 0);
}

// Beyond the self information, these calls exercise stubs: the mutex handle is left as it was, the
// GUID string is empty, and the exec and task calls return 0 without running anything.
TEST(System, SelfAndStubs) {
    std::string pid, name, dir;
    ASSERT_EQ(get_selfinf(pid, name, dir), 0);
    EXPECT_EQ(pid, std::to_string(getpid()));
    EXPECT_EQ(name, "test_common");
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(get_temppath(), "/tmp/");
    EXPECT_EQ(is_rootrun(), geteuid() == 0);
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(mu_open_mutex("m", &h), 0);
    EXPECT_EQ(h, reinterpret_cast<void*>(1));
    mu_free_mutex(&h);
    EXPECT_EQ(gen_guidstr(), "");
    std::string out = "keep";
    // If the command ran it would create /tmp/qv-never. The output string must still read "keep".
    EXPECT_EQ(mu_myexec("touch /tmp/qv-never", 0, out), 0);
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(mu_systask("a", "b", 1, SYSTASK_NONE), 0);
}

// Runs the rule-file generator with a temporary folder bound over the system's rule folder.
TEST(System, RuleFileGrantsOnlyTheScanners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string tmp = qvtest::make_temp_dir("etc");
    qvtest::ChildResult r = qvtest::run_child([&] {
        // Exit 77 stands for a host without mount namespaces, and the parent turns it into a skip.
        if (unshare(CLONE_NEWNS) != 0) return 77;
        // Making every mount private keeps the bind mount below from reaching the host's mount
        // table.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        const char* over = nullptr;
        // The deepest of these folders that exists is covered by tmp, so the generator writes into
        // tmp rather than the real system folder.
        for (const char* c : {"/etc/udev/rules.d", "/etc/udev", "/etc"}) {
            struct stat st {};
            if (stat(c, &st) == 0) {
                over = c;
                break;
            }
        }
        if (over == nullptr || mount(tmp.c_str(), over, nullptr, MS_BIND, nullptr) != 0) return 77;
        const char* rules = "/etc/udev/rules.d/70-libusb.rules";
        mu_gen_rule_file();
        struct stat st {};
        if (stat(rules, &st) != 0) return 1;
        printf("mode=%o\n", st.st_mode & 07777);
        std::string first = read_text(rules);
        // An existing file is never changed.
        write_text(rules, "operator's own");
        mu_gen_rule_file();
        printf("%s\n--\n%s", first.c_str(), read_text(rules).c_str());
        return 0;
    });
    // tmp is removed in the parent once the child has exited, before any skip or assertion can
    // return.
    qvtest::remove_tree(tmp);
    if (r.status == 77) GTEST_SKIP() << "mount namespaces are not available";
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "mode=644\n# Quvera usb devices\n"
              "ATTRS{idVendor}==\"3a5c\",MODE=\"0666\",OWNER=\"user\",GROUP=\"user\"\n--\noperator's own");
}

}  // namespace
