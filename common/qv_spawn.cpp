// The programs the driver starts (lsusb, aplay), and the shell commands of run_cmd.
#include "qv_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv_log.h"
#include "qv_owners.h"
#include "qv_utils.h"

extern char** environ;

namespace {

const char* const kSrc = "qv_spawn.cpp";
constexpr size_t kCmdChunk = 1024;
constexpr size_t kOutputLimit = 1048576;  // a program's output kept; the rest is read and dropped
constexpr int kWaitSliceMs = 100;         // how often a running program's end is looked for
constexpr int64_t kSoundMarginMs = 2000;  // beyond the sound's length: aplay's start and the device
// The longest aplay may take, whatever the header says: a spoken hint lasts seconds (the shipped
// ones less than half a second), and every sound blocks the operation that plays it.
constexpr int64_t kSoundDeadlineMaxMs = 10000;
// Where programs are looked up when PATH names no absolute folder.
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kPathEntryShown = 256;  // of a skipped PATH entry in the log line

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool pread_all(int fd, unsigned char* buf, size_t n, off_t at) {
    while (n > 0) {
        ssize_t got = pread(fd, buf, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// Playing time of a WAV file by its header: the data chunk's bytes (at most what the file holds)
// over the format's bytes per second. 0 when the header does not tell.
int64_t wav_length_ms(int fd) {
    int64_t ms = 0;
    struct stat st {};
    unsigned char h[16];
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread_all(fd, h, 12, 0) && memcmp(h, "RIFF", 4) == 0 &&
        memcmp(h + 8, "WAVE", 4) == 0) {
        const uint64_t file_size = static_cast<uint64_t>(st.st_size);
        uint64_t rate = 0, pos = 12;
        // "fmt " and "data" come within the first few chunks ("LIST", "fact" may sit between).
        for (int i = 0; i < 64 && pos + 8 <= file_size; i++) {
            if (!pread_all(fd, h, 8, static_cast<off_t>(pos))) break;
            const uint64_t size = le32(h + 4);
            if (memcmp(h, "fmt ", 4) == 0 && size >= 16) {
                if (!pread_all(fd, h, 16, static_cast<off_t>(pos + 8))) break;
                rate = le32(h + 8);
            } else if (memcmp(h, "data", 4) == 0) {
                const uint64_t bytes = std::min(size, file_size - pos - 8);
                if (rate > 0) ms = static_cast<int64_t>(bytes * 1000 / rate);
                break;
            }
            pos += 8 + size + (size & 1);
        }
    }
    return ms;
}

// Reads what the pipe holds without waiting, keeping at most `limit` bytes in *out (when given).
// False once the pipe is at its end (or broken).
bool drain(int fd, std::string* out, size_t limit) {
    char buf[kCmdChunk * 4];
    // A bounded number of reads, so that a writer faster than this loop cannot keep it here.
    for (int i = 0; i < 64; i++) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        if (out != nullptr && out->size() < limit) {
            try {
                out->append(buf, std::min(static_cast<size_t>(n), limit - out->size()));
            } catch (...) {
                out->clear();
            }
        }
    }
    return true;
}

// The PATH text that was last reported for its skipped entries: once per value, not per program.
std::mutex s_pathNoteMu;
bool s_pathNotedAny = false;  // guarded by s_pathNoteMu, as is s_pathNoted
std::string s_pathNoted;
// The programs skipped as others could replace them, each line printed once (also guarded).
std::vector<std::string> s_untrustedNoted;
constexpr size_t kUntrustedKept = 32;

// A forced line for a file skipped as others could replace it, once for each line.
void note_untrusted(const std::string& line) {
    bool note = false;
    {
        std::lock_guard<std::mutex> lk(s_pathNoteMu);
        if (std::find(s_untrustedNoted.begin(), s_untrustedNoted.end(), line) == s_untrustedNoted.end()) {
            if (s_untrustedNoted.size() >= kUntrustedKept) s_untrustedNoted.erase(s_untrustedNoted.begin());
            s_untrustedNoted.push_back(line);
            note = true;
        }
    }
    if (note) write_error_log(kSrc, __LINE__, line, 1);
}

// Where a program named without a folder is taken from: the first absolute folder of PATH that
// holds an executable regular file of that name, or the system folders when PATH names none. A
// relative entry (an empty one is the working directory to execvp) would let whoever controls the
// service's working directory choose the program, so it is skipped, and a forced line says so.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = getenv("PATH");
    std::string path = env != nullptr ? env : "";
    std::vector<std::string> folders, skipped;
    if (env != nullptr) {
        for (const std::string& e : str_split(path, ":")) (e.empty() || e[0] != '/' ? skipped : folders).push_back(e);
    }
    const bool fallback = folders.empty();
    if (fallback) folders = str_split(kSystemPath, ":");
    if (!skipped.empty()) {
        bool note = false;
        {
            std::lock_guard<std::mutex> lk(s_pathNoteMu);
            if (!s_pathNotedAny || s_pathNoted != path) {
                s_pathNotedAny = true;
                s_pathNoted = path;
                note = true;
            }
        }
        if (note) {
            std::string line = "PATH entries that are not absolute folders are skipped:";
            for (const std::string& s : skipped) line += " [" + s.substr(0, kPathEntryShown) + "]";
            if (fallback) line += std::string(", programs are looked up in ") + kSystemPath;
            write_error_log(kSrc, __LINE__, line, 1);
        }
    }
    for (const std::string& dir : folders) {
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0)
            continue;
        // The service may run as root: a program that another user could exchange (in a folder
        // others may write, as an absolute PATH entry may be) is skipped like a relative entry.
        Untrusted fault;
        if (open_trusted(candidate, TrustedKind::File, fault).valid()) return candidate;
        note_untrusted("program skipped, other users could replace it: [" + candidate + "] " + fault.part + " " +
                       fault.reason);
    }
    return "";
}

