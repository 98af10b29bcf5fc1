// Daily log files: routing of the sink, line format and pruning of the log folder.
#include "qv_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qv_owners.h"
#include "qv_utils.h"

namespace {

constexpr size_t kFormatLimit = 1048576;
constexpr int kKeepLogs = 7;
constexpr unsigned kLogDirMode = 0755;
constexpr unsigned kLogFileMode = 0640;       // the most a log file may allow: the lines hold scores and ids
constexpr unsigned kLogFileOwnerOnly = 0600;  // where the group cannot be the service's
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr size_t kNoticesKept = 32;  // files and folders whose notice is remembered
constexpr const char* kSrc = "qv_log.cpp";
constexpr const char* kLogSub = "runlog";  // the log folder in the driver folder

pthread_mutex_t g_sinkLock = PTHREAD_MUTEX_INITIALIZER;
char g_lastPruneDay[16] = "20000101";
char g_curDay[16] = "";
// For each file or folder not written, the reason last printed, the oldest first.
std::vector<std::pair<std::string, std::string>> g_notices;

std::string log_line(const char* file, int line, const std::string& message) {
    int32_t low = static_cast<int32_t>(static_cast<uint32_t>(get_millisecond() & 0xFFFFFFFF));
    int counter = std::abs(low % 999);
    return get_system_time(0) + str_format(" %03d %s %d ", counter, file != nullptr ? file : "", line) + message;
}

bool path_present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Prints why the file or folder at path is not written, once for as long as that reason holds:
// each one is remembered apart, so two of them never take turns at every line.
void notice_unfit(const std::string& path, const std::string& what, const std::string& why) {
    bool is_new = false;
    pthread_mutex_lock(&g_sinkLock);
    try {
        auto it = std::find_if(g_notices.begin(), g_notices.end(), [&](const auto& n) { return n.first == path; });
        if (it == g_notices.end()) {
            if (g_notices.size() >= kNoticesKept) g_notices.erase(g_notices.begin());
            g_notices.emplace_back(path, why);
            is_new = true;
        } else if (it->second != why) {
            it->second = why;
            is_new = true;
        }
    } catch (...) {
        is_new = true;
    }
    pthread_mutex_unlock(&g_sinkLock);
    if (!is_new) return;
    fprintf(stdout, "%s\n", log_line(kSrc, __LINE__, what + " [ " + path + " ] " + why).c_str());
    fflush(stdout);
}

// Written again: a later refusal is news.
void forget_notice(const std::string& path) {
    pthread_mutex_lock(&g_sinkLock);
    auto it = std::find_if(g_notices.begin(), g_notices.end(), [&](const auto& n) { return n.first == path; });
    if (it != g_notices.end()) g_notices.erase(it);
    pthread_mutex_unlock(&g_sinkLock);
}

// The descriptor of the log folder, "runlog/" in the driver folder app (or with runlog false the
// driver folder itself), when nobody else can exchange it or what it holds; otherwise says why
// (once) and returns none. A missing "runlog/" is made, and one of ours that others may write (an
// older install left it 01777) is narrowed to 0755.
qv::UniqueFd open_log_folder(const std::string& app, bool runlog) {
    const std::string dir = runlog ? app + kLogSub + "/" : app;
    Untrusted fault;
    qv::UniqueFd fd;
    if (runlog && !path_present(dir)) {
        qv::UniqueFd parent = open_trusted(app, TrustedKind::Folder, fault);
        // Private until it has its mode, which the umask does not narrow.
        if (parent.valid() && mkdirat(parent.get(), kLogSub, 0700) == 0)
            set_made_folder_mode(parent.get(), kLogSub, kLogDirMode);
    }
    if (fault.reason.empty()) fd = open_trusted(dir, TrustedKind::Folder, fault, nullptr, runlog);
    if (!fd.valid()) {
        notice_unfit(dir, "the log folder is not written.", fault.part + " " + fault.reason);
        return fd;
    }
    forget_notice(dir);
    return fd;
}

// Why a file found in a log file's place may not be written: only a plain file of ours, so that
// nobody else chooses what the service writes to or who reads it.
std::string unfit_log(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid())
        return str_format("owned by user %u, not %u", static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(geteuid()));
    if (st.st_nlink != 1) return str_format("%lu links", static_cast<unsigned long>(st.st_nlink));
    return "";
}

