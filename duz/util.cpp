#include "duz/util.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

INT32 GetPid() { return static_cast<INT32>(::getpid()); }

int OS_QueryMemory(INT32 pid, ADDRINT address, OS_MEMORY_AT_ADDR_INFORMATION* info) {
    std::string path = "/proc/" + std::to_string(pid) + "/maps";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[512];
    int result = -1;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long lo, hi;
        char perms[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
        if (address >= lo && address < hi) {
            info->BaseAddress = lo;
            info->MapSize = hi - lo;
            info->Protection = (perms[0] == 'r' ? 1 : 0) | (perms[1] == 'w' ? 2 : 0) | (perms[2] == 'x' ? 4 : 0);
            result = 0;
            break;
        }
    }
    std::fclose(f);
    return result;
}
