// Stand-in for a program the driver starts, installed under that program's name first on PATH:
// appends "<name>: <its open descriptors>; blocked <mask>; ignored <mask>" (the signal masks as
// /proc shows them) to the file $QV_FD_LIST names, and as "lsusb -d <id>" prints one listing line
// of that id.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// The value of a "Key:\t..." line of /proc/self/status, read before this program changes anything.
std::string status_of(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return "?";
}

int main(int argc, char** argv) {
    const std::string blocked = status_of("SigBlk"), ignored = status_of("SigIgn");
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    const char* slash = strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    if (const char* list = getenv("QV_FD_LIST")) {
        if (FILE* f = fopen(list, "ae")) {
            fprintf(f, "%s:", name.c_str());
            for (int fd : fds) fprintf(f, " %d", fd);
            fprintf(f, "; blocked %s; ignored %s\n", blocked.c_str(), ignored.c_str());
            fclose(f);
        }
    }
    if (name == "lsusb" && argc >= 3 && strcmp(argv[1], "-d") == 0)
        printf("Bus 001 Device 002: ID %s Quvera QVR610\n", argv[2]);
    return 0;
}
