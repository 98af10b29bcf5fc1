// Loading the recognition library from "libs/" beside the driver and binding its seven functions.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qv_log.h"
#include "qv_utils.h"
#include "qvfv_sdk_cls.h"

namespace {

const char* const kSdkSrc = "qvfv_sdk_cls";
const char* const kAlgSrc = "qvfv_alg_api";

void clear_bindings(CQvfv_sdk_cls& s) {
    s.m_pfnInitHandle = nullptr;
    s.m_pfnReleaseHandle = nullptr;
    s.m_pfnImageQuality = nullptr;
    s.m_pfnMakeFeature = nullptr;
    s.m_pfnMakeTmpl = nullptr;
    s.m_pfnMatch = nullptr;
    s.m_pfnGetVersionInfo = nullptr;
}

// The loader knows a library by the name it was loaded by for as long as the library stays in the
// process, here /proc/self/fd/N: so N stays open on that file for as long, and no other file (a
// host's plugin loaded the same way) can come to bear the name. One entry for each file the loader
// may still hold; written under the gate.
struct NamedFile {
    dev_t dev;
    ino_t ino;
    int fd;
};
std::vector<NamedFile> s_named;

std::string fd_name(int fd) { return str_format("/proc/self/fd/%d", fd); }

// The object the loader knows by `name` is another file's than the checked one: a host's plugin
// loaded by that name, or loaded by its path and then by that name too (the loader answers with the
// object it has and notes the name as one of its names). An object of the checked file itself,
// which the loader also answers with, is the one wanted.
bool name_taken(const std::string& name, const struct stat& checked) {
    void* h = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    link_map* map = nullptr;
    struct stat st {};
    const bool taken = dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
                       name == map->l_name || stat(map->l_name, &st) != 0 || !same_file(st, checked);
    dlclose(h);
    return taken;
}

// The name to load the checked file fd by: one the loader already gave this file, or the
// descriptor's own, moved to another number while another object bears it; /proc must be the proc
// file system and the name must open the checked file. On success the descriptor to keep (-1 when
// an earlier one names the file) is left in fd; "" and the reason otherwise.
std::string loader_name(qv::UniqueFd& fd, const struct stat& checked, std::string& why) {
    for (const NamedFile& n : s_named)
        if (n.dev == checked.st_dev && n.ino == checked.st_ino) {
            fd.reset();
            return fd_name(n.fd);
        }
    struct statfs fs {};
    if (statfs("/proc/self/fd/", &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
        why = "/proc is not the proc file system";
        return "";
    }
    std::string name = fd_name(fd.get());
    // Each name is another object's at most once: the loop ends at the first free one, or at the
    // descriptor limit.
    while (name_taken(name, checked)) {
        const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, fd.get() + 1);
        if (moved < 0) {
            why = "[" + name + "] is another library's name, and no other descriptor is free";
            return "";
        }
        fd.reset(moved);
        name = fd_name(fd.get());
    }
    struct stat by_name {};
    if (stat(name.c_str(), &by_name) != 0 || !same_file(by_name, checked)) {
        why = "[" + name + "] does not open the checked file";
        return "";
    }
    return name;
}

// After a load: while the loader still knows the file by `name`, its descriptor stays open.
void keep_if_named(qv::UniqueFd& fd, const struct stat& checked, const std::string& name) {
    if (!fd.valid()) return;
    void* h = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return;
    dlclose(h);
    try {
        s_named.push_back({checked.st_dev, checked.st_ino, fd.get()});
        (void)fd.release();
    } catch (...) {
        // Without room to note it the descriptor is still never closed: the name must stay true.
        (void)fd.release();
    }
}

}  // namespace

