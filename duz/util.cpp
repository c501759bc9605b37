/*
 * Process services taken from the system: the process id, opening a path only when it is a regular
 * file, and finding the mapping that holds an address by scanning /proc/PID/maps line by line.
 */
#include "duz/util.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

INT32 GetPid() { return static_cast<INT32>(::getpid()); }

int OpenRegularFile(const std::string& path, bool* notRegular) {
    if (notRegular) *notRegular = false;
    struct stat st;
    // No file or a failed stat leaves *notRegular false, so the caller can tell it apart from a
    // non-regular file.
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) {
        // What was a regular file may have been replaced since: the open does not block, and the
        // descriptor is checked again.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return -1;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
        ::close(fd);
    }
    if (notRegular) *notRegular = true;
    return -1;
}

int OS_QueryMemory(INT32 pid, ADDRINT address, OS_MEMORY_AT_ADDR_INFORMATION* info) {
    std::string path = "/proc/" + std::to_string(pid) + "/maps";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[512];
    int result = -1;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long lo, hi;
        char perms[8] = {};
        // Lines without a range and permissions are skipped; %7s keeps perms within its eight
        // bytes.
        if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
        if (address >= lo && address < hi) {
            info->BaseAddress = lo;
            info->MapSize = hi - lo;
            // Example: perms "r-xp" gives 1 | 4 = 5.
            info->Protection = (perms[0] == 'r' ? 1 : 0) | (perms[1] == 'w' ? 2 : 0) | (perms[2] == 'x' ? 4 : 0);
            result = 0;
            break;
        }
    }
    std::fclose(f);
    return result;
}
