/*
 * Decides whether the engine can be loaded into a program and says why not when it cannot. Check
 * stats the path and refuses files that are not regular, are set-ID to someone else, or carry file
 * capabilities. It then reads the first bytes: an ELF file goes to CheckElf, which accepts only an
 * x86-64 executable or shared object with a PT_INTERP header, and a "#!" script makes Check
 * recurse on its interpreter. An empty string means the program is accepted. FindProgram does the
 * PATH lookup separately.
 */
#include "duz/engine/program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Depth 0 is the program itself, so a script may be followed through four interpreters and a fifth
// "#!" is refused.
constexpr int kMaxInterpreterDepth = 4;
// Caps e_phnum before it sizes the header vector.
constexpr size_t kMaxProgramHeaders = 4096;

// A directory with execute bits fails S_ISREG, so the search skips it.
bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads exactly size bytes at offset; false on a short read or an error.
bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, offset);
        // A read of zero (end of file) counts as failure, so a file shorter than the request gives
        // false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

class File {
  public:
    // On failure fd_ is -1 and errno still holds the cause, which Check reads right after
    // construction.
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

std::string CheckElf(const std::string& path, int fd, off_t fileSize) {
    Elf64_Ehdr eh;
    if (!ReadAt(fd, &eh, sizeof eh, 0) || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64)
        return "'" + path + "' is not an x86-64 program";
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return "'" + path + "' is not an executable program";
    // Subtracts instead of adding, so a huge e_phoff cannot overflow: with fileSize 1000, e_phoff
    // 900 and two headers, 100 < 112 refuses.
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > kMaxProgramHeaders ||
        eh.e_phoff > static_cast<Elf64_Off>(fileSize) ||
        static_cast<Elf64_Off>(fileSize) - eh.e_phoff < static_cast<Elf64_Off>(eh.e_phnum) * sizeof(Elf64_Phdr))
        return "'" + path + "' has no readable program headers";
    std::vector<Elf64_Phdr> headers(eh.e_phnum);
    if (!ReadAt(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr), static_cast<off_t>(eh.e_phoff)))
        return "'" + path + "' has no readable program headers";
    // An ET_DYN without PT_INTERP, such as a static PIE, is refused as statically linked as well.
    for (const Elf64_Phdr& ph : headers)
        if (ph.p_type == PT_INTERP) return "";
    return "'" + path + "' is statically linked: the engine cannot load a tool into it";
}

// script: the file whose "#!" line names path, or "" for the program itself.
std::string Check(const std::string& path, int depth, const std::string& script, bool* missingFile) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // Only an ENOENT from stat, possibly at an interpreter deep in the recursion, sets the
        // flag to true.
        if (missingFile) *missingFile = err == ENOENT;
        if (!script.empty())
            return "cannot use the interpreter '" + path + "' of '" + script + "': " + std::strerror(err);
        return "cannot use '" + path + "': " + std::strerror(err);
    }
    if (!S_ISREG(st.st_mode)) return "'" + path + "' is not a regular file";
    // A set-ID bit matters only when the owner differs from the effective ID, so a set-user-ID
    // file the caller owns passes.
    if (((st.st_mode & S_ISUID) && st.st_uid != ::geteuid()) || ((st.st_mode & S_ISGID) && st.st_gid != ::getegid()))
        return "'" + path + "' is set-user-ID or set-group-ID: the loader would not load the engine into it";
    // File capabilities make the exec secure for any user but root, just as set-user-ID does.
    if (::geteuid() != 0 && ::getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0)
        return "'" + path + "' has file capabilities: the loader would not load the engine into it";
    File file(path);
    if (file.fd() < 0) {
        // An execute-only file (a user may run it but not read it): the system runs it, so
        // execve decides; what needs its bytes cannot be checked.
        if (errno == EACCES || errno == EPERM) return "";
        return "cannot read '" + path + "': " + std::strerror(errno);
    }
    // The last byte is never read and stays zero, so the scans below always stop at a NUL; a
    // failed pread (n < 0) reaches the last refusal.
    char head[256] = {};
    ssize_t n = ::pread(file.fd(), head, sizeof head - 1, 0);
    if (n >= SELFMAG && std::memcmp(head, ELFMAG, SELFMAG) == 0) return CheckElf(path, file.fd(), st.st_size);
    if (n >= 2 && head[0] == '#' && head[1] == '!') {
        if (depth >= kMaxInterpreterDepth) return "'" + path + "': too many levels of script interpreters";
        const char* p = head + 2;
        while (*p == ' ' || *p == '\t') ++p;
        // The interpreter name ends at a space, tab, newline or NUL; a trailing '\r' stays part of
        // it, and the arguments are ignored.
        const char* end = p;
        while (*end && *end != ' ' && *end != '\t' && *end != '\n') ++end;
        if (end == p) return "'" + path + "' names no interpreter";
        // Passing path as script makes a stat failure name both the interpreter and this script.
        return Check(std::string(p, end), depth + 1, path, missingFile);
    }
    return "'" + path + "' is neither an ELF program nor a script";
}
}  // namespace

std::string FindProgram(const std::string& name) {
    if (name.empty()) return "";
    // A name with a slash is returned without checking that it exists.
    if (name.find('/') != std::string::npos) return name;
    const char* pathVar = std::getenv("PATH");
    std::string dirs = pathVar ? pathVar : "/bin:/usr/bin";
    size_t start = 0;
    while (true) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry (leading, trailing or "::") tries the name relative to the working
        // directory.
        std::string candidate = dir.empty() ? name : dir + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
        if (colon == std::string::npos) return "";
        start = colon + 1;
    }
}

std::string CheckProgram(const std::string& path, bool* missingFile) {
    // Reset first, so that every refusal other than a missing file reports false.
    if (missingFile) *missingFile = false;
    return Check(path, 0, "", missingFile);
}
