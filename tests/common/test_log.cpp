// The log sink, the other log writers and the application path, on a private copy of the
// library in a driver folder of its own, one process per scenario.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>

#include "sdk_harness.h"

namespace {

using qvtest::ChildResult;
using qvtest::DriverDir;
using qvtest::today;

using LogFn = void (*)(const char*, int, std::string, int);
using LogExFn = void (*)(const char*, int, const char*, ...);
using LogFileFn = void (*)(std::string);
using PathFn = std::string (*)();

const char* kWriteErrorLog = "_Z15write_error_logPKciNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi";
const char* kWriteLogFileEx = "_Z16write_log_fileExPKciS0_z";
const char* kWriteLogFile = "_Z14write_log_fileNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
const char* kAppPath = "_Z20get_application_pathB5cxx11v";
const char* kSelfName = "_Z13get_self_nameB5cxx11v";
using CountFn = int (*)(std::string, std::string);
using DelFn = int (*)(std::string, std::string, int);
const char* kFileCnt = "_Z11mu_file_cntNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES4_";
const char* kDelLog = "_Z10mu_del_logNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES4_i";

// This executable does not link the library: every call goes to the copy loaded in a child.
int mu_file_cnt(const std::string& dir, const char* /*pattern "*.txt"*/) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st {};
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0 && lstat((dir + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            n++;
    }
    closedir(d);
    return n;
}

mode_t mode_of(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs the given lines through the copy's sink in a fresh process.
ChildResult log_lines(const DriverDir& d, std::vector<std::pair<std::string, int>> lines) {
    return qvtest::run_child([&] {
        void* h = qvtest::load_driver(d);
        auto log = qvtest::fn<LogFn>(h, kWriteErrorLog);
        int n = 10;
        for (auto& l : lines) log("unit_src", n++, l.first, l.second);
        return 0;
    });
}

TEST(Sink, LineFormatOnStandardOutput) {
    DriverDir d;
    ChildResult r = log_lines(d, {{"first message", 0}, {"x", 1}, {"", 0}});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = qvtest::split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u);
    std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (\d{3}) unit_src (\d+) (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
    EXPECT_LT(std::stoi(m[1]), 999);
    EXPECT_EQ(m[2], "10");
    EXPECT_EQ(m[3], "first message");
    ASSERT_TRUE(std::regex_match(lines[2], m, re)) << lines[2];
    EXPECT_EQ(m[3], "");
}

TEST(Sink, ProgressLinesGoNowhereWithoutTheFullLog) {
    DriverDir d;
    for (int i = 0; i < 9; i++) qvtest::write_text(d.log_dir() + "old" + std::to_string(i) + ".txt", "x");
    ChildResult r = log_lines(d, {{"progress", 0}});
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(qvtest::exists(d.log_dir() + "runlog_" + today() + "_.txt"));
    EXPECT_EQ(mu_file_cnt(d.log_dir(), "*.txt"), 9) << "a line written nowhere prunes nothing";
}

TEST(Sink, FailureLinesGoToTheFailureLog) {
    DriverDir d;
    std::string fail = d.log_dir() + "runlog_" + today() + "_.txt";
    ChildResult r = qvtest::run_child([&] {
        auto log = qvtest::fn<LogFn>(qvtest::load_driver(d), kWriteErrorLog);
        log("unit_src", 10, "broken", 1);
        printf("@%o\n", mode_of(fail));
        chmod(fail.c_str(), 0640);  // the next lines append to it and leave its mode alone
        log("unit_src", 11, "progress", 0);
        log("unit_src", 12, "again", 1);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"640"}) << "a new failure log is made 0640";
    std::vector<std::string> lines = qvtest::split_lines(qvtest::read_text(fail));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" unit_src 10 broken"), std::string::npos);
    EXPECT_NE(lines[1].find(" unit_src 12 again"), std::string::npos);
    EXPECT_EQ(mode_of(fail), 0640u);
}