enum class Ended { NotStarted, Exited, Killed };

constexpr int64_t kNoDeadline = -1;

// How one program is run.
struct RunRules {
    int64_t deadline_ms = kNoDeadline;
    bool both_outputs = false;  // its standard error into the pipe too
    // In a process group of its own, which is killed when the program ends or is killed: nothing it
    // started outlives it.
    bool own_group = true;
    size_t output_limit = kOutputLimit;  // of its output kept; the rest is read and dropped
};

// Starts file with argv, its standard output (and with both_outputs its standard error) on the
// descriptor `output`, in a process group of its own with own_group, and with nothing else of this
// process: no descriptor above 2 (a host's own may lack close-on-exec), an empty signal mask and
// every signal's default action (a host's signal-fd loop blocks signals in every thread, a daemon
// ignores some). The program's id, or -1 when it could not be started.
pid_t start_clean(const char* file, char* const argv[], int output, const RunRules& rules) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    const int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (rules.own_group ? POSIX_SPAWN_SETPGROUP : 0);
    bool ready = posix_spawn_file_actions_adddup2(&fa, output, 1) == 0 &&
                 (!rules.both_outputs || posix_spawn_file_actions_adddup2(&fa, output, 2) == 0) &&
                 posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0 &&
                 posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
                 posix_spawnattr_setpgroup(&attr, 0) == 0 &&
                 posix_spawnattr_setflags(&attr, static_cast<short>(flags)) == 0;
    pid_t pid = -1;
    if (ready && posix_spawn(&pid, file, &fa, &attr, argv, environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
#else
    // Without a spawn action that closes every descriptor: a child of fork that calls only what
    // is safe in a copy of a threaded process, and tells through a close-on-exec pipe why its exec
    // failed.
    struct rlimit rl {};
    const unsigned fd_end = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < INT_MAX
                                ? static_cast<unsigned>(rl.rlim_cur)
                                : 1u << 20;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    sigset_t all, none, host;
    sigfillset(&all);
    sigemptyset(&none);
    // No handler of the host runs in the child before its signals are reset.
    pthread_sigmask(SIG_SETMASK, &all, &host);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
        }
        // The output onto 1 (and 2), kept across the exec as the program's own.
        auto onto = [output](int target) {
            return (output == target || dup3(output, target, O_CLOEXEC) == target) && fcntl(target, F_SETFD, 0) == 0;
        };
        int err = 0;
        if ((rules.own_group && setpgid(0, 0) != 0) || !onto(1) || (rules.both_outputs && !onto(2))) err = errno;
        for (unsigned fd = 3; err == 0 && fd < fd_end; fd++)
            if (static_cast<int>(fd) != report[1]) close(static_cast<int>(fd));
        if (err == 0) {
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(file, argv, environ);
            err = errno;
        }
        while (write(report[1], &err, sizeof err) < 0 && errno == EINTR) {}
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &host, nullptr);
    close(report[1]);
    int err = 0;
    ssize_t n = -1;
    if (pid > 0)
        while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (pid > 0 && n > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return -1;
    }
    return pid;