// Makes the log file open at fd (whose status is st) readable by the service's user and group
// alone, whoever made it and however: its group becomes the service's (a set-group-id folder or an
// operator's install as root hands down another), its access ACL goes (set on it, or handed down by
// a default ACL of the folder: the mode does not show whom it lets read, and narrowing the mode
// narrows only its mask), and its mode is narrowed to at most kLogFileMode (an operator's touch
// under umask 022, an older version's 0666), or to kLogFileOwnerOnly where the group cannot be
// changed. A file just made (made) is given that mode, whatever the umask left it. Empty when done,
// else why not.
std::string make_log_private(int fd, const struct stat& st, bool made) {
    unsigned allowed = kLogFileMode;
    if (st.st_gid != getegid() && fchown(fd, static_cast<uid_t>(-1), getegid()) != 0) allowed = kLogFileOwnerOnly;
    // First, while a new file is still 0600: its inherited ACL lets nobody in before the mode does.
    if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
        return std::string("cannot be made private: its ACL cannot be removed: ") + strerror(errno);
    const unsigned mode = made ? allowed : (st.st_mode & 07777 & allowed);
    if ((made || (st.st_mode & 07777) != mode) && fchmod(fd, mode) != 0)
        return std::string("cannot be made private: ") + strerror(errno);
    return "";
}

