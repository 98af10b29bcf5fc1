// The driver tests' children: a sanitizer's finding in a forked child fails the parent's test,
// whatever the child's status and even though the child ends with _exit.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sdk_harness.h"

namespace {

__attribute__((noinline)) void lose_blocks() {
    for (int i = 0; i < 4; ++i) {
        volatile char* p = static_cast<char*>(malloc(100));
        p[0] = 1;
    }
}

int leaks() {
    lose_blocks();
    return 0;
}

int overflows() {
    volatile int big = INT_MAX;
    volatile int sum = big + 1;
    return sum == 0;
}

int shared_value = 0;

int races() {
    std::thread t([] { shared_value++; });
    usleep(200 * 1000);
    shared_value++;
    t.join();
    return 0;
}

#if defined(QV_SANITIZED_BUILD)
constexpr bool kAddressAndUndefined = true;
#else
constexpr bool kAddressAndUndefined = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThread = true;
#else
constexpr bool kThread = false;
#endif

TEST(Harness, SanitizerFindingsInAChildFailTheTest) {
    struct Case {
        const char* what;
        bool checked;  // the sanitizer that finds it is in this build
        int (*child)();
    };
    const Case cases[] = {
        {"a leak, found by the check before _exit", kAddressAndUndefined, leaks},
        {"a signed overflow", kAddressAndUndefined, overflows},
        {"a data race", kThread, races},
    };
    bool any = false;
    for (const Case& c : cases) {
        if (!c.checked) continue;
        any = true;
        SCOPED_TRACE(c.what);
        EXPECT_NONFATAL_FAILURE(qvtest::run_child(c.child), "a sanitizer reported in a child process");
    }
    if (!any) GTEST_SKIP() << "no sanitizer in this build";
}

pid_t start_sleep(bool own_group) {
    pid_t pid = fork();
    if (pid == 0) {
        if (own_group) setpgid(0, 0);
        execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// A child that hangs with a program in its own process group and one in a group of its own, as a
// driver copy's lsusb or aplay runs.
int hangs_with_programs() {
    pid_t in_group = start_sleep(false), own = start_sleep(true);
    printf("@%d %d\n", static_cast<int>(in_group), static_cast<int>(own));
    fflush(stdout);
    for (;;) pause();
}

// "gone" once reaped, or a zombie that its new parent has not reaped yet.
bool ended(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = qvtest::read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Ends the test program, failing the running test by name, when the test has not ended within
// `seconds`: for the test of the harness's own deadline, which would otherwise hang until ctest's
// time-out when that deadline is lost. Whatever runs below this process is killed first.
class Watchdog {
public:
    explicit Watchdog(int seconds) {
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(t->test_suite_name()) + "." + t->name();
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lk(mu_);
            if (ended_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) return;
            fprintf(stderr, "%s: FAILED, not ended within %d s (the harness's deadline did not end its child)\n",
                    name_.c_str(), seconds);
            fflush(stderr);
            qvtest::end_all_children();
            _exit(1);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string name_;
    std::mutex mu_;
    std::condition_variable ended_;
    bool done_ = false;  // guarded by mu_
    std::thread thread_;
};

// Both waits take the child's 2 s and a moment; 30 s is far beyond them, also under a sanitizer.
constexpr int kHarnessWatchdogS = 30;

TEST(Harness, AHungChildFailsItsTestByNameAndLeavesNothingRunning) {
    Watchdog watchdog(kHarnessWatchdogS);
    for (bool pidfd : {true, false}) {
        SCOPED_TRACE(pidfd ? "waiting on a pidfd" : "where pidfd_open fails");
        qvtest::g_without_pidfd = !pidfd;
        qvtest::ChildResult r;
        EXPECT_NONFATAL_FAILURE(
            r = qvtest::run_child(hangs_with_programs, {}, 2),
            "Harness.AHungChildFailsItsTestByNameAndLeavesNothingRunning: its child process did not end within 2 s");
        qvtest::g_without_pidfd = false;
        EXPECT_EQ(r.status, 128 + SIGKILL);
        int a = 0, b = 0;
        ASSERT_EQ(sscanf(r.out.c_str(), "@%d %d", &a, &b), 2) << r.out;
        bool gone = false;
        for (int i = 0; i < 500 && !gone; i++) {
            gone = ended(a) && ended(b);
            if (!gone) usleep(10 * 1000);
        }
        EXPECT_TRUE(gone) << "the programs of the killed child are killed too";
    }
}

}  // namespace
