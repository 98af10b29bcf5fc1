// Free utilities of the driver: time and time-outs, text and hex, files and paths. They log nothing
// (the log sink is built on them); the programs and sounds are in qv_spawn.h.
// Text goes in and out as std::string by value; the empty string means failure or "nothing".
// Byte buffers passed in are owned by the caller; nothing returned needs freeing except where noted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv_export.h"
#include "qv_owners.h"

// The maker's scanner ids, the supported list when the configuration names none.
constexpr const char* QV_DEFAULT_VIDPIDS = "3a5c:0610,3a5c:0611";
// USB vendor id of the maker's scanners, as written into the device-access rule file.
constexpr const char* QV_VENDOR_ID = "3a5c";

// ---- time ----
QV_EXPORT int64_t get_millisecond();              // monotonic clock in ms
QV_EXPORT std::string get_system_time(int kind);  // local date/time text by kind 0..10, else ""
// Seconds left of a time-out of `secs` started at `stamp` (0: starts it now). Expired when <= 0.
QV_EXPORT int64_t is_timeout(int64_t& stamp, int secs);
QV_EXPORT double get_ms_diff(int64_t& stamp);  // ms since stamp; stamp becomes now
QV_EXPORT int qv_sleep(int ms);                // returns at once for ms <= 0
QV_EXPORT void free_malloc(char** p);          // free(*p), *p = NULL
QV_EXPORT double dtimediff(std::string unit, std::string t1, std::string t2);

// ---- text ----
QV_EXPORT std::string str_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
QV_EXPORT std::vector<std::string> str_split(std::string text, std::string delim);
QV_EXPORT std::string str_to_lower(std::string text);
QV_EXPORT std::string str_to_upper(std::string text);
QV_EXPORT std::string str_trim(std::string text);
QV_EXPORT std::string& str_replace(std::string& text, std::string search, std::string repl);
QV_EXPORT int str_find(std::string text, std::string search);
QV_EXPORT std::string mu_int2str(int n);
QV_EXPORT std::string BytesToHexStr(unsigned char* bytes, int n, char sep);
// Writes *count = cleaned length / 2 bytes into out (the caller sizes it) and returns that count.
QV_EXPORT int HexStrToByteAry(std::string hex, unsigned char* out, int* count, char sep);
// Big-endian 2- or 4-byte integer between value and buf (to_buf chooses the direction). Always 0.
QV_EXPORT int int_buf_trans(int& value, unsigned char* buf, int len, bool to_buf);
// Flips rows (width bytes if grey else 3*width) into out, or in place when out is NULL.
QV_EXPORT void imgdata_vertflip(unsigned char* img, int width, int height, int grey, unsigned char* out);

// ---- files and paths ----
QV_EXPORT bool file_exist(const char* path);
QV_EXPORT bool create_path(const char* dir);    // mkdir -p, new levels 0755; always true
QV_EXPORT std::string get_application_path();   // directory of libveinsdk, fixed at load, ends with "/"
QV_EXPORT std::string get_self_name();          // file name of libveinsdk
QV_EXPORT int get_file_size(const char* path);  // bytes; -3 empty path; -18 cannot open
QV_EXPORT int read_file(const char* path, void* buffer, int n);
QV_EXPORT int write_file(const char* path, void* data, int length, int append);  // new files 0644
QV_EXPORT std::string mu_read_txtfile(std::string path);
QV_EXPORT std::string get_temppath();
QV_EXPORT bool is_rootrun();
QV_EXPORT std::string get_plattype();  // "x86", "arm", "mips", "loong" or the machine's own name
QV_EXPORT int get_selfinf(std::string& pid, std::string& name, std::string& dir);
QV_EXPORT void mu_gen_rule_file();

// Exported stubs without function.
enum systask_opt_flag { SYSTASK_NONE = 0 };
QV_EXPORT int mu_open_mutex(const char* name, void** handle);
QV_EXPORT void mu_free_mutex(void** handle);
QV_EXPORT std::string gen_guidstr();
QV_EXPORT int mu_myexec(const char* command, int flag, std::string& out);
QV_EXPORT int mu_systask(std::string a, std::string b, int n, systask_opt_flag flag);

// ---- internal to the library ----
// Gives the folder `name` that this process has just made below the folder dirfd (AT_FDCWD: name is
// a path) `mode` through a descriptor of its own, never through a link, whatever the umask left it.
bool set_made_folder_mode(int dirfd, const char* name, unsigned mode);
// What open_trusted opens at the end of the path.
enum class TrustedKind { File, Folder };
// Why open_trusted refused a path: the part at fault, as resolved so far (a folder ends with "/"),
// and the reason, as "is writable by others". transient: the path was not judged, as the system
// lacked descriptors or memory or a call was interrupted; asking again later may succeed.
struct Untrusted {
    std::string part;
    std::string reason;
    bool transient = false;
};
// Opens what a root service may use by name only when no other user can exchange it. The path is
// resolved once, part by part from "/", each part opened below the descriptor of the folder checked
// before it and never through a link (a link is read and its target walked the same way), holding
// two descriptors at most at any depth (".." is checked to lead back to the folder remembered): every
// folder looked into, every link followed and what the path ends in must belong to root or the
// effective user, and no folder looked into may be writable by group or others, nor the end. A
// sticky folder others may write counts as closed for a part that it and the part belong to root
// (or the effective user) and that is a folder or has one link: nobody else can rename or remove
// that part, nor have made it a second name of root's file. What was checked is what
// the caller gets. File: a regular file, opened for reading; Folder: a folder, opened for openat
// and its kin; with narrow_own, a folder of the effective user that group or others may write,
// named by path itself (not reached through a link), is first narrowed to 0755 through its
// descriptor. On refusal the descriptor is invalid and `fault` says why. `resolved`, when given,
// receives the resolved path (a folder's ends with "/").
qv::UniqueFd open_trusted(const std::string& path, TrustedKind kind, Untrusted& fault, std::string* resolved = nullptr,
                          bool narrow_own = false);
// Reads the whole regular file behind fd (from its start) when it has at most `limit` bytes; on
// failure `text` is empty and `why` says what was found. *transient, when given, tells whether the
// system rather than the file failed the read (no memory); asking again later may succeed.
bool read_fd_text(int fd, size_t limit, std::string& text, std::string& why, bool* transient = nullptr);
// Whether two statuses are of one file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);