bool CQvfv_sdk_cls::init_alg() {
    if (m_algLoaded) return true;
    std::string dir = get_application_path() + "libs/";
    std::string family = get_plattype();
    // The family names a file in libs/ and nothing else.
    if (family.empty() || family.find('/') != std::string::npos) family = "unknown";
    std::string path = dir + "libveinalg_" + family + ".so";
    write_error_log(kSdkSrc, __LINE__, str_format("libfile: [%s]", path.c_str()), 0);
    if (!file_exist(path.c_str())) {
        set_msg(__LINE__, str_format("libfile [%s] is not exist.", path.c_str()), 1);
        m_algLoaded = 0;
        return false;
    }
    if (m_algHandle == nullptr) {
        if (!file_exist(path.c_str())) {
            write_error_log(kAlgSrc, __LINE__, str_format("algorithm file is not exist. [%s]", path.c_str()), 1);
            m_algLoaded = 0;
            return false;
        }
        // The service runs as root: never load code that another user could exchange, and load
        // the very file that was checked, through its descriptor rather than by its name again.
        Untrusted fault;
        qv::UniqueFd fd = open_trusted(path, TrustedKind::File, fault);
        if (!fd.valid()) {
            write_error_log(kAlgSrc, __LINE__,
                            str_format("algorithm file not loaded: [%s] %s, so other users could replace [%s]",
                                       fault.part.c_str(), fault.reason.c_str(), path.c_str()),
                            1);
            write_error_log(kAlgSrc, __LINE__, "failed to load lib.", 1);
            m_algLoaded = 0;
            return false;
        }
        struct stat checked {};
        std::string why;
        std::string by_fd;
        if (fstat(fd.get(), &checked) != 0)
            why = std::string("cannot be examined: ") + strerror(errno);
        else
            by_fd = loader_name(fd, checked, why);
        if (by_fd.empty()) {
            write_error_log(kAlgSrc, __LINE__, "algorithm file not loaded: " + why, 1);
            write_error_log(kAlgSrc, __LINE__, "failed to load lib.", 1);
            m_algLoaded = 0;
            return false;
        }
        void* h = dlopen(by_fd.c_str(), RTLD_LAZY);
        if (h == nullptr) {
            const char* err = dlerror();
            printf("dlopen - %s\n", err != nullptr ? err : "");
            fflush(stdout);
            write_error_log(kAlgSrc, __LINE__, "failed to load lib.", 1);
            m_algLoaded = 0;
            return false;
        }
        m_pfnInitHandle = reinterpret_cast<init_handle_fn>(dlsym(h, "veinalg_init_handle"));
        m_pfnReleaseHandle = reinterpret_cast<release_handle_fn>(dlsym(h, "veinalg_release_handle"));
        m_pfnImageQuality = reinterpret_cast<image_quality_fn>(dlsym(h, "veinalg_image_quality"));
        m_pfnMakeFeature = reinterpret_cast<make_feature_fn>(dlsym(h, "veinalg_make_feature"));
        m_pfnMakeTmpl = reinterpret_cast<make_tmpl_fn>(dlsym(h, "veinalg_make_tmpl"));
        m_pfnMatch = reinterpret_cast<match_fn>(dlsym(h, "veinalg_match"));
        m_pfnGetVersionInfo = reinterpret_cast<version_info_fn>(dlsym(h, "veinalg_get_version_info"));
        if (m_pfnInitHandle == nullptr || m_pfnReleaseHandle == nullptr || m_pfnImageQuality == nullptr ||
            m_pfnMakeFeature == nullptr || m_pfnMakeTmpl == nullptr || m_pfnMatch == nullptr ||
            m_pfnGetVersionInfo == nullptr) {
            write_error_log(kAlgSrc, __LINE__, "failed to get function address.", 1);
            clear_bindings(*this);
            dlclose(h);
            keep_if_named(fd, checked, by_fd);
            m_algLoaded = 0;
            return false;
        }
        if (m_pfnInitHandle(nullptr, 0) != 0) {
            write_error_log(kAlgSrc, __LINE__, "algorithm initialize (veinalg_init_handle) failed.", 1);
            clear_bindings(*this);
            dlclose(h);
            keep_if_named(fd, checked, by_fd);
            m_algLoaded = 0;
            return false;
        }
        // Once bound it stays in the process whatever its link line says: its runtime's set-up is
        // never returned by an unload, so each free and reopen would cost memory. Only now, so that
        // a library that failed is unloaded above and the next open reads the file again.
        if (void* resident = dlopen(by_fd.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(resident);
        keep_if_named(fd, checked, by_fd);
        m_algHandle = h;
    }
    write_error_log(kSdkSrc, __LINE__, "succ to load fingervein alg lib", 0);
    qv_sleep(200);
    m_algLoaded = 1;
    return true;
}