TEST(Sink, OperatorsFullLogTakesEveryLine) {
    DriverDir d;
    std::string full = d.log_dir() + "runlog_" + today() + ".txt";
    qvtest::write_text(full, "");
    chmod(full.c_str(), 0640);
    ChildResult r = log_lines(d, {{"progress", 0}, {"broken", 1}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(qvtest::split_lines(qvtest::read_text(full)).size(), 2u);
    EXPECT_FALSE(qvtest::exists(d.log_dir() + "runlog_" + today() + "_.txt"));
    EXPECT_EQ(mode_of(full), 0640u) << "an existing file keeps its mode";
}

// The folder and files the sink makes get their modes whatever the umask, also for a service that
// is not root: under umask 0777 "runlog/" would be made 000, which only root may open to give it
// its mode. The other user is nobody, in a driver folder of its own.
TEST(Sink, CreatesTheLogFolderOnlyTheServiceMayWrite) {
    for (mode_t mask : {0000, 0777}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        DriverDir d;
        qvtest::remove_tree(d.log_dir());
        const bool as_nobody = geteuid() == 0;
        if (as_nobody) {
            ASSERT_EQ(chown(d.root.c_str(), qvtest::kNobody, qvtest::kNobody), 0);
        }
        ChildResult r = qvtest::run_child([&] {
            if (as_nobody) qvtest::become_nobody();
            umask(mask);
            void* h = qvtest::load_driver(d);
            qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "broken", 1);
            qvtest::fn<LogFileFn>(h, kWriteLogFile)("a line");
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(mode_of(d.log_dir()), 0755u);
        for (const std::string& name : {"runlog_" + today() + "_.txt", today() + "_logfile.txt"}) {
            EXPECT_EQ(mode_of(d.log_dir() + name), 0640u) << name;
            EXPECT_EQ(qvtest::split_lines(qvtest::read_text(d.log_dir() + name)).size(), 1u) << name;
        }
    }
}

TEST(Sink, PlantedLinksAreNeverFollowed) {
    DriverDir d;
    std::string victim = d.root + "victim";
    qvtest::write_text(victim, "secret");
    chmod(victim.c_str(), 0600);
    symlink(victim.c_str(), (d.log_dir() + "runlog_" + today() + "_.txt").c_str());
    std::string absent = d.root + "absent";
    symlink(absent.c_str(), (d.log_dir() + today() + "_logfile.txt").c_str());
    ChildResult r = qvtest::run_child([&] {
        void* h = qvtest::load_driver(d);
        qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "broken", 1);
        qvtest::fn<LogFileFn>(h, kWriteLogFile)("line");
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(qvtest::read_text(victim), "secret");
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_FALSE(qvtest::exists(absent)) << "no file is created through a link";
}

// What another user can put into the log folder must neither receive the service's lines nor
// choose where they go. Tests run as root; another user's file is made by chown.
constexpr uid_t kOtherUser = 12345;

std::string foreign_reason() { return "owned by user 12345, not " + std::to_string(geteuid()); }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

void touch_at(const std::string& path, time_t when) {
    qvtest::write_text(path, "x");
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), tv);
}

struct Planted {
    const char* what;
    std::function<void(const std::string& place, const std::string& elsewhere)> make;
    std::function<std::string()> why;
    bool needs_root;
};

// Files another user could plant in a log file's place (full log or failure log), and why the
// sink refuses each.
const std::vector<Planted>& planted() {
    static const std::vector<Planted> cases = {
        {"another user's file (reading every line)",
         [](const std::string& p, const std::string&) {
             qvtest::write_text(p, "");
             (void)!chown(p.c_str(), kOtherUser, static_cast<gid_t>(-1));
         },
         foreign_reason, true},
        {"a symbolic link to a file of ours",
         [](const std::string& p, const std::string& e) { (void)!symlink(e.c_str(), p.c_str()); },
         [] { return std::string("a symbolic link"); }, false},
        {"a hard link to a file of ours (written through)",
         [](const std::string& p, const std::string& e) { (void)!link(e.c_str(), p.c_str()); },
         [] { return std::string("2 links"); }, false},
        {"a hard link to another user's file",
         [](const std::string& p, const std::string& e) {
             (void)!chown(e.c_str(), kOtherUser, static_cast<gid_t>(-1));
             (void)!link(e.c_str(), p.c_str());
         },
         foreign_reason, true},
        {"a FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0644); },
         [] { return std::string("not a regular file"); }, false},
        {"a folder", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0755); },
         [] { return std::string("not a regular file"); }, false},
    };
    return cases;
}

// A file another user could plant in a log file's place is not written, and standard output says
// why, once. In the full log's place it is ignored: the failures still reach the failure log.
TEST(Sink, FilesOthersCouldPlantAreNotWritten) {
    for (bool full_log : {true, false}) {
        for (const Planted& c : planted()) {
            SCOPED_TRACE(std::string(c.what) + (full_log ? " as the full log" : " as the failure log"));
            if (c.needs_root && geteuid() != 0) continue;
            DriverDir d;
            const std::string fail = d.log_dir() + "runlog_" + today() + "_.txt";
            const std::string place = full_log ? d.log_dir() + "runlog_" + today() + ".txt" : fail;
            const std::string elsewhere = d.root + "elsewhere.txt";
            qvtest::write_text(elsewhere, "kept");
            c.make(place, elsewhere);
            ChildResult r = log_lines(d, {{"progress", 0}, {"broken", 1}, {"again", 0}, {"twice", 1}});
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(count_of(r.out, " unit_src "), 4) << "every line is printed";
            EXPECT_EQ(count_of(r.out, "the log file is not written. [ " + place + " ] " + c.why() + "\n"), 1) << r.out;
            if (full_log) {
                std::vector<std::string> failures = qvtest::split_lines(qvtest::read_text(fail));
                ASSERT_EQ(failures.size(), 2u);
                EXPECT_NE(failures[0].find(" unit_src 11 broken"), std::string::npos);
                EXPECT_NE(failures[1].find(" unit_src 13 twice"), std::string::npos);
            }
            EXPECT_EQ(qvtest::read_text(elsewhere), "kept");
            struct stat st {};
            if (lstat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
                EXPECT_EQ(qvtest::read_text(place), "") << "nothing for another user to read";
            }
        }
    }
}