#endif
}

// The one way the driver starts a program: args[0] by an absolute path (find_program) with exactly
// these arguments (no shell of ours), its standard output (and with both_outputs its standard
// error) into a pipe read into *out. Returns once the program has ended, or once the deadline has
// passed and it has been killed (a forced log line says so); with own_group, everything left in
// its group is killed in both cases, while the ended program still holds its id (not yet reaped),
// so that the id can name no other group. It is reaped either way.
Ended run_program(const std::vector<std::string>& args, const RunRules& rules, std::string* out) {
    if (args.empty()) return Ended::NotStarted;
    std::string file;
    std::vector<std::string> copy;
    std::vector<char*> argv;
    try {
        file = find_program(args[0]);
        if (file.empty()) return Ended::NotStarted;
        copy = args;
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
    } catch (...) {
        return Ended::NotStarted;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Ended::NotStarted;
    qv::UniqueFd reader(fds[0]), writer(fds[1]);
    // Only this end waits for nothing; the program's end behaves as it expects.
    fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    const pid_t pid = start_clean(file.c_str(), argv.data(), writer.get(), rules);
    writer.reset();  // the program holds the only writing end: its exit ends the pipe
    if (pid <= 0) return Ended::NotStarted;
    const int64_t deadline = rules.deadline_ms < 0 ? INT64_MAX : get_millisecond() + rules.deadline_ms;
    bool pipe_open = true, killed = false;
    int idle_ms = 1;
    for (;;) {
        // Looked at without reaping it: while it is a zombie its id stays its own.
        siginfo_t si{};
        int w = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
        // ECHILD: the host ignores SIGCHLD, so the kernel has reaped it already.
        bool ended = (w == 0 && si.si_pid == pid) || (w < 0 && errno != EINTR);
        // What it wrote before it ended is in the pipe now, even if something it started holds the
        // pipe open.
        if (pipe_open) pipe_open = drain(reader.get(), out, rules.output_limit);
        if (ended) break;
        int64_t left = deadline - get_millisecond();
        if (left <= 0) {
            killed = true;
            break;
        }
        if (pipe_open) {
            pollfd p{reader.get(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
        } else {
            // Its output has ended and its exit follows at once: look again soon.
            poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, idle_ms)));
            idle_ms = std::min(idle_ms * 2, kWaitSliceMs);
        }
    }
    reader.reset();
    if (rules.own_group) kill(-pid, SIGKILL);
    if (killed) kill(pid, SIGKILL);  // also when it has left its group
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (killed) {
        std::string line;
        try {
            for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
        } catch (...) {}
        write_error_log(kSrc, __LINE__,
                        str_format("%s: did not end within %lld ms, killed", line.c_str(),
                                   static_cast<long long>(rules.deadline_ms)),
                        1);
    }
    return killed ? Ended::Killed : Ended::Exited;
}

}  // namespace

void play_sound(std::string file, int /*mode*/) {
    try {
        if (!file_exist(file.c_str())) return;
        // aplay runs as the service's user: it reads only a sound that no other user could exchange.
        Untrusted fault;
        qv::UniqueFd fd = open_trusted(file, TrustedKind::File, fault);
        if (!fd.valid()) {
            note_untrusted("sound not played: [" + file + "] " + fault.part + " " + fault.reason);
            return;
        }
        RunRules rules;
        rules.deadline_ms = std::min(wav_length_ms(fd.get()) + kSoundMarginMs, kSoundDeadlineMaxMs);
        rules.both_outputs = true;
        run_program({"aplay", file}, rules, nullptr);
    } catch (...) {
        return;
    }
}

// For the library's users; the driver itself starts no shell. As popen would: no deadline, the
// whole output, in the caller's process group (so a job it leaves in the background stays).
std::string run_cmd(std::string cmd) {
    std::string out;
    RunRules rules;
    rules.own_group = false;
    rules.output_limit = std::string::npos;
    if (run_program({"/bin/sh", "-c", cmd}, rules, &out) == Ended::NotStarted) return "";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string run_argv(const std::vector<std::string>& args, int64_t deadline_ms, bool* started) {
    std::string out;
    RunRules rules;
    rules.deadline_ms = deadline_ms;
    Ended e = run_program(args, rules, &out);
    if (started != nullptr) *started = e != Ended::NotStarted;
    return out;
}
