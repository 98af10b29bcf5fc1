// Time, text, hex, file, path and command utilities.
#include "qv_utils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "qv_owners.h"

namespace {

constexpr size_t kFormatLimit = 1048576;  // str_format's whole buffer, NUL included
constexpr int kExePathMax = 1024;
constexpr const char* kRuleFile = "/etc/udev/rules.d/70-libusb.rules";
constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;
constexpr int kLinksMax = 40;  // links followed in one path, as the kernel allows

// The object file that holds this function: libveinsdk itself.
std::string self_object_name() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&self_object_name), &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

}  // namespace

// ---------------------------------------------------------------- time

int64_t get_millisecond() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string get_system_time(int kind) {
    try {
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        int y = t.tm_year + 1900, mo = t.tm_mon + 1, d = t.tm_mday;
        int h = t.tm_hour, mi = t.tm_min, s = t.tm_sec;
        switch (kind) {
        case 0: return str_format("%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        case 1: return str_format("%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
        case 2: return str_format("%04d-%02d-%02d", y, mo, d);
        case 3: return str_format("%02d:%02d:%02d", h, mi, s);
        case 4: return str_format("%04d%02d%02d", y, mo, d);
        case 5: return str_format("%02d%02d%02d", h, mi, s);
        case 6: return str_format("%4d", y);
        case 7: {
            std::string full = str_format("%4d", y);
            return full.size() >= 4 ? full.substr(2, 2) : "";
        }
        case 8: return str_format("%02d", mo);
        case 9: return str_format("%02d", d);
        case 10: return str_format("%d", t.tm_wday == 0 ? 7 : t.tm_wday);
        default: return "";
        }
    } catch (...) {
        return "";
    }
}

int64_t is_timeout(int64_t& stamp, int secs) {
    int64_t now = get_millisecond();
    if (stamp == 0) {
        stamp = now;
        return secs;
    }
    return secs - (now - stamp) / 1000;
}

double get_ms_diff(int64_t& stamp) {
    int64_t now = get_millisecond();
    double d = static_cast<double>(now - stamp);
    stamp = now;
    return d;
}

int qv_sleep(int ms) {
    if (ms <= 0) return 0;
    // The microsecond count is kept exact beyond usleep's range by sleeping in whole-second steps.
    uint64_t us = static_cast<uint64_t>(ms) * 1000u;
    int r = 0;
    while (us > 0) {
        useconds_t step = static_cast<useconds_t>(us > 999999 ? 999999 : us);
        r = usleep(step);
        us -= step;
    }
    return r;
}

void free_malloc(char** p) {
    if (p == nullptr) return;
    free(*p);
    *p = nullptr;
}

double dtimediff(std::string unit, std::string t1, std::string t2) {
    try {
        auto to_secs = [](const std::string& text) {
            int f[6] = {0, 0, 0, 0, 0, 0};
            sscanf(text.c_str(), "%04d-%02d-%02d %02d:%02d:%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
            tm t{};
            t.tm_year = f[0] - 1900;
            t.tm_mon = f[1] - 1;
            t.tm_mday = f[2];
            t.tm_hour = f[3];
            t.tm_min = f[4];
            t.tm_sec = f[5];
            t.tm_isdst = 0;
            return mktime(&t);
        };
        double d = difftime(to_secs(t2), to_secs(t1));
        if (unit.empty()) return 0;
        switch (toupper(static_cast<unsigned char>(unit[0]))) {
        case 'D': return d / 86400;
        case 'H': return d / 3600;
        case 'M': return d / 60;
        case 'S': return d;
        default: return 0;
        }
    } catch (...) {
        return 0;
    }
}

// ---------------------------------------------------------------- text

std::string str_format(const char* fmt, ...) {
    if (fmt == nullptr) return "";
    try {
        char small[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(small, sizeof small, fmt, ap);
        va_end(ap);
        if (n < 0) return "";
        if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
        // Longer texts are cut at the limit of the work buffer.
        size_t cap = std::min(static_cast<size_t>(n) + 1, kFormatLimit);
        std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
        if (!buf) return "";
        va_start(ap, fmt);
        n = vsnprintf(buf.get(), cap, fmt, ap);
        va_end(ap);
        if (n < 0) return "";
        return std::string(buf.get(), std::min(static_cast<size_t>(n), cap - 1));
    } catch (...) {
        return "";
    }
}

std::vector<std::string> str_split(std::string text, std::string delim) {
    try {
        std::vector<std::string> out;
        if (delim.empty()) {
            out.push_back(text);
            return out;
        }
        // The whole delimiter text separates pieces (every caller passes one character).
        size_t start = 0;
        size_t pos = text.find(delim, start);
        while (pos != std::string::npos) {
            out.push_back(text.substr(start, pos - start));
            start = pos + delim.size();
            pos = text.find(delim, start);
        }
        out.push_back(text.substr(start));
        return out;
    } catch (...) {
        return {};
    }
}

std::string str_to_lower(std::string text) {
    try {
        for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    } catch (...) {
        return "";
    }
}

std::string str_to_upper(std::string text) {
    try {
        for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return text;
    } catch (...) {
        return "";
    }
}

std::string str_trim(std::string text) {
    try {
        size_t b = text.find_first_not_of(' ');
        if (b == std::string::npos) return "";
        size_t e = text.find_last_not_of(' ');
        return text.substr(b, e - b + 1);
    } catch (...) {
        return "";
    }
}

std::string& str_replace(std::string& text, std::string search, std::string repl) {
    try {
        if (search.empty()) return text;
        size_t pos = text.find(search);
        while (pos != std::string::npos) {
            text.replace(pos, search.size(), repl);
            pos = text.find(search, pos + repl.size());
        }
        return text;
    } catch (...) {
        return text;
    }
}

int str_find(std::string text, std::string search) {
    try {
        size_t pos = str_to_lower(text).find(str_to_lower(search));
        return pos == std::string::npos ? -1 : static_cast<int>(pos);
    } catch (...) {
        return -1;
    }
}

std::string mu_int2str(int n) { return str_format("%d", n); }  // str_format does not throw

std::string BytesToHexStr(unsigned char* bytes, int n, char sep) {
    try {
        if (bytes == nullptr || n <= 0) return "";
        static const char kHex[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(static_cast<size_t>(n) * 3);
        for (int i = 0; i < n; i++) {
            if (i > 0 && sep != 0) out += sep;
            out += kHex[bytes[i] >> 4];
            out += kHex[bytes[i] & 15];
        }
        return out;
    } catch (...) {
        return "";
    }
}

int HexStrToByteAry(std::string hex, unsigned char* out, int* count, char sep) {
    try {
        std::string clean = str_trim(hex);
        if (sep != 0) str_replace(clean, std::string(1, sep), "");
        int n = static_cast<int>(clean.size() / 2);
        if (count != nullptr) *count = n;
        if (out == nullptr) return n;
        unsigned int value = 0;  // a pair without a hex digit keeps the previous pair's value
        for (int i = 0; i < n; i++) {
            char pair[3] = {clean[2 * i], clean[2 * i + 1], 0};
            sscanf(pair, "%x", &value);
            out[i] = static_cast<unsigned char>(value & 0xFF);
        }
        return n;
    } catch (...) {
        if (count != nullptr) *count = 0;
        return 0;
    }
}

int int_buf_trans(int& value, unsigned char* buf, int len, bool to_buf) {
    if (buf == nullptr) {
        if (!to_buf) value = 0;
        return 0;
    }
    if (!to_buf) {
        if (len == 4)
            value = static_cast<int>((static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
                                     (static_cast<uint32_t>(buf[2]) << 8) | buf[3]);
        else if (len == 2)
            value = (buf[0] << 8) | buf[1];
        else
            value = 0;
    } else {
        uint32_t v = static_cast<uint32_t>(value);
        if (len == 4) {
            buf[0] = static_cast<unsigned char>(v >> 24);
            buf[1] = static_cast<unsigned char>(v >> 16);
            buf[2] = static_cast<unsigned char>(v >> 8);
            buf[3] = static_cast<unsigned char>(v);
        } else if (len == 2) {
            buf[0] = static_cast<unsigned char>(v >> 8);
            buf[1] = static_cast<unsigned char>(v);
        }
    }
    return 0;
}

void imgdata_vertflip(unsigned char* img, int width, int height, int grey, unsigned char* out) {
    if (img == nullptr || width <= 0 || height <= 0) return;
    size_t row = static_cast<size_t>(width) * (grey != 0 ? 1 : 3);
    unsigned char* dst = out != nullptr ? out : img;
    std::unique_ptr<unsigned char[]> tmp(new (std::nothrow) unsigned char[row]);
    if (!tmp) return;
    for (int i = 0; i < height / 2; i++) {
        unsigned char* top = img + row * i;
        unsigned char* bottom = img + row * (height - 1 - i);
        memcpy(tmp.get(), top, row);
        memmove(dst + row * i, bottom, row);
        memcpy(dst + row * (height - 1 - i), tmp.get(), row);
    }
    if ((height & 1) != 0 && dst != img) memcpy(dst + row * (height / 2), img + row * (height / 2), row);
}

// ---------------------------------------------------------------- files, paths, commands

bool set_made_folder_mode(int dirfd, const char* name, unsigned mode) {
    std::string at = name != nullptr ? name : "";
    // A trailing "/" would make the kernel follow a link in the last place despite O_NOFOLLOW.
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    qv::UniqueFd fd(openat(dirfd, at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) return false;
    qv::UniqueFd readable(openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid()) return fchmod(readable.get(), mode) == 0;
    // Under umask 0777 no bit lets its owner open it (root alone may), and fchmod refuses a
    // descriptor that only names it; its name in /proc reaches the folder itself.
    return chmod(str_format("/proc/self/fd/%d", fd.get()).c_str(), mode) == 0;
}

bool file_exist(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

namespace {

// mkdir -p of dir; every level it creates gets `mode` through its descriptor (never through a
// link). Existing levels are left as they are.
bool make_dirs(const std::string& dir, unsigned mode) {
    try {
        if (dir.empty()) return false;
        std::string cur;
        size_t pos = 0;
        while (pos <= dir.size()) {
            size_t next = dir.find('/', pos);
            if (next == std::string::npos) next = dir.size();
            cur = dir.substr(0, next);
            // Private until it has its mode, which the umask does not narrow.
            if (!cur.empty() && mkdir(cur.c_str(), 0700) == 0) set_made_folder_mode(AT_FDCWD, cur.c_str(), mode);
            pos = next + 1;
        }
        struct stat st {};
        return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool create_path(const char* dir) {
    try {
        if (dir != nullptr && *dir != 0) make_dirs(dir, kDirMode);
        return true;
    } catch (...) {
        return true;
    }
}

namespace {

// The driver folder as the library was loaded from it, absolute, with ".." and links resolved as
// the trusted walk resolves them; a folder the walk refuses (or could not judge for want of
// descriptors or memory) keeps the form it was loaded by, so that each use walks it again and
// refuses it by name, or reaches it ("name/.." is not dropped by its text: where name is a link it
// leads elsewhere). "" when the loader names no file.
std::string resolve_driver_folder() {
    std::string name = self_object_name();
    if (name.empty()) return "";
    // A name without "/" is one the loader found in the working directory (an empty entry of
    // LD_LIBRARY_PATH or of a run path): "./" as much as "./libveinsdk.so" is.
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "./" : name.substr(0, slash + 1);
    if (dir[0] != '/') {
        // Loaded by a relative path: relative to the working directory of that moment, which may
        // be longer than PATH_MAX (the C library's own buffer then).
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        if (!cwd) return "";
        dir = std::string(cwd.get()) + "/" + dir;
    }
    Untrusted fault;
    std::string resolved;
    if (open_trusted(dir, TrustedKind::Folder, fault, &resolved).valid()) return resolved;
    // Only "" and "." pieces go: they name the folder they are in whatever it is.
    std::string kept = "/";
    for (const std::string& p : str_split(dir, "/"))
        if (!p.empty() && p != ".") kept += p + "/";
    return kept;
}

// One driver folder for the life of the process, fixed when the library is loaded: a host that
// changes its working directory afterwards (as daemons do) changes nothing the driver reads,
// loads or writes.
const std::string& driver_folder() {
    static const std::string dir = resolve_driver_folder();
    return dir;
}

__attribute__((constructor)) void fix_driver_folder() {
    try {
        driver_folder();
    } catch (...) {
        // Resolved at the first use instead.
    }
}
}  // namespace

std::string get_application_path() {
    try {
        return driver_folder();
    } catch (...) {
        return "";
    }
}

std::string get_self_name() {
    try {
        std::string name = self_object_name();
        size_t slash = name.rfind('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    } catch (...) {
        return "";
    }
}

int get_file_size(const char* path) {
    if (path == nullptr || *path == 0) return -3;
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) return -18;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    if (size < 0) return -18;
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

int read_file(const char* path, void* buffer, int n) {
    if (path == nullptr || *path == 0 || buffer == nullptr || n < 1) return 0;
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) return 0;
    size_t got = fread(buffer, 1, static_cast<size_t>(n), f);
    fclose(f);
    return static_cast<int>(got);
}

int write_file(const char* path, void* data, int length, int append) {
    try {
        if (path == nullptr || *path == 0 || data == nullptr || length < 1) return 0;
        std::string p = path;
        size_t cut = p.rfind('\\');
        if (cut == std::string::npos || cut < 1) cut = p.rfind('/');
        if (cut != std::string::npos && cut >= 1) {
            std::string dir = p.substr(0, cut);
            if (!file_exist(dir.c_str())) create_path(dir.c_str());
        }
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append != 0 ? O_APPEND : O_TRUNC);
        // O_EXCL first tells whether this call made the file, so only a new file gets its mode.
        bool created = true;
        int fd = open(path, flags | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = open(path, flags, 0600);
        }
        if (fd < 0) return 0;
        if (created) fchmod(fd, kFileMode);  // the same mode whatever the umask
        FILE* f = fdopen(fd, append != 0 ? "ab" : "wb");
        if (f == nullptr) {
            close(fd);
            return 0;
        }
        size_t n = fwrite(data, 1, static_cast<size_t>(length), f);
        fclose(f);
        return static_cast<int>(n);
    } catch (...) {
        return 0;
    }
}

std::string mu_read_txtfile(std::string path) {
    try {
        if (!file_exist(path.c_str())) return "";
        FILE* f = fopen(path.c_str(), "rbe");
        if (f == nullptr) return "";
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        size_t nul = out.find('\0');
        if (nul != std::string::npos) out.resize(nul);
        return out;
    } catch (...) {
        return "";
    }
}

bool read_fd_text(int fd, size_t limit, std::string& text, std::string& why, bool* transient) {
    text.clear();
    why.clear();
    if (transient != nullptr) *transient = false;
    bool ok = false;
    try {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            why = std::string("cannot stat: ") + strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            why = "not a regular file";
        } else if (static_cast<unsigned long long>(st.st_size) > limit) {
            why = str_format("%lld bytes, more than %zu", static_cast<long long>(st.st_size), limit);
        } else {
            // Read one byte beyond the limit so that a file growing meanwhile is still refused.
            text.resize(limit + 1);
            size_t got = 0;
            ok = true;
            while (got < text.size()) {
                ssize_t n = pread(fd, &text[got], text.size() - got, static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    if (transient != nullptr) *transient = errno == ENOMEM;
                    why = std::string("cannot read: ") + strerror(errno);
                    ok = false;
                    break;
                }
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            if (ok && got > limit) {
                why = str_format("more than %zu bytes", limit);
                ok = false;
            }
            text.resize(ok ? got : 0);
        }
    } catch (...) {
        why = "out of memory";
        if (transient != nullptr) *transient = true;
        ok = false;
    }
    if (!ok) text.clear();
    return ok;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

namespace {

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string owner_fault(const struct stat& st) {
    if (trusted_owner(st.st_uid)) return "";
    return str_format("is owned by another user (uid %u)", static_cast<unsigned>(st.st_uid));
}

// Who may write the file or folder open at fd (whose mode is `mode`) besides its owner: others, or
// what its group bits allow. With an access ACL those bits are the ACL's mask, and the entry that
// lets another user or group write is named.
std::string writers(int fd, mode_t mode) {
    if ((mode & S_IWOTH) != 0) return "is writable by others";
    // The kernel's form: a version (2), then entries of a tag, permissions and an id, 8 bytes each.
    enum : uint16_t { kAclUser = 2, kAclGroupObj = 4, kAclGroup = 8, kAclMask = 0x10, kAclWrite = 2 };
    unsigned char acl[4096];
    const ssize_t n = getxattr(str_format("/proc/self/fd/%d", fd).c_str(), "system.posix_acl_access", acl, sizeof acl);
    auto le = [&acl](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; i--) v = v << 8 | acl[at + static_cast<size_t>(i)];
        return v;
    };
    if (n < 4 || le(0, 4) != 2) return "is writable by its group";
    unsigned mask = 7;
    for (size_t at = 4; at + 8 <= static_cast<size_t>(n); at += 8)
        if (le(at, 2) == kAclMask) mask = le(at + 2, 2);
    std::string named;
    for (size_t at = 4; at + 8 <= static_cast<size_t>(n) && named.empty(); at += 8) {
        const uint32_t tag = le(at, 2), id = le(at + 4, 4);
        if ((le(at + 2, 2) & mask & kAclWrite) == 0) continue;
        if (tag == kAclUser && !trusted_owner(id)) named = str_format("is writable by user %u through its ACL", id);
        if (tag == kAclGroup) named = str_format("is writable by group %u through its ACL", id);
        if (tag == kAclGroupObj) named = "is writable by its group";
    }
    return named.empty() ? "is writable through its ACL" : named;
}

// Why others could replace what the folder dir (open at dir_fd) holds at `below` (nullptr: anything
// in it).
std::string folder_fault(const struct stat& dir, int dir_fd, const struct stat* below, const std::string& below_name) {
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
    const std::string who = writers(dir_fd, dir.st_mode);
    // In a sticky folder only its owner and the owner of an entry may rename or remove the entry.
    if (below != nullptr && (dir.st_mode & S_ISVTX) != 0) {
        // Another user may have made a second name for root's file here (a hard link keeps the
        // file's owner), where the system does not protect hard links.
        if (trusted_owner(dir.st_uid) && trusted_owner(below->st_uid) && !S_ISDIR(below->st_mode) &&
            below->st_nlink > 1)
            return str_format("%s (sticky, but %s has %lu links)", who.c_str(), below_name.c_str(),
                              static_cast<unsigned long>(below->st_nlink));
        if (trusted_owner(dir.st_uid) && trusted_owner(below->st_uid)) return "";
        return str_format("%s (sticky, but %s belongs to uid %u)", who.c_str(), below_name.c_str(),
                          static_cast<unsigned>(below->st_uid));
    }
    return who;
}

// The file's own write bits: nobody but its owner may change what it holds.
std::string file_fault(const struct stat& st, int fd) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? writers(fd, st.st_mode) : "";
}

// The folder named by path itself, not by a link in its last place.
bool named_by_path(std::string path, const struct stat& st) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat at {};
    return lstat(path.c_str(), &at) == 0 && S_ISDIR(at.st_mode) && same_file(at, st);
}

// The system, not the path, stopped the walk: asking again later may succeed.
bool transient_errno(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == EINTR; }

// A part of the walk: its status as its descriptor had it, and its resolved path (a folder's ends
// with "/").
struct Level {
    struct stat st;
    std::string shown;
};

}  // namespace

qv::UniqueFd open_trusted(const std::string& path, TrustedKind kind, Untrusted& fault, std::string* resolved,
                          bool narrow_own) {
    try {
        fault = Untrusted{};
        if (resolved != nullptr) resolved->clear();
        std::string whole = path;
        if (whole.empty() || whole[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) == nullptr) {
                const int e = errno;
                fault = {path, std::string("cannot be resolved: ") + strerror(e), transient_errno(e)};
                return {};
            }
            whole = std::string(cwd) + "/" + whole;
        }
        // The parts still to walk, the next first; a link's target takes its place. A text that
        // ends in "/" or "." names a folder there, as the kernel has it: "." marks that place.
        std::vector<std::string> todo;
        auto push_parts = [&todo](const std::string& text) {
            std::vector<std::string> parts = str_split(text, "/");
            if (!parts.empty() && (parts.back().empty() || parts.back() == ".")) todo.push_back(".");
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                if (!it->empty() && *it != ".") todo.push_back(*it);
        };
        push_parts(whole);

        // Held open: only the folder being looked into (or, at the end, what the path ends in) and
        // the part being opened below it. The folders above are remembered by device and inode, so
        // that ".." is checked to lead back to them; the walk takes two descriptors at any depth.
        std::vector<Level> above;
        Level cur{{}, "/"};
        qv::UniqueFd cur_fd;
        bool readable = false;  // cur_fd is the end folder opened for reading, not only for the walk
        std::string why, at = "/";
        bool transient = false;
        // A system call failed: its error is the reason, as it is.
        auto failed = [&](const char* what) {
            const int e = errno;
            transient = transient_errno(e);
            why = std::string(what) + ": " + strerror(e);
        };
        // Opens name below dirfd with its status in st; invalid, with the call that failed as the
        // reason, otherwise.
        auto open_examined = [&](int dirfd, const char* name, int flags, struct stat& st) {
            qv::UniqueFd fd(openat(dirfd, name, flags));
            if (!fd.valid()) {
                failed("cannot be opened");
            } else if (fstat(fd.get(), &st) != 0) {
                failed("cannot be examined");
                fd.reset();
            }
            return fd;
        };
        auto to_root = [&]() {
            above.clear();
            cur.shown = "/";
            at = "/";
            readable = false;
            cur_fd = open_examined(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, cur.st);
            if (cur_fd.valid()) why = owner_fault(cur.st);
        };
        to_root();
        int links = 0;
        while (why.empty() && !todo.empty()) {
            const std::string name = todo.back();
            todo.pop_back();
            at = cur.shown;
            if (name == ".") continue;  // a folder is there: nothing but a folder gets past a part
            if (name == "..") {
                if (above.empty()) continue;  // "/.." is "/"
                struct stat st {};
                qv::UniqueFd up = open_examined(cur_fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC, st);
                if (!up.valid()) break;
                // Moved elsewhere since the walk came through.
                if (!same_file(st, above.back().st)) {
                    why = "changed while it was checked";
                    break;
                }
                cur_fd = std::move(up);
                cur = {st, above.back().shown};
                above.pop_back();
                readable = false;
                why = owner_fault(st);
                continue;
            }
            const bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& p) { return p == "."; });
            const bool named_folder = last && !todo.empty();  // "name/" at the end
            // The end folder is opened for reading at once: O_DIRECTORY refuses anything else (a
            // FIFO, a device) before opening it. Every other part is only looked at.
            const bool end_folder = last && kind == TrustedKind::Folder;
            const int walk = O_PATH | O_NOFOLLOW | O_CLOEXEC;
            qv::UniqueFd part(openat(cur_fd.get(), name.c_str(),
                                     end_folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : walk));
            if (!part.valid() && end_folder && (errno == ENOTDIR || errno == ELOOP))
                part.reset(openat(cur_fd.get(), name.c_str(), walk));  // a link or a non-folder: as others
            struct stat st {};
            if (!part.valid()) {
                at += name;
                failed(transient_errno(errno) ? "cannot be opened" : "cannot be resolved");
                break;
            }
            if (fstat(part.get(), &st) != 0) {
                at += name;
                failed("cannot be examined");
                break;
            }
            // The folder first: it decides whether the part can be exchanged at all.
            why = folder_fault(cur.st, cur_fd.get(), &st, name);
            if (!why.empty()) break;
            at = cur.shown + name + (S_ISDIR(st.st_mode) ? "/" : "");
            why = owner_fault(st);
            if (!why.empty()) break;
            if (S_ISLNK(st.st_mode)) {
                // A link in a folder nobody else can change leads where its owner meant.
                if (++links > kLinksMax) {
                    why = "cannot be resolved: too many links";
                    break;
                }
                std::string target(PATH_MAX, '\0');
                ssize_t n = readlinkat(part.get(), "", &target[0], target.size());
                if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
                    why = "cannot be resolved: the link cannot be read";
                    break;
                }
                target.resize(static_cast<size_t>(n));
                part.reset();
                push_parts(target);
                if (target[0] == '/') to_root();
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                above.push_back(std::move(cur));
                cur = {st, at};
                cur_fd = std::move(part);  // the folder above is let go
                readable = end_folder;
                continue;
            }
            if (!last || named_folder || kind == TrustedKind::Folder || !S_ISREG(st.st_mode)) {
                const bool folder_wanted = !last || named_folder || kind == TrustedKind::Folder;
                why = folder_wanted ? "is not a folder" : "is not a regular file";
                if (folder_wanted) at += "/";
                break;
            }
            // Looked at before it is opened, so that nothing but a regular file (no FIFO, no
            // device) is ever opened, and compared with the descriptor afterwards.
            part.reset();
            struct stat opened {};
            qv::UniqueFd file = open_examined(cur_fd.get(), name.c_str(),
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, opened);
            if (!file.valid()) break;
            if (!same_file(st, opened)) {
                why = "changed while it was checked";
                break;
            }
            why = owner_fault(opened);
            if (!why.empty()) break;
            above.push_back(std::move(cur));
            cur = {opened, at};
            cur_fd = std::move(file);
        }
        const bool is_file = S_ISREG(cur.st.st_mode);  // only the end may be anything but a folder
        if (why.empty()) at = cur.shown;
        if (why.empty() && kind == TrustedKind::File && !is_file) why = "is not a regular file";
        if (why.empty() && kind == TrustedKind::File) why = file_fault(cur.st, cur_fd.get());  // the descriptor's mode
        if (why.empty() && kind == TrustedKind::Folder && !readable) {
            // Reached by ".." or "/" itself: reopened to be read and written through.
            struct stat st {};
            qv::UniqueFd dir = open_examined(cur_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, st);
            if (dir.valid() && !same_file(cur.st, st))
                why = "changed while it was checked";
            else if (dir.valid())
                cur_fd = std::move(dir);
        }
        if (why.empty() && kind == TrustedKind::Folder) {
            struct stat& st = cur.st;
            why = folder_fault(st, cur_fd.get(), nullptr, "");
            // A folder of ours that an older install or an operator opened to others.
            if (!why.empty() && narrow_own && st.st_uid == geteuid() && named_by_path(path, st) &&
                fchmod(cur_fd.get(), st.st_mode & 0755) == 0 && fstat(cur_fd.get(), &st) == 0)
                why = folder_fault(st, cur_fd.get(), nullptr, "");
        }
        if (!why.empty()) {
            fault = {at, why, transient};
            return {};
        }
        if (resolved != nullptr) *resolved = cur.shown;
        if (is_file) {
            // Opened without waiting; a regular file reads the same either way.
            const int fl = fcntl(cur_fd.get(), F_GETFL);
            if (fl >= 0) fcntl(cur_fd.get(), F_SETFL, fl & ~O_NONBLOCK);
        }
        return cur_fd;
    } catch (...) {
        fault = {path, "cannot be examined: out of memory", true};
        return {};
    }
}

std::string get_temppath() { return "/tmp/"; }

bool is_rootrun() { return geteuid() == 0; }

// The machine's name as the kernel gives it (what arch prints), without starting a program.
std::string get_plattype() {
    try {
        utsname u{};
        if (uname(&u) != 0) return "";
        std::string a(u.machine, strnlen(u.machine, sizeof u.machine));
        if (a.find("x86_64") != std::string::npos) return "x86";
        if (a.find("aarch64") != std::string::npos) return "arm";
        if (a.find("mips64") != std::string::npos) return "mips";
        if (a.find("loongarch64") != std::string::npos) return "loong";
        return a;
    } catch (...) {
        return "";
    }
}

int get_selfinf(std::string& pid, std::string& name, std::string& dir) {
    try {
        char buf[kExePathMax] = {0};
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n < 1) return -1;
        std::string exe(buf, static_cast<size_t>(n));
        size_t slash = exe.rfind('/');
        pid = str_format("%d", static_cast<int>(getpid()));
        name = slash == std::string::npos ? exe : exe.substr(slash + 1);
        dir = slash == std::string::npos ? "" : exe.substr(0, slash + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}

void mu_gen_rule_file() {
    try {
        if (!is_rootrun() || file_exist(kRuleFile)) return;
        // Only the maker's scanners: a blanket rule for sd*/sg* would hand every disk to every user.
        std::string text = std::string("# Quvera usb devices\nATTRS{idVendor}==\"") + QV_VENDOR_ID +
                           "\",MODE=\"0666\",OWNER=\"user\",GROUP=\"user\"";
        std::string path = kRuleFile;
        std::string dir = path.substr(0, path.rfind('/'));
        if (!file_exist(dir.c_str())) make_dirs(dir, 0755);
        std::string tmp = path + ".tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;
        fchmod(fd, 0644);
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = fsync(fd) == 0 && ok;
        close(fd);
        if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
    } catch (...) {
        return;
    }
}

int mu_open_mutex(const char* /*name*/, void** /*handle*/) { return 0; }
void mu_free_mutex(void** /*handle*/) {}
std::string gen_guidstr() { return ""; }
int mu_myexec(const char* /*command*/, int /*flag*/, std::string& /*out*/) { return 0; }
int mu_systask(std::string /*a*/, std::string /*b*/, int /*n*/, systask_opt_flag /*flag*/) { return 0; }