// The lines hold scores and ids: every log file written is narrowed to at most 0640, whoever made
// it and however (an operator's touch under umask 022, an older version's 0666).
TEST(Sink, LogFilesAreNarrowedToTheServicesUserAndGroup) {
    struct Case {
        bool full_log;
        mode_t before, after;
    } cases[] = {{false, 0666, 0640}, {true, 0644, 0640}, {true, 0604, 0600}, {false, 0600, 0600}, {true, 04755, 0640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.full_log) + " " + std::to_string(c.before));
        DriverDir d;
        const std::string file = d.log_dir() + "runlog_" + today() + (c.full_log ? ".txt" : "_.txt");
        qvtest::write_text(file, "");
        chmod(file.c_str(), c.before);
        ChildResult r = log_lines(d, {{"broken", 1}});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(qvtest::split_lines(qvtest::read_text(file)).size(), 1u);
        EXPECT_EQ(mode_of(file), c.after);
    }
}

// The day's first line also narrows the day files kept that no line reaches (an older version's
// 0666 failure log beside the operator's full log, earlier days' files); nothing else changes.
TEST(Sink, KeptDayFilesAreNarrowedOnceADay) {
    DriverDir d;
    const std::string dir = d.log_dir();
    struct File {
        std::string name;
        mode_t before, after;
    } files[] = {
        {"runlog_" + today() + ".txt", 0644, 0640}, {"runlog_" + today() + "_.txt", 0666, 0640},
        {"runlog_20200101.txt", 0644, 0640},        {"20200103_logfile.txt", 0604, 0600},
        {"runlog_20200102_.txt", 0600, 0600},       {"notes.txt", 0644, 0644},
    };
    for (const File& f : files) {
        qvtest::write_text(dir + f.name, "");
        chmod((dir + f.name).c_str(), f.before);
    }
    ChildResult r = log_lines(d, {{"progress", 0}});
    ASSERT_EQ(r.status, 0);
    for (const File& f : files) EXPECT_EQ(mode_of(dir + f.name), f.after) << f.name;
}

