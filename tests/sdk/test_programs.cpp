// The programs the driver starts (lsusb, aplay): the descriptors they inherit, and the deadline
// after which one that hangs is killed and reaped. Fake programs come first on PATH; the scanner is
// simulated.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "sdk_api.h"
#include "sdk_scanner.h"
#include "sim_clock.h"
#include "sim_scanner.h"

namespace {

using qvtest::Api;
using qvtest::ChildResult;
using qvtest::kFingerReg;
using qvtest::today;
const char* const kPlaySound = "_Z10play_soundNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi";
using PlaySoundFn = void (*)(std::string, int);

// Places a new capture of one finger on 1000 and lifts it on 1001.
struct Presses {
    sim::Scanner* cam = nullptr;
    int n = 0;
    std::string codes;
};

void press_and_lift(int code, const char*, void* ctx) {
    Presses* p = static_cast<Presses*>(ctx);
    p->codes += (p->codes.empty() ? "" : " ") + std::to_string(code);
    if (code == 1000) {
        p->cam->set_idle_frame(qvtest::frame_of(7, p->n++));
        p->cam->set_register(kFingerReg, 1);
    } else if (code == 1001) {
        p->cam->set_register(kFingerReg, 0);
    }
}

void put_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PCM WAV file: its "data" chunk declares `declared` bytes and `present` follow; `list` puts a
// "LIST" chunk (odd-sized, so padded) between "fmt " and "data".
std::string wav(uint32_t rate, int channels, int bits, uint32_t declared, size_t present, bool list = false) {
    std::string body = "WAVEfmt ";
    put_le(body, 16, 4);
    put_le(body, 1, 2);
    put_le(body, static_cast<uint32_t>(channels), 2);
    put_le(body, rate, 4);
    put_le(body, rate * static_cast<uint32_t>(channels * bits / 8), 4);
    put_le(body, static_cast<uint32_t>(channels * bits / 8), 2);
    put_le(body, static_cast<uint32_t>(bits), 2);
    if (list) {
        body += "LIST";
        put_le(body, 5, 4);
        body += std::string("INFO", 4) + "x" + std::string(1, '\0');
    }
    body += "data";
    put_le(body, declared, 4);
    body += std::string(present, '\0');
    std::string out = "RIFF";
    put_le(out, static_cast<uint32_t>(body.size()), 4);
    return out + body;
}

// "gone" once the process has been reaped, "zombie" while it waits for its parent.
std::string state_of(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return "gone";
    std::string stat = qvtest::read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return "zombie";
    return "running";
}

pid_t pid_in(const std::string& file) { return static_cast<pid_t>(atoi(qvtest::read_text(file).c_str())); }

// From a second thread: once a fake program has written its process id into `pid_file`, moves
// the simulated clock on in steps until that process is gone, so the driver's deadline passes
// however the steps fall. The driver waits for its programs in real time; only the deadline reads
// the clock.
class PassDeadline {
public:
    PassDeadline(sim::Clock& clock, std::string pid_file)
        : thread_([this, &clock, pid_file] {
              using std::chrono::milliseconds;
              for (int i = 0; i < 3000 && pid_ <= 0; i++) {
                  std::this_thread::sleep_for(milliseconds(10));
                  pid_ = pid_in(pid_file);
              }
              for (int i = 0; i < 3000 && pid_ > 0 && state_of(pid_) != "gone"; i++) {
                  clock.advance_ms(500);
                  std::this_thread::sleep_for(milliseconds(10));
              }
          }) {}
    ~PassDeadline() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    std::thread thread_;
};

// What a host may leave to the programs it starts: a descriptor without close-on-exec (besides
// what ctest and the harness hand down).
void host_leaves_a_descriptor() {
    if (open("/dev/null", O_RDONLY) < 0) _exit(95);
}

// Signals a host blocks (as a signal-fd main loop does) and ignores (as a daemon does).
constexpr int kHostBlocks[] = {SIGTERM, SIGCHLD, SIGUSR1, SIGALRM};
constexpr int kHostIgnores[] = {SIGHUP, SIGINT, SIGPIPE, SIGUSR2};

// A signal mask from /proc as a program may use it: without the signals below SIGRTMIN that the C
// library keeps for itself (32 and 33), which glibc's posix_spawn leaves ignored in every program it
// starts and which no program can ask the library for.
uint64_t usable_signals(const std::string& hex) {
    uint64_t bits = std::stoull(hex, nullptr, 16);
    for (int sig = 32; sig < SIGRTMIN; sig++) bits &= ~(uint64_t{1} << (sig - 1));
    return bits;
}

// Whether this process has every signal of the set in its "SigBlk" or "SigIgn" line of /proc.
template <size_t N>
bool own_mask_has(const std::string& key, const int (&sigs)[N]) {
    uint64_t want = 0;
    for (int sig : sigs) want |= uint64_t{1} << (sig - 1);
    for (const std::string& line : qvtest::split_lines(qvtest::read_text("/proc/self/status")))
        if (line.rfind(key + ":", 0) == 0)
            return (std::stoull(line.substr(key.size() + 1), nullptr, 16) & want) == want;
    return false;
}

// The lines of the descriptor lister: "<name>: <descriptors>; blocked <mask>; ignored <mask>".
struct Listed {
    std::string name, fds;
    uint64_t blocked = ~uint64_t{0}, ignored = ~uint64_t{0};  // as a program may use them
};

std::vector<Listed> listed(const std::string& file) {
    std::vector<Listed> out;
    for (const std::string& l : qvtest::split_lines(qvtest::read_text(file))) {
        char name[16] = "", fds[64] = "", blocked[20] = "", ignored[20] = "";
        Listed e;
        if (sscanf(l.c_str(), "%15[^:]: %63[0-9 ]; blocked %19[0-9a-f]; ignored %19[0-9a-f]", name, fds, blocked,
                   ignored) == 4) {
            e = {name, fds, usable_signals(blocked), usable_signals(ignored)};
        } else {
            e.name = l;  // shown as it is
        }
        out.push_back(e);
    }
    return out;
}

// Each case's child takes a few seconds at most (8.7 s under TSan).
const int kCaseDeadlineS = qvtest::short_child_deadline_s();

void play(const qvtest::DriverDir& d, const std::string& sound) {
    void* h = dlopen(d.lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    qvtest::fn<PlaySoundFn>(h, kPlaySound)(sound, 1);
    dlclose(h);
}

// Waits up to 5 s (real time) for the process to be gone; its state then.
std::string end_of(pid_t pid) {
    std::string st = state_of(pid);
    for (int i = 0; i < 500 && st == "running"; i++) {
        usleep(10 * 1000);
        st = state_of(pid);
    }
    // Its parent is gone: a zombie waits only for whoever inherited it.
    return st == "zombie" ? "gone" : st;
}

// A driver folder with the scripted recognition library, fake programs, and one scanner per child.
struct Rig : qvtest::ScannerRig {
    explicit Rig(const char* config) : ScannerRig(config, "prog") { d.install_alg(FAKE_ALG_PATH); }
    // The descriptor lister in place of a fake program: a copy, as the driver starts only a program
    // on a path no other user could change, which the build tree need not be.
    void list_fds_as(const std::string& name) {
        unlink((bin.dir + name).c_str());
        qvtest::write_text(bin.dir + name, qvtest::read_text(FD_LISTER_PATH));
        ASSERT_EQ(chmod((bin.dir + name).c_str(), 0755), 0);
    }
    std::string failure_log() const { return qvtest::read_text(d.log_dir() + "runlog_" + today() + "_.txt"); }
    // The scanner shows no frame until a finger is placed. A child that loses a deadline fails its
    // case by name long before the harness's limit.
    ChildResult run(const std::function<void(Api&, sim::Scanner&)>& body, const qvtest::Env& env = {}) {
        const std::string list = work + "fds";
        qvtest::ScannerChild how;
        how.idle_frame = false;
        how.before_load = host_leaves_a_descriptor;
        how.env = {{"QV_FD_LIST", list.c_str()}};
        how.env.insert(how.env.end(), env.begin(), env.end());
        how.deadline_s = kCaseDeadlineS;
        return run_on_scanner(
            [&](void* h, sim::Scanner& cam) {
                Api api(h);
                body(api, cam);
            },
            how);
    }
};

// Whatever the driver and its host hold open (the camera, the driver's pipes and log, a host's
// descriptor without close-on-exec), a program it starts inherits only standard input, output and
// error.
TEST(Programs, InheritOnlyTheStandardDescriptors) {
    Rig g(R"({"dev_vpid": "3a5c:0610,3a5c:0611", "play_sound": "2"})");
    g.list_fds_as("aplay");
    g.list_fds_as("lsusb");
    ChildResult r = g.run([&](Api& api, sim::Scanner& cam) {
        sim::Clock clock;  // the settling and load waits pass at once
        api.init(nullptr, nullptr);
        int opened = api.open();
        int counted = api.enum_device();  // with the camera open
        Presses p;
        p.cam = &cam;
        std::vector<char> out(4000, 0);
        int enrolled = api.enroll(out.data(), press_and_lift, &p);
        printf("@%d %d %d [%s]\n", opened, counted, enrolled, p.codes.c_str());
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0 2 0 [1000 1001 1000 1001 1000 0]"});
    int aplay = 0, lsusb = 0;
    for (const Listed& l : listed(g.work + "fds")) {
        aplay += l.name == "aplay";
        lsusb += l.name == "lsusb";
        EXPECT_EQ(l.fds, "0 1 2") << l.name;
    }
    EXPECT_EQ(aplay, 7) << "the enrolment's seven sounds";
    EXPECT_EQ(lsusb, 2) << "one run per supported id";
}

// A program starts with no signal blocked or ignored, whatever its host blocks and ignores. No
// simulated scanner here: its testbed's threads share umockdev's path wrappers, which can lose a
// thread's signal mask.
TEST(Programs, StartWithTheDefaultSignals) {
    Rig g(R"({"dev_vpid": "3a5c:0610"})");
    g.list_fds_as("aplay");
    g.list_fds_as("lsusb");
    const std::string list = g.work + "fds", path = g.bin.path_env();
    ChildResult r = qvtest::run_child(
        [&] {
            sigset_t set;
            sigemptyset(&set);
            for (int sig : kHostBlocks) sigaddset(&set, sig);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            for (int sig : kHostIgnores) signal(sig, SIG_IGN);
            void* h = qvtest::load_driver(g.d);
            Api api(h);
            api.init(nullptr, nullptr);
            const int counted = api.enum_device();
            play(g.d, g.d.root + "sndfiles/press_finger.wav");
            printf("@%d host blocks %d ignores %d\n", counted, own_mask_has("SigBlk", kHostBlocks),
                   own_mask_has("SigIgn", kHostIgnores));
            return 0;
        },
        {{"PATH", path.c_str()}, {"QV_FD_LIST", list.c_str()}}, kCaseDeadlineS);
    EXPECT_EQ(r.status, 0) << qvtest::clip(r.out);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"1 host blocks 1 ignores 1"}) << qvtest::clip(r.out);
    std::vector<Listed> programs = listed(list);
    ASSERT_EQ(programs.size(), 2u);
    for (const Listed& l : programs) {
        EXPECT_EQ(l.fds, "0 1 2") << l.name;
        EXPECT_EQ(l.blocked, 0u) << l.name;
        EXPECT_EQ(l.ignored, 0u) << l.name;
    }
}

TEST(Programs, AHungLsusbIsKilledWithWhatItStartedAndReaped) {
    Rig g(R"({"dev_vpid": "3a5c:0610"})");
    g.bin.add_script("lsusb",
                     "sleep 1000 & echo $! > '" + g.work + "grandchild'\necho $$ > '" + g.work + "child'\nwait\n");
    ChildResult r = g.run([&](Api& api, sim::Scanner&) {
        int counted;
        pid_t child;
        {
            sim::Clock clock;
            PassDeadline pass(clock, g.work + "child");
            counted = api.enum_device();
            pass.join();
            child = pass.pid();
        }
        // Killed with its group, it dies soon after (its parent is gone: nobody may reap it).
        std::string grandchild = state_of(pid_in(g.work + "grandchild"));
        for (int i = 0; i < 1000 && grandchild == "running"; i++) {
            usleep(10 * 1000);
            grandchild = state_of(pid_in(g.work + "grandchild"));
        }
        printf("@%d %s %s\n", counted, state_of(child).c_str(), grandchild == "zombie" ? "gone" : grandchild.c_str());
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0 gone gone"}) << r.out;
    const std::string line = "lsusb -d 3a5c:0610: did not end within 3000 ms, killed";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(g.failure_log().find(line), std::string::npos) << "a forced line";
}

// aplay's deadline is the sound's length by its WAV header plus two seconds, at most ten.
TEST(Programs, AHungAplayIsKilledAfterTheSoundsLength) {
    struct Case {
        const char* what;
        std::string file;
        int deadline_ms;
    } cases[] = {
        {"8 kHz 16-bit mono, 0.48 s (the shipped form)", wav(8000, 1, 16, 7680, 7680), 2480},
        {"44.1 kHz 16-bit stereo, 1 s, after a LIST chunk", wav(44100, 2, 16, 176400, 176400, true), 3000},
        {"a data chunk that declares more than the file holds", wav(8000, 1, 8, 0xFFFFFFF0u, 4000), 2500},
        {"no WAV header", "RIFF", 2000},
        {"an empty file", "", 2000},
        // 100,000 bytes at one byte a second would be some 28 hours.
        {"a byte rate of 1", wav(1, 1, 8, 100000, 100000), 10000},
        {"a byte rate of 1 and a declared length of 4 GiB", wav(1, 1, 8, 0xFFFFFFF0u, 100000), 10000},
    };
    Rig g(R"({"dev_vpid": "3a5c:0610"})");
    g.bin.add_script("aplay", "echo $$ > '" + g.work + "hung'\nexec sleep 1000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sound = g.d.root + "sndfiles/test.wav";
        qvtest::write_text(sound, c.file);
        unlink((g.work + "hung").c_str());
        ChildResult r = g.run([&](Api&, sim::Scanner&) {
            sim::Clock clock;
            PassDeadline pass(clock, g.work + "hung");
            void* h = dlopen(g.d.lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
            qvtest::fn<PlaySoundFn>(h, kPlaySound)(sound, 1);
            pass.join();
            printf("@%s\n", state_of(pass.pid()).c_str());
            dlclose(h);
        });
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"gone"});
        const std::string line =
            "aplay " + sound + ": did not end within " + std::to_string(c.deadline_ms) + " ms, killed";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
}

TEST(Programs, AnEnrolmentGoesOnAfterAHungSound) {
    Rig g(R"({"dev_vpid": "3a5c:0610", "play_sound": "1"})");
    qvtest::write_text(g.d.root + "sndfiles/enroll_template_start.wav", wav(8000, 1, 16, 7680, 7680));
    // Only the first sound hangs.
    g.bin.add_script("aplay",
                     "[ -e '" + g.work + "hung' ] && exit 0\necho $$ > '" + g.work + "hung'\nexec sleep 1000\n");
    ChildResult r = g.run([&](Api& api, sim::Scanner& cam) {
        sim::Clock clock;
        PassDeadline pass(clock, g.work + "hung");
        api.init(nullptr, nullptr);
        api.open();
        Presses p;
        p.cam = &cam;
        std::vector<char> out(4000, 0);
        int enrolled = api.enroll(out.data(), press_and_lift, &p);
        pass.join();
        printf("@%d [%s] %s\n", enrolled, p.codes.c_str(), state_of(pass.pid()).c_str());
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0 [1000 1001 1000 1001 1000 0] gone"});
    EXPECT_EQ(g.bin.calls("aplay").size(), 7u) << "the other six sounds play";
    EXPECT_NE(g.failure_log().find("aplay " + g.d.root +
                                   "sndfiles/enroll_template_start.wav: did not end within 2480 ms, killed"),
              std::string::npos)
        << r.out;
}

// A program that ends in time takes what it started in the background with it, whether that
// still holds the program's output or not.
TEST(Programs, WhatAProgramStartsEndsWithIt) {
    const std::string listing = "echo 'Bus 001 Device 002: ID 3a5c:0610 Quvera QVR610'\n";
    struct Case {
        const char* what;
        const char* program;
        const char* background;
    } cases[] = {
        {"lsusb, its output closed", "lsusb", "sleep 1000 >/dev/null 2>&1 &"},
        {"lsusb, holding its output", "lsusb", "sleep 1000 &"},
        {"aplay, its output closed", "aplay", "sleep 1000 >/dev/null 2>&1 &"},
        {"aplay, holding its output", "aplay", "sleep 1000 &"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig g(R"({"dev_vpid": "3a5c:0610"})");
        const std::string bg = g.work + "bg";
        g.bin.add_script(c.program, std::string(c.background) + "\necho $! > '" + bg + "'\n" + listing + "exit 0\n");
        const std::string sound = g.d.root + "sndfiles/test.wav";
        qvtest::write_text(sound, wav(8000, 1, 16, 7680, 7680));
        ChildResult r = g.run([&](Api& api, sim::Scanner&) {
            int counted = -1;
            if (std::string(c.program) == "lsusb")
                counted = api.enum_device();
            else
                play(g.d, sound);
            printf("@%d %s\n", counted, end_of(pid_in(bg)).c_str());
        });
        SKIP_WITHOUT_BED(r);
        const std::string counted = std::string(c.program) == "lsusb" ? "1" : "-1";
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{counted + " gone"}) << r.out;
        EXPECT_EQ(r.out.find("did not end within"), std::string::npos) << "it ended in time\n" << r.out;
    }
}

// Programs come only from absolute PATH folders: a relative entry (an empty one is the working
// directory to execvp) is skipped with one forced line per PATH value, and with no absolute folder
// left the system folders are searched (which hold neither program here).
TEST(Programs, OnlyAbsolutePathFoldersAreSearched) {
    Rig g(R"({"dev_vpid": "3a5c:0610", "play_sound": "2"})");
    g.bin.set_lsusb("Bus 001 Device 002: ID 3a5c:0610 Quvera QVR610\n");
    const std::string cwd = g.work + "cwd/";
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    mkdir((cwd + "bin").c_str(), 0755);
    for (const std::string& dir : {cwd, cwd + "bin/"})
        for (const char* name : {"lsusb", "aplay"}) {
            qvtest::write_text(dir + name, "#!/bin/sh\necho '" + dir + name + "' >> '" + g.work +
                                               "relative'\necho 'Bus 001 Device 009: ID 3a5c:0610 X'\n");
            chmod((dir + name).c_str(), 0755);
        }
    const std::string fallback =
        ", programs are looked up in /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string fake = g.bin.dir.substr(0, g.bin.dir.size() - 1);
    struct Case {
        const char* what;
        std::string path;
        bool unset;
        std::string line;     // after "PATH entries that are not absolute folders are skipped:"; "": none
        const char* counted;  // by the two counts
        size_t played;        // by the fake aplay
    } cases[] = {
        {"empty", "", false, " []" + fallback, "0 0", 0},
        {"the working directory", ".", false, " [.]" + fallback, "0 0", 0},
        {"relative folders around absolute ones", "bin::" + fake + ":.:/usr/bin:/bin", false, " [bin] [] [.]", "1 1",
         1},
        {"unset", "", true, "", "0 0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((g.bin.dir + "aplay.calls").c_str());
        ChildResult r = g.run(
            [&](Api& api, sim::Scanner&) {
                if (chdir(cwd.c_str()) != 0) return;
                int a = api.enum_device();
                int b = api.enum_device();
                play(g.d, g.d.root + "sndfiles/press_finger.wav");
                printf("@%d %d\n", a, b);
            },
            {{"PATH", c.unset ? nullptr : c.path.c_str()}});
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{c.counted}) << r.out;
        EXPECT_EQ(qvtest::read_text(g.work + "relative"), "") << "nothing from a relative folder runs";
        EXPECT_EQ(g.bin.calls("aplay").size(), c.played);
        const std::string head = "PATH entries that are not absolute folders are skipped:";
        size_t lines = 0;
        for (size_t p = r.out.find(head); p != std::string::npos; p = r.out.find(head, p + 1)) lines++;
        EXPECT_EQ(lines, c.line.empty() ? 0u : 1u) << "once per PATH value\n" << r.out;
        if (!c.line.empty()) {
            EXPECT_NE(r.out.find(head + c.line + "\n"), std::string::npos) << r.out;
            EXPECT_NE(g.failure_log().find(head + c.line), std::string::npos) << "a forced line";
        }
    }
}

// An absolute PATH folder that another user could change (open to others, or another user's) is
// skipped as a relative one: the service may run as root. The programs after it still run, and
// one forced line names each skipped program once.
TEST(Programs, PathFoldersOthersCanChangeAreSkipped) {
    Rig g(R"({"dev_vpid": "3a5c:0610", "play_sound": "2"})");
    g.bin.set_lsusb("Bus 001 Device 002: ID 3a5c:0610 Quvera QVR610\n");
    struct Case {
        const char* what;
        mode_t mode;
        bool nobody;  // the folder belongs to another user (root only)
        const char* reason;
    } cases[] = {
        {"writable by others", 0777, false, "is writable by others"},
        {"writable by its group", 0775, false, "is writable by its group"},
        {"another user's", 0755, true, "is owned by another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.nobody && geteuid() != 0) continue;
        const std::string open = g.work + "open";
        mkdir(open.c_str(), 0700);
        for (const char* name : {"lsusb", "aplay"}) {
            qvtest::write_text(open + "/" + name, std::string("#!/bin/sh\necho '") + name + "' >> '" + g.work +
                                                      "planted'\necho 'Bus 001 Device 009: ID 3a5c:0610 X'\n");
            chmod((open + "/" + name).c_str(), 0755);
        }
        ASSERT_EQ(chmod(open.c_str(), c.mode), 0);
        if (c.nobody) {
            ASSERT_EQ(chown(open.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        }
        unlink((g.bin.dir + "aplay.calls").c_str());
        const std::string path = open + ":" + g.bin.path_env();
        ChildResult r = g.run(
            [&](Api& api, sim::Scanner&) {
                int a = api.enum_device();
                int b = api.enum_device();
                play(g.d, g.d.root + "sndfiles/press_finger.wav");
                printf("@%d %d\n", a, b);
            },
            {{"PATH", path.c_str()}});
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"1 1"}) << r.out;
        EXPECT_EQ(qvtest::read_text(g.work + "planted"), "") << "nothing from the open folder runs";
        EXPECT_EQ(g.bin.calls("aplay").size(), 1u);
        for (const char* name : {"lsusb", "aplay"}) {
            const std::string line =
                "program skipped, other users could replace it: [" + open + "/" + name + "] " + open + "/ " + c.reason;
            size_t lines = 0;
            for (size_t p = r.out.find(line + "\n"); p != std::string::npos; p = r.out.find(line + "\n", p + 1))
                lines++;
            EXPECT_EQ(lines, 1u) << "once for each program\n" << r.out;
            EXPECT_NE(g.failure_log().find(line), std::string::npos) << "a forced line";
        }
        qvtest::remove_tree(open + "/");
        unlink((g.work + "planted").c_str());
    }
}

// aplay runs as the service's user: it is given only a sound that no other user could exchange,
// in the driver's own sndfiles/ or where a link leads; another is not played and one forced line
// names it.
TEST(Programs, SoundsOthersCouldExchangeAreNotPlayed) {
    Rig g(R"({"dev_vpid": "3a5c:0610"})");
    const std::string sound = wav(8000, 1, 16, 7680, 7680);
    const std::string pub = g.work + "pub/", closed = g.work + "closed/";
    mkdir(pub.c_str(), 0700);
    chmod(pub.c_str(), 0777);
    mkdir(closed.c_str(), 0755);
    qvtest::write_text(pub + "s.wav", sound);
    qvtest::write_text(closed + "s.wav", sound);
    qvtest::write_text(g.d.root + "sndfiles/pub_fifo.wav", "");
    unlink((g.d.root + "sndfiles/pub_fifo.wav").c_str());
    mkfifo((g.d.root + "sndfiles/pub_fifo.wav").c_str(), 0644);
    ASSERT_EQ(symlink((pub + "s.wav").c_str(), (g.d.root + "sndfiles/pub.wav").c_str()), 0);
    ASSERT_EQ(symlink((closed + "s.wav").c_str(), (g.d.root + "sndfiles/closed.wav").c_str()), 0);
    qvtest::write_text(g.d.root + "sndfiles/own.wav", sound);
    chmod((g.d.root + "sndfiles/own.wav").c_str(), 0666);
    struct Case {
        const char* name;
        const char* line;  // "" when it plays
    } cases[] = {
        {"closed.wav", ""},
        {"pub.wav", "pub/ is writable by others"},
        {"own.wav", "sndfiles/own.wav is writable by others"},
        {"pub_fifo.wav", "sndfiles/pub_fifo.wav is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((g.bin.dir + "aplay.calls").c_str());
        const std::string file = g.d.root + "sndfiles/" + c.name;
        ChildResult r = g.run([&](Api&, sim::Scanner&) {
            play(g.d, file);
            play(g.d, file);
        });
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(g.bin.calls("aplay").size(), *c.line == 0 ? 2u : 0u);
        if (*c.line == 0) continue;
        const std::string head = "sound not played: [" + file + "] ";
        size_t at = r.out.find(head), lines = 0;
        for (size_t p = at; p != std::string::npos; p = r.out.find(head, p + 1)) lines++;
        EXPECT_EQ(lines, 1u) << "once for each sound\n" << r.out;
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string rest = r.out.substr(at + head.size(), r.out.find('\n', at) - at - head.size());
        EXPECT_EQ(rest.size() >= strlen(c.line) ? rest.substr(rest.size() - strlen(c.line)) : rest, c.line) << rest;
    }
}

}  // namespace