// Opens the log file `name` in the folder dirfd for appending when it is fit (or, with
// may_create, made here with kLogFileMode); -1 otherwise, with the reason in `why` (empty when it
// is just missing).
int open_log(int dirfd, const char* name, bool may_create, std::string& why) {
    why.clear();
    const int base = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            why = std::string("cannot be examined: ") + strerror(errno);
            return -1;
        }
        if (!may_create) return -1;
        int fd = openat(dirfd, name, base | O_CREAT | O_EXCL, kLogFileOwnerOnly);
        if (fd >= 0) {
            if (fstat(fd, &st) != 0) {
                why = std::string("cannot be examined: ") + strerror(errno);
            } else {
                why = make_log_private(fd, st, true);
            }
            if (!why.empty()) {
                unlinkat(dirfd, name, 0);
                close(fd);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) {
            why = std::string("cannot be created: ") + strerror(errno);
            return -1;
        }
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = std::string("cannot be examined: ") + strerror(errno);
            return -1;
        }
    }
    // Checked before the open, so that nothing else (a FIFO, a device) is ever opened, and again
    // on the descriptor, in case the name was swapped in between.
    why = unfit_log(st);
    if (!why.empty()) return -1;
    int fd = openat(dirfd, name, base);
    if (fd < 0) {
        why = std::string("cannot be opened: ") + strerror(errno);
        return -1;
    }
    struct stat now {};
    if (fstat(fd, &now) != 0 || !same_file(now, st)) {
        why = "replaced while being opened";
    } else {
        why = unfit_log(now);
    }
    if (why.empty()) why = make_log_private(fd, now, false);
    if (!why.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

void write_line(int fd, const std::string& text) {
    std::string out = text + "\n";
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Appends text + "\n" to the log file `name` in the folder dirfd (dir as it is shown) when it is
// fit; otherwise says why (once) and returns false. A file that is just missing (and not to be
// made) returns false quietly.
bool append_line(int dirfd, const std::string& dir, const std::string& name, const std::string& text, bool may_create) {
    std::string why;
    int fd = open_log(dirfd, name.c_str(), may_create, why);
    if (fd < 0) {
        if (!why.empty()) notice_unfit(dir + name, "the log file is not written.", why);
        return false;
    }
    write_line(fd, text);
    close(fd);
    forget_notice(dir + name);
    return true;
}

struct LogFile {
    std::string path;
    struct timespec mtime;
};

bool older(const LogFile& a, const LogFile& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
}

// Regular files named by the file pattern dir + pattern (expanded as the shell would, without
// one), with own_only those of the effective user alone, oldest modification first.
std::vector<LogFile> list_files(const std::string& dir, const std::string& pattern, bool own_only) {
    std::vector<LogFile> files;
    glob_t g{};
    if (glob((dir + pattern).c_str(), 0, nullptr, &g) == 0) {
        try {
            for (size_t i = 0; i < g.gl_pathc; i++) {
                struct stat st {};
                if (lstat(g.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode)) continue;
                if (own_only && st.st_uid != geteuid()) continue;
                files.push_back({g.gl_pathv[i], st.st_mtim});
            }
        } catch (...) {
            globfree(&g);
            throw;
        }
    }
    globfree(&g);
    std::stable_sort(files.begin(), files.end(), older);
    return files;
}

bool digits(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// The names the driver gives its day files in "runlog/": runlog_YYYYMMDD.txt (the full log),
// runlog_YYYYMMDD_.txt (the failure log) and YYYYMMDD_logfile.txt (write_log_file's).
bool is_driver_log(const char* name) {
    const size_t n = strlen(name);
    if (n == 19 && strncmp(name, "runlog_", 7) == 0 && digits(name + 7, 8) && strcmp(name + 15, ".txt") == 0)
        return true;
    if (n == 20 && strncmp(name, "runlog_", 7) == 0 && digits(name + 7, 8) && strcmp(name + 15, "_.txt") == 0)
        return true;
    return n == 20 && digits(name, 8) && strcmp(name + 8, "_logfile.txt") == 0;
}

// Makes the log file `name` in the folder dirfd private as a written one is, when it is a regular
// file of ours with one link.
void narrow_log(int dirfd, const char* name) {
    qv::UniqueFd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !unfit_log(st).empty()) return;
    make_log_private(fd.get(), st, false);
}

// Deletes the driver's own day files in the folder dirfd beyond the newest kKeepLogs: nothing
// else, whatever the folder holds besides them.
void prune_driver_logs(int dirfd) {
    const int listing = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* d = fdopendir(listing);
    if (d == nullptr) {
        close(listing);
        return;
    }
    std::vector<LogFile> files;
    try {
        rewinddir(d);
        while (dirent* e = readdir(d)) {
            struct stat st {};
            if (!is_driver_log(e->d_name) || fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
            files.push_back({e->d_name, st.st_mtim});
        }
    } catch (...) {
        files.clear();
    }
    closedir(d);
    std::stable_sort(files.begin(), files.end(), older);
    for (size_t i = 0; i + kKeepLogs < files.size(); i++) unlinkat(dirfd, files[i].path.c_str(), 0);
    // Those kept are made private as a written one is, also those an older version left readable
    // to others and no line reaches any more.
    for (size_t i = files.size() > kKeepLogs ? files.size() - kKeepLogs : 0; i < files.size(); i++)
        narrow_log(dirfd, files[i].path.c_str());
}

void prune_once_a_day(int dirfd) {
    pthread_mutex_lock(&g_sinkLock);
    std::string today = get_system_time(4);
    snprintf(g_curDay, sizeof g_curDay, "%s", today.c_str());
    bool prune = strcmp(g_curDay, g_lastPruneDay) != 0;
    if (prune) snprintf(g_lastPruneDay, sizeof g_lastPruneDay, "%s", g_curDay);
    if (prune) prune_driver_logs(dirfd);
    pthread_mutex_unlock(&g_sinkLock);
}

}  // namespace

void write_error_log(const char* file, int line, std::string message, int force) {
    try {
        std::string text = log_line(file, line, message);
        fprintf(stdout, "%s\n", text.c_str());
        fflush(stdout);

        std::string app = get_application_path();
        if (app.empty()) return;
        qv::UniqueFd dir = open_log_folder(app, true);
        if (!dir.valid()) return;
        const std::string shown = app + kLogSub + "/";
        std::string date = get_system_time(4);
        // The operator's full log when it is there and fit; else forced lines to the failure log.
        bool written = append_line(dir.get(), shown, "runlog_" + date + ".txt", text, false);
        if (!written && force != 0) written = append_line(dir.get(), shown, "runlog_" + date + "_.txt", text, true);
        if (written) prune_once_a_day(dir.get());
    } catch (...) {
        // The sink never fails visibly.
    }
}

void write_log_fileEx(const char* file, int line, const char* fmt, ...) {
    if (fmt == nullptr) return;
    try {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[kFormatLimit]);
        if (!buf) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf.get(), kFormatLimit, fmt, ap);
        va_end(ap);
        if (n < 0) buf[0] = 0;
        std::string text = log_line(file, line, buf.get());
        fprintf(stdout, "%s\n", text.c_str());
        fflush(stdout);
        std::string app = get_application_path();
        if (app.empty()) return;
        qv::UniqueFd dir = open_log_folder(app, false);
        if (dir.valid()) append_line(dir.get(), app, "runlog_" + get_system_time(4) + ".txt", text, false);
    } catch (...) {}
}

void write_log_file(std::string message) {
    try {
        std::string text = get_system_time(0) + " " + message;
        std::string app = get_application_path();
        if (app.empty()) return;
        qv::UniqueFd dir = open_log_folder(app, true);
        if (dir.valid()) append_line(dir.get(), app + kLogSub + "/", get_system_time(4) + "_logfile.txt", text, true);
    } catch (...) {}
}

int mu_file_cnt(std::string dir, std::string pattern) {
    try {
        return static_cast<int>(list_files(dir, pattern, false).size());
    } catch (...) {
        return 0;
    }
}

int mu_del_log(std::string dir, std::string pattern, int keep) {
    try {
        // Only files of ours: another user's files neither go nor count towards those kept.
        std::vector<LogFile> files = list_files(dir, pattern, true);
        int n = static_cast<int>(files.size());
        if (keep < 0) keep = 0;
        if (n <= keep) return 0;
        for (int i = 0; i < n - keep; i++) unlink(files[static_cast<size_t>(i)].path.c_str());
        return n - keep;
    } catch (...) {
        return 0;
    }
}