// A file the sink makes gets the service's group, whatever the folder hands down: a set-group-id
// "runlog/" of another group (here 65534, nobody's) would let that group read the lines.
TEST(Sink, FilesItMakesHaveTheServicesGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder another group";
    DriverDir d;
    ASSERT_EQ(chown(d.log_dir().c_str(), static_cast<uid_t>(-1), 65534), 0);
    ASSERT_EQ(chmod(d.log_dir().c_str(), 02755), 0);
    ChildResult r = qvtest::run_child([&] {
        void* h = qvtest::load_driver(d);
        qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "broken", 1);
        qvtest::fn<LogFileFn>(h, kWriteLogFile)("a line");
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    for (const std::string& name : {"runlog_" + today() + "_.txt", today() + "_logfile.txt"}) {
        struct stat st {};
        ASSERT_EQ(lstat((d.log_dir() + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_gid, getegid()) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
}

// Nobody but the service's user and group reads a log file, whatever group or ACL it came with:
// the README's recipe run as root in a set-group-id "runlog/" of nogroup gives root:nogroup, an
// older version's failure log there kept it, an access ACL survives narrowing the mode (which
// narrows only its mask), and a default ACL of "runlog/" hands one to every new file. Whether a
// file is written to or only kept by the day's prune, it gets the service's group and loses its
// access ACL. The other user is nobody, of group nogroup.
TEST(Sink, NoOtherGroupOrAclReadsTheLogFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files another group and read them as nobody";
    const std::string full = "runlog_" + today() + ".txt", fail = "runlog_" + today() + "_.txt";
    const std::string day = today() + "_logfile.txt", kept = "runlog_20200101.txt";
    const auto nogroup = [](const std::string& path) {
        return chown(path.c_str(), 0, qvtest::kNobody) == 0 ? 0 : errno;
    };
    const auto reader = [](const std::string& path) { return qvtest::add_acl(path, 'u', qvtest::kNobody, 4); };
    const auto file = [](const std::string& path, mode_t mode) {
        qvtest::write_text(path, "");
        chmod(path.c_str(), mode);
    };
    struct Case {
        const char* what;
        bool acl;  // needs ACLs on the file system
        // Lays out "runlog/" (its path, ending with "/"): 0, or the errno of the step that failed.
        std::function<int(const std::string& dir)> lay;
        std::vector<std::string> files;  // checked after the lines, and before when they exist
    } cases[] = {
        {"the README's recipe in a set-group-id runlog/ of nogroup",
         false,
         [&](const std::string& dir) {
             if (int e = nogroup(dir)) return e;
             chmod(dir.c_str(), 02755);
             file(dir + full, 0640);  // install -m 0640 /dev/null runlog/runlog_<date>.txt, as root
             return 0;
         },
         {full}},
        {"an older version's failure log of nogroup",
         false,
         [&](const std::string& dir) {
             file(dir + fail, 0640);
             return nogroup(dir + fail);
         },
         {fail}},
        {"a kept day file of nogroup that no line reaches",
         false,
         [&](const std::string& dir) {
             file(dir + kept, 0640);
             return nogroup(dir + kept);
         },
         {kept}},
        {"an access ACL that lets nobody read the full log",
         true,
         [&](const std::string& dir) {
             file(dir + full, 0600);
             return reader(dir + full);
         },
         {full}},
        {"an access ACL that lets nobody read a kept day file",
         true,
         [&](const std::string& dir) {
             file(dir + kept, 0600);
             return reader(dir + kept);
         },
         {kept}},
        {"a default ACL of runlog/ that lets nobody read new files",
         true,
         [&](const std::string& dir) { return qvtest::add_acl(dir, 'u', qvtest::kNobody, 4, true); },
         {fail, day}},
    };
    bool acl_cases_skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverDir d;
        chmod(d.root.c_str(), 0755);  // nobody may walk to the files; only their own modes stop a read
        const int laid = c.lay(d.log_dir());
        if (c.acl && (laid == EOPNOTSUPP || laid == ENOTSUP)) {
            acl_cases_skipped = true;
            continue;
        }
        ASSERT_EQ(laid, 0) << strerror(laid);
        for (const std::string& f : c.files) {
            if (qvtest::exists(d.log_dir() + f)) {
                ASSERT_TRUE(qvtest::nobody_can_read(d.log_dir() + f)) << "before: " << f;
            }
        }
        ChildResult r = qvtest::run_child([&] {
            void* h = qvtest::load_driver(d);
            qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "broken", 1);
            qvtest::fn<LogFileFn>(h, kWriteLogFile)("a line");
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        for (const std::string& f : c.files) {
            const std::string path = d.log_dir() + f;
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_gid, getegid()) << f;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
            EXPECT_FALSE(qvtest::has_access_acl(path)) << f;
            EXPECT_FALSE(qvtest::nobody_can_read(path)) << f;
        }
    }
    if (acl_cases_skipped) GTEST_SKIP() << "the file system of /tmp keeps no ACLs: the ACL cases were not run";
}

// Another user's files neither go nor count towards the seven kept, so newer ones planted by
// them cannot push out the service's own logs.
TEST(Sink, PruningLeavesOtherUsersFilesAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
    DriverDir d;
    const time_t base = 1600000000;
    auto day = [&](int n) { return d.log_dir() + "runlog_2019" + std::to_string(1001 + n) + ".txt"; };
    std::vector<std::string> foreign;
    for (int i = 0; i < 2; i++) foreign.push_back(day(i));
    for (int i = 0; i < 7; i++) foreign.push_back(day(50 + i));
    for (size_t i = 0; i < foreign.size(); i++) {
        touch_at(foreign[i], i < 2 ? base + static_cast<time_t>(i) : base + 10000 + static_cast<time_t>(i));
        (void)!chown(foreign[i].c_str(), kOtherUser, static_cast<gid_t>(-1));
    }
    for (int i = 0; i < 8; i++) touch_at(day(10 + i), base + 100 + i);
    ChildResult r = log_lines(d, {{"broken", 1}});  // today's failure log: 9 of ours, 2 go
    ASSERT_EQ(r.status, 0);
    for (const std::string& f : foreign) EXPECT_TRUE(qvtest::exists(f)) << f;
    for (int i = 0; i < 8; i++) EXPECT_EQ(qvtest::exists(day(10 + i)), i >= 2) << i;
    EXPECT_TRUE(qvtest::exists(d.log_dir() + "runlog_" + today() + "_.txt"));
}

// The prune deletes only the names the driver gives its day files, wherever runlog/ leads: a
// folder of unrelated files (an operator's link with the wrong target) loses none of them.
TEST(Sink, PruningTakesOnlyTheDriversDayFiles) {
    DriverDir d;
    const std::string other = d.root + "elsewhere/";
    mkdir(other.c_str(), 0755);
    qvtest::remove_tree(d.log_dir());
    ASSERT_EQ(symlink(other.c_str(), (d.root + "runlog").c_str()), 0);
    const time_t base = 1600000000;
    std::vector<std::string> unrelated;
    for (const char* n : {"notes.txt", "runlog.txt", "runlog_2020.txt", "runlog_2020010a.txt", "runlog_20200101__.txt",
                          "x_runlog_20200101.txt", "20200101_logfile.txt.txt", "2020010_logfile.txt", "a.txt",
                          "runlog_20200101.txt.bak", "RUNLOG_20200101.txt", "20200101.txt"}) {
        unrelated.push_back(other + n);
        touch_at(other + n, base);
    }
    // Nine of the driver's day files of all three kinds, the oldest first.
    const char* ours[] = {"runlog_20200101.txt", "runlog_20200101_.txt", "20200101_logfile.txt",
                          "runlog_20200102.txt", "runlog_20200102_.txt", "20200102_logfile.txt",
                          "runlog_20200103.txt", "runlog_20200103_.txt", "20200103_logfile.txt"};
    for (int i = 0; i < 9; i++) touch_at(other + ours[i], base + 100 + i);
    ChildResult r = log_lines(d, {{"broken", 1}});  // today's failure log makes ten: three go
    ASSERT_EQ(r.status, 0);
    for (const std::string& f : unrelated) EXPECT_TRUE(qvtest::exists(f)) << f;
    for (int i = 0; i < 9; i++) EXPECT_EQ(qvtest::exists(other + ours[i]), i >= 3) << ours[i];
    EXPECT_TRUE(qvtest::exists(other + "runlog_" + today() + "_.txt"));
}

// A log folder that another user could change is not written at all (standard output only, with
// one line naming it), and nothing in it or behind it is pruned; one of ours that others may write
// is narrowed to 0755 when it stands in the driver folder itself.
TEST(Sink, LogFoldersOthersCouldChange) {
    struct Case {
        const char* name;
        std::function<void(const DriverDir&, const std::string& elsewhere)> spoil;
        const char* part;  // "" when the folder is used; "@" stands for the driver folder
        const char* why;
        bool needs_root;
    } cases[] = {
        {"runlog 01777 of ours", [](const DriverDir& d, const std::string&) { chmod(d.log_dir().c_str(), 01777); }, "",
         "", false},
        {"runlog 0777 of ours", [](const DriverDir& d, const std::string&) { chmod(d.log_dir().c_str(), 0777); }, "",
         "", false},
        {"runlog 0777 of another user",
         [](const DriverDir& d, const std::string&) {
             chmod(d.log_dir().c_str(), 0777);
             (void)!chown(d.log_dir().c_str(), kOtherUser, static_cast<gid_t>(-1));
         },
         "@runlog/", "is owned by another user (uid 12345)", true},
        {"runlog a link to a folder of ours others may write",
         [](const DriverDir& d, const std::string& e) {
             chmod(e.c_str(), 0777);
             qvtest::remove_tree(d.log_dir());
             (void)!symlink(e.c_str(), (d.root + "runlog").c_str());
         },
         "@elsewhere/", "is writable by others", false},
        {"driver folder writable by others, runlog relinked",
         [](const DriverDir& d, const std::string& e) {
             chmod(d.root.c_str(), 0777);
             qvtest::remove_tree(d.log_dir());
             (void)!symlink(e.c_str(), (d.root + "runlog").c_str());
         },
         "@", "is writable by others", false},
        {"runlog a dangling link",
         [](const DriverDir& d, const std::string&) {
             qvtest::remove_tree(d.log_dir());
             (void)!symlink((d.root + "gone").c_str(), (d.root + "runlog").c_str());
         },
         "@gone", "cannot be resolved: No such file or directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) continue;
        DriverDir d;
        const std::string elsewhere = d.root + "elsewhere/";
        mkdir(elsewhere.c_str(), 0755);
        for (int i = 0; i < 9; i++)
            touch_at(elsewhere + "runlog_2020010" + std::to_string(i + 1) + "_.txt", 1600000000 + i);
        c.spoil(d, elsewhere);
        const mode_t elsewhere_mode = mode_of(elsewhere);
        ChildResult r = log_lines(d, {{"broken", 1}, {"progress", 0}, {"again", 1}});
        chmod(d.root.c_str(), 0700);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(count_of(r.out, " unit_src "), 3) << "every line is printed";
        std::string part = c.part;
        if (!part.empty()) part.replace(0, 1, d.root);
        const std::string fail = "runlog_" + today() + "_.txt";
        if (part.empty()) {
            EXPECT_EQ(mode_of(d.log_dir()), 0755u);
            EXPECT_EQ(qvtest::split_lines(qvtest::read_text(d.log_dir() + fail)).size(), 2u);
            EXPECT_EQ(count_of(r.out, "the log folder is not written."), 0) << r.out;
        } else {
            EXPECT_EQ(
                count_of(r.out, "the log folder is not written. [ " + d.log_dir() + " ] " + part + " " + c.why + "\n"),
                1)
                << r.out;
            EXPECT_FALSE(qvtest::exists(elsewhere + fail));
            EXPECT_FALSE(qvtest::exists(d.log_dir() + fail));
            for (int i = 0; i < 9; i++)
                EXPECT_TRUE(qvtest::exists(elsewhere + "runlog_2020010" + std::to_string(i + 1) + "_.txt")) << i;
            EXPECT_EQ(mode_of(elsewhere), elsewhere_mode) << "a folder reached through a link is left as it is";
        }
    }
}

// Two files refused for different reasons are each named once, not in turns at every line.
TEST(Sink, EachRefusedFileIsNamedOnce) {
    DriverDir d;
    const std::string full = d.log_dir() + "runlog_" + today() + ".txt";
    const std::string fail = d.log_dir() + "runlog_" + today() + "_.txt";
    ASSERT_EQ(mkfifo(full.c_str(), 0600), 0);
    ASSERT_EQ(symlink((d.root + "elsewhere").c_str(), fail.c_str()), 0);
    ChildResult r = log_lines(d, {{"a", 1}, {"b", 1}, {"c", 0}, {"d", 1}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.out, "the log file is not written. [ " + full + " ] not a regular file\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "the log file is not written. [ " + fail + " ] a symbolic link\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "the log file is not written."), 2) << r.out;
    EXPECT_FALSE(qvtest::exists(d.root + "elsewhere"));
}

TEST(Sink, PrunesToTheSevenNewestOncePerProcessDay) {
    DriverDir d;
    // Nine files, the oldest first by modification time.
    for (int i = 0; i < 9; i++) {
        std::string p = d.log_dir() + "runlog_2020010" + std::to_string(i + 1) + "_.txt";
        qvtest::write_text(p, "x");
        struct timeval tv[2] = {{1600000000 + i * 100, 0}, {1600000000 + i * 100, 0}};
        utimes(p.c_str(), tv);
    }
    qvtest::write_text(d.log_dir() + "keep.log", "not a .txt");
    mkdir((d.log_dir() + "dir.txt").c_str(), 0755);
    std::string full = d.log_dir() + "runlog_" + today() + ".txt";
    ChildResult r = qvtest::run_child([&] {
        void* h = qvtest::load_driver(d);
        auto log = qvtest::fn<LogFn>(h, kWriteErrorLog);
        log("unit_src", 1, "broken", 1);  // creates today's failure log: 10 files, 3 go
        for (int i = 0; i < 4; i++) qvtest::write_text(d.log_dir() + "late" + std::to_string(i) + ".txt", "y");
        log("unit_src", 2, "again", 1);  // same day: nothing more is pruned
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(qvtest::exists(d.log_dir() + "runlog_2020010" + std::to_string(i + 1) + "_.txt")) << i;
    for (int i = 3; i < 9; i++)
        EXPECT_TRUE(qvtest::exists(d.log_dir() + "runlog_2020010" + std::to_string(i + 1) + "_.txt")) << i;
    EXPECT_EQ(mu_file_cnt(d.log_dir(), "*.txt"), 7 + 4);
    EXPECT_TRUE(qvtest::exists(d.log_dir() + "keep.log"));
    EXPECT_TRUE(qvtest::exists(d.log_dir() + "dir.txt"));
    (void)full;
}

// Pattern characters in the driver's folder name are taken literally by the pruning, and a log
// folder of ours that an older install left open to others is narrowed.
TEST(Sink, PrunesItsOwnFolderWhateverItIsNamed) {
    DriverDir d;
    std::string odd = d.root + "we[i]rd*?/", other = d.root + "weirdzz/";
    auto day = [](const std::string& f, int i) { return f + "runlog/runlog_2020010" + std::to_string(i + 1) + ".txt"; };
    for (const std::string& f : {odd, other}) {
        mkdir(f.c_str(), 0755);
        mkdir((f + "runlog").c_str(), 0700);
        chmod((f + "runlog").c_str(), 0777);
        for (int i = 0; i < 9; i++) touch_at(day(f, i), 1600000000 + i * 100);
    }
    qvtest::write_text(odd + "libveinsdk.so", qvtest::read_text(d.lib));
    ChildResult r = qvtest::run_child([&] {
        void* h = dlopen((odd + "libveinsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return 3;
        qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "broken", 1);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(qvtest::exists(odd + "runlog/runlog_" + today() + "_.txt"));
    EXPECT_EQ(mu_file_cnt(odd + "runlog/", "*.txt"), 7);
    EXPECT_FALSE(qvtest::exists(day(odd, 2)));
    EXPECT_TRUE(qvtest::exists(day(odd, 3)));
    EXPECT_EQ(mode_of(odd + "runlog"), 0755u);
    EXPECT_EQ(mu_file_cnt(other + "runlog/", "*.txt"), 9) << "another folder is not touched";
    EXPECT_EQ(mode_of(other + "runlog"), 0777u);
}

TEST(Sink, PruningHelpers) {
    std::string dir = qvtest::make_temp_dir("prune");
    for (int i = 0; i < 5; i++) {
        std::string p = dir + "f" + std::to_string(i) + ".txt";
        qvtest::write_text(p, "x");
        struct timeval tv[2] = {{1600000000 + (5 - i) * 100, 0}, {1600000000 + (5 - i) * 100, 0}};
        utimes(p.c_str(), tv);
    }
    qvtest::write_text(dir + "a name with spaces.txt", "x");
    struct timeval old[2] = {{1500000000, 0}, {1500000000, 0}};
    utimes((dir + "a name with spaces.txt").c_str(), old);
    DriverDir d;
    ChildResult r = qvtest::run_child([&] {
        void* h = qvtest::load_driver(d);
        auto cnt = qvtest::fn<CountFn>(h, kFileCnt);
        auto del = qvtest::fn<DelFn>(h, kDelLog);
        int all = cnt(dir, "*.txt"), none = cnt(dir, "*.bin");
        int kept = del(dir, "*.txt", 6);
        int gone = del(dir, "*.txt", 3);
        printf("%d %d %d %d %d", all, none, kept, gone, cnt(dir + "missing/", "*.txt"));
        return 0;
    });
    EXPECT_EQ(r.out, "6 0 0 3 0");
    EXPECT_FALSE(qvtest::exists(dir + "a name with spaces.txt"));
    EXPECT_FALSE(qvtest::exists(dir + "f4.txt"));
    EXPECT_FALSE(qvtest::exists(dir + "f3.txt"));
    EXPECT_TRUE(qvtest::exists(dir + "f2.txt"));
    qvtest::remove_tree(dir);
}

TEST(OtherWriters, DayFileAndApplicationFolderLog) {
    DriverDir d;
    std::string beside = d.root + "runlog_" + today() + ".txt";
    ChildResult r = qvtest::run_child([&] {
        void* h = qvtest::load_driver(d);
        auto ex = qvtest::fn<LogExFn>(h, kWriteLogFileEx);
        ex("src_a", 7, "value %d of %s", 42, "x");  // printed only: no file beside the library
        qvtest::write_text(beside, "");
        ex("src_a", 8, "second %s", "y");
        qvtest::fn<LogFileFn>(h, kWriteLogFile)("plain message");
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> printed = qvtest::split_lines(r.out);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_NE(printed[0].find(" src_a 7 value 42 of x"), std::string::npos);
    std::vector<std::string> written = qvtest::split_lines(qvtest::read_text(beside));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find(" src_a 8 second y"), std::string::npos);
    std::string day = d.log_dir() + today() + "_logfile.txt";
    std::string text = qvtest::read_text(day);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d plain message\n)"))) << text;
    EXPECT_EQ(mode_of(day), 0640u);
}

TEST(AppPath, AbsoluteAndRelativeLoads) {
    DriverDir d;
    std::string sub = d.root + "a/b/";
    qvtest::remove_tree(sub);
    mkdir((d.root + "a").c_str(), 0755);
    mkdir(sub.c_str(), 0755);
    // Where the library is loaded from, the working directory, and the folder expected.
    struct Case {
        std::string load;
        std::string cwd;
        std::string want;
    } cases[] = {
        {d.lib, "/", d.root},
        {"./libveinsdk.so", d.root, d.root},
        {"./a/../libveinsdk.so", d.root, d.root},
        {"../../libveinsdk.so", sub, d.root},
        {"a/../libveinsdk.so", d.root, d.root},
    };
    for (const Case& c : cases) {
        ChildResult r = qvtest::run_child([&] {
            if (chdir(c.cwd.c_str()) != 0) return 2;
            void* h = dlopen(c.load.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (h == nullptr) return 3;
            printf("%s|%s", qvtest::fn<PathFn>(h, kAppPath)().c_str(), qvtest::fn<PathFn>(h, kSelfName)().c_str());
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.load;
        EXPECT_EQ(r.out, c.want + "|libveinsdk.so") << c.load << " from " << c.cwd;
    }
}

// A folder that the walk refuses at load, or cannot judge then for want of descriptors, is kept
// as it was loaded by, not with "l/.." dropped by its text: l is a link, and its ".." is the
// folder the library came from.
TEST(AppPath, DotDotAfterALinkWhenTheFolderIsNotResolvedAtLoad) {
    DriverDir d;
    ASSERT_EQ(symlink("real/sub", (d.root + "l").c_str()), 0);
    const struct {
        const char* name;
        mode_t mode;   // of real/, which holds the copy the loader finds
        int left;      // free descriptors at the load (0: as many as the child has)
        bool refused;  // each use refuses the folder
    } cases[] = {
        {"refused: real/ is writable by others", 0777, 0, true},
        {"not judged: no descriptor free after the load", 0755, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string real = d.root + "real/";
        qvtest::remove_tree(real);
        mkdir(real.c_str(), 0700);
        chmod(real.c_str(), c.mode);
        mkdir((real + "sub").c_str(), 0755);
        qvtest::write_text(real + "libveinsdk.so", qvtest::read_text(d.lib));
        ChildResult r = qvtest::run_child([&] {
            std::vector<int> fill;
            if (c.left > 0) fill = qvtest::fill_descriptors(c.left);
            void* h = dlopen((d.root + "l/../libveinsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
            qvtest::close_all(fill);
            if (h == nullptr) return 3;
            const std::string app = qvtest::fn<PathFn>(h, kAppPath)();
            char where[PATH_MAX];
            printf("@%s\n", realpath(app.c_str(), where) != nullptr ? where : app.c_str());
            // A line forced to the failure log: written in the folder only when it is not refused.
            qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "a failure", 1);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{d.root + "real"}) << r.out;
        EXPECT_EQ(qvtest::exists(real + "runlog/runlog_" + today() + "_.txt"), !c.refused);
        EXPECT_FALSE(qvtest::exists(d.log_dir() + "runlog_" + today() + "_.txt")) << "another folder's log";
    }
}

// A relative load from a working directory longer than PATH_MAX: the driver folder is still that
// directory, not "" (which made every path relative to wherever the host went next: here another
// driver folder, whose log took the line).
TEST(AppPath, RelativeLoadFromAWorkingDirectoryLongerThanPathMax) {
    DriverDir d;
    const std::string lib = qvtest::read_text(d.lib);
    const std::string base = qvtest::make_temp_dir("long");
    const std::string part(200, 'a');
    std::string deep = base;
    for (int i = 0; i < 25; i++) deep += part + "/";
    ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
    ChildResult r = qvtest::run_child([&] {
        if (chdir(base.c_str()) != 0) return 2;
        for (int i = 0; i < 25; i++)
            if (mkdir(part.c_str(), 0755) != 0 || chdir(part.c_str()) != 0) return 2;
        qvtest::write_text("libveinsdk.so", lib);
        void* h = dlopen("./libveinsdk.so", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr || chdir(d.root.c_str()) != 0) return 3;
        printf("@%d\n", qvtest::fn<PathFn>(h, kAppPath)() == deep);
        qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "a failure", 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"1"}) << r.out;
    EXPECT_FALSE(qvtest::exists(d.log_dir() + "runlog_" + today() + "_.txt")) << "another folder's log";
    // Too deep for a path: looked at and removed from inside, one level at a time.
    ChildResult own = qvtest::run_child([&] {
        if (chdir(base.c_str()) != 0) return 2;
        for (int i = 0; i < 25; i++)
            if (chdir(part.c_str()) != 0) return 2;
        printf("@%d\n", qvtest::exists("runlog/runlog_" + today() + "_.txt"));
        qvtest::remove_tree("runlog");
        unlink("libveinsdk.so");
        for (int i = 0; i < 25; i++)
            if (chdir("..") != 0 || rmdir(part.c_str()) != 0) return 3;
        return 0;
    });
    EXPECT_EQ(own.status, 0);
    EXPECT_EQ(qvtest::results(own.out), std::vector<std::string>{"1"}) << "the line in its own folder's log";
    qvtest::remove_tree(base);
}

// Found by the loader in the working directory through an empty LD_LIBRARY_PATH entry, the library
// bears its bare name: the driver folder is that directory, not "" (which made every path relative
// to wherever the host went next, here another driver folder). The loader reads LD_LIBRARY_PATH
// when a program starts, so this program runs itself again with it.
TEST(AppPath, FoundInTheWorkingDirectoryByAnEmptyLibraryPathEntry) {
    if (const char* where = getenv("QV_BARE_LOAD")) {
        // The program run again: loads from the first folder, then goes to the second.
        const std::vector<std::string> dirs = qvtest::split_lines(where);
        ASSERT_EQ(dirs.size(), 2u);
        ASSERT_EQ(chdir(dirs[0].c_str()), 0);
        void* h = dlopen("libveinsdk.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        ASSERT_EQ(chdir(dirs[1].c_str()), 0);
        Dl_info info{};
        dladdr(dlsym(h, kAppPath), &info);
        printf("@%s|%s\n", info.dli_fname, qvtest::fn<PathFn>(h, kAppPath)().c_str());
        qvtest::fn<LogFn>(h, kWriteErrorLog)("unit_src", 1, "a failure", 1);
        return;
    }
    DriverDir a, b;
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ChildResult r =
        qvtest::run_program({self, "--gtest_filter=AppPath.FoundInTheWorkingDirectoryByAnEmptyLibraryPathEntry"},
                            {"LD_LIBRARY_PATH=:", "QV_BARE_LOAD=" + a.root + "\n" + b.root});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"libveinsdk.so|" + a.root}) << r.out;
    EXPECT_TRUE(qvtest::exists(a.log_dir() + "runlog_" + today() + "_.txt"));
    EXPECT_FALSE(qvtest::exists(b.log_dir() + "runlog_" + today() + "_.txt")) << "another folder's log";
}

}  // namespace
