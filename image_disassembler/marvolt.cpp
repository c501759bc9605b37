// Marvolt: lists every section, routine, source line and instruction of an ELF file.
//
//   marvolt -i FILE
//
// While it lists a routine it checks that the routine's instruction list never comes back,
// after a jump in the list, into a run of instructions already listed for that routine.
// Exit status: 0 after the listing; 1 when the file cannot be opened or an instruction repeats;
// 3 when a line could not be written (the system's reason on standard error; nothing more is
// written or decoded); 4 when the file's bytes could not be read while it was listed (the file
// was truncated, or an input error), with a message naming the file on standard error; 255
// after a command-line error or "-h"; the kit's fatal status on a fatal assertion. A write into
// a closed pipe ends Marvolt by SIGPIPE, as it ends any filter, unless SIGPIPE is ignored: then
// it is a line that could not be written (status 3).
//
// Every line of the listing is formatted into one buffer and handed to the system with one
// write at its end, so that each line written before the process ends (also through a fatal
// message of the kit) is in the output, whole. The two repetition lines go out in one write.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "duz/debug_info.h"
#include "duz/ins.h"
#include "duz/knob.h"
#include "image_model/img.h"

KNOB<std::string> KnobInputFile(KNOB_MODE_WRITEONCE, "duztool", "i", "<imagename>", "specify an image to read");

// One run of contiguous instructions of the routine being listed: start <= address < end.
struct RTN_INTERNAL_RANGE {
    UINT64 start;
    UINT64 end;
};

std::vector<RTN_INTERNAL_RANGE> rtnInternalRangeList;

namespace {

// Exit status when a line of the listing could not be written.
constexpr int EXIT_WRITE_FAILED = 3;

// The listing line being formatted. Text goes straight into the buffer; End hands the line
// to the system with one write.
class LINE {
  public:
    LINE() : buffer_(4096) {}

    // Room for n more bytes at the end of the line; Commit takes the line up to end.
    char* Room(size_t n) {
        if (buffer_.size() - size_ < n) Grow(n);
        return buffer_.data() + size_;
    }
    void Commit(const char* end) { size_ = static_cast<size_t>(end - buffer_.data()); }

    template <size_t N>
    LINE& operator<<(const char (&text)[N]) {
        return Append(text, N - 1);
    }
    LINE& operator<<(const std::string& text) { return Append(text.data(), text.size()); }
    LINE& Append(const char* text, size_t length) {
        char* p = Room(length);
        std::memcpy(p, text, length);
        Commit(p + length);
        return *this;
    }

    // Lower-case hexadecimal without prefix, right-aligned in at least width characters.
    LINE& Hex(UINT64 value, unsigned width) {
        const unsigned digits = (64 - static_cast<unsigned>(__builtin_clzll(value | 1)) + 3) / 4;
        const unsigned pad = digits < width ? width - digits : 0;
        char* p = Room(pad + digits);
        std::memset(p, ' ', pad);
        char* end = p + pad + digits;
        for (char* q = end; q != p + pad; value >>= 4) *--q = "0123456789abcdef"[value & 0xf];
        Commit(end);
        return *this;
    }
    LINE& Hex8(UINT64 value) { return Hex(value, 8); }

    // Ends the line and writes it (with whatever lines it holds before) in one write. A line that
    // cannot be written ends the process (WriteFailed): what was written stays a beginning of the
    // listing, and nothing more is decoded for a listing that cannot be delivered.
    void End() {
        *Room(1) = '\n';
        ++size_;
        const char* p = buffer_.data();
        size_t left = size_;
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Standard output left non-blocking by whoever shares it: wait until the reader
                // has made room, rather than losing the rest of the line.
                pollfd out{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&out, 1, -1);
                continue;
            }
            if (n < 0) WriteFailed(std::strerror(errno));
            if (n == 0) WriteFailed("no byte was written");
            // A write that took part of the line is followed by one for the rest.
            p += n;
            left -= static_cast<size_t>(n);
        }
        size_ = 0;
    }

  private:
    [[gnu::noinline]] void Grow(size_t n) { buffer_.resize(std::max(2 * buffer_.size(), size_ + n)); }

    // Says why on standard error, in one write, and ends the process.
    [[noreturn, gnu::noinline]] static void WriteFailed(const char* reason) {
        const std::string message = std::string("Could not write the listing: ") + reason + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
        std::exit(EXIT_WRITE_FAILED);
    }

    std::vector<char> buffer_;
    size_t size_ = 0;
};

LINE line;

// Exit status when the file's bytes could not be read while it was listed.
constexpr int EXIT_FILE_UNREADABLE = 4;

// The bytes of the listed file are read where they are mapped: by the image model (the decoder
// reads instructions there) and by the debug-information reader. When the file is truncated
// while it is listed, a page beyond its new end faults with SIGBUS wherever it is touched, and so
// does a page that the system cannot read. Such a fault ends the listing with a message that
// names the file; a SIGBUS anywhere else keeps its default action.

// One line of /proc/self/maps: the mapping [start, end) and the device and inode of its file.
struct MAPPING {
    UINT64 start = 0, end = 0;
    UINT64 major = 0, minor = 0, inode = 0;
};

// The number at p in base 10 or 16; nullptr when p is null or there is no digit.
const char* ReadNumber(const char* p, const char* end, unsigned base, UINT64* value) {
    if (!p) return nullptr;
    const char* first = p;
    for (*value = 0; p < end; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned>(*p - '0');
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned>(*p - 'a' + 10);
        } else {
            break;
        }
        *value = *value * base + digit;
    }
    return p == first ? nullptr : p;
}

// Past the character c at p; nullptr when p is null or there is another character.
const char* Skip(const char* p, const char* end, char c) { return p && p < end && *p == c ? p + 1 : nullptr; }

// "start-end perms offset major:minor inode [path]"
bool ParseMapping(const char* p, const char* end, MAPPING* mapping) {
    p = Skip(ReadNumber(p, end, 16, &mapping->start), end, '-');
    p = Skip(ReadNumber(p, end, 16, &mapping->end), end, ' ');
    while (p && p < end && *p != ' ') ++p;  // the permissions
    p = Skip(p, end, ' ');
    UINT64 offset = 0;
    p = Skip(ReadNumber(p, end, 16, &offset), end, ' ');
    p = Skip(ReadNumber(p, end, 16, &mapping->major), end, ':');
    p = Skip(ReadNumber(p, end, 16, &mapping->minor), end, ' ');
    return ReadNumber(p, end, 10, &mapping->inode) != nullptr;
}

// The mapping that holds address, from /proc/self/maps. Only calls that are safe in a signal
// handler (open, read, close) and no allocation.
bool FindMapping(UINT64 address, MAPPING* found) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    char text[128];  // the beginning of a line: the fields read end well before its 128th byte
    size_t length = 0;
    bool hit = false;
    while (!hit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !hit; ++i) {
            if (chunk[i] != '\n') {
                if (length < sizeof text) text[length++] = chunk[i];
                continue;
            }
            hit = ParseMapping(text, text + length, found) && found->start <= address && address < found->end;
            length = 0;
        }
    }
    ::close(fd);
    return hit;
}

// The listed file, and the message for its bytes, made before the handler may need it.
struct LISTED_FILE {
    bool known = false;
    UINT64 major = 0, minor = 0, inode = 0;  // as /proc/self/maps shows the file's mappings
    std::string message;
};
LISTED_FILE listedFile;

// SIGBUS: a fault in a mapping of the listed file ends the process with a message and status
// EXIT_FILE_UNREADABLE; what was written is whole lines, a beginning of the listing.
void OnBusError(int, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const UINT64 address = reinterpret_cast<UINT64>(info->si_addr);
    MAPPING mapping;
    // si_code > 0: the kernel's signal for a fault (not a signal sent by a process).
    if (info->si_code > 0 && listedFile.known && FindMapping(address, &mapping) && mapping.inode == listedFile.inode &&
        mapping.major == listedFile.major && mapping.minor == listedFile.minor) {
        const std::string& message = listedFile.message;
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
        ::_exit(EXIT_FILE_UNREADABLE);
    }
    errno = savedErrno;
    // Any other SIGBUS: its default action, restored on entry (SA_RESETHAND). A fault comes back
    // as its instruction runs again; a signal sent by a process is raised again.
    if (info->si_code <= 0) ::raise(SIGBUS);
}

// Before the file is opened: the file at path, as stat gives it, and the handler.
void WatchListedFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return;
    listedFile.major = major(status.st_dev);
    listedFile.minor = minor(status.st_dev);
    listedFile.inode = status.st_ino;
    listedFile.message =
        "Could not read " + path + ": the file was truncated or could not be read while it was listed\n";
    listedFile.known = true;
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

// Once the image is open: the file as the mapping of its bytes shows it (on some file systems
// stat gives another device than the mappings do).
void IdentifyListedFile(IMG img) {
    MAPPING mapping;
    if (!listedFile.known || !FindMapping(IMG_StartAddress(img), &mapping) || mapping.inode == 0) return;
    listedFile.major = mapping.major;
    listedFile.minor = mapping.minor;
    listedFile.inode = mapping.inode;
}

}  // namespace

int Usage() {
    std::cerr << "This tool disassembles an image." << std::endl << std::endl;
    std::cerr << KNOB_BASE::StringKnobSummary() << std::endl;
    return -1;
}

int main(int argc, char* argv[]) {
    DUZ_InitSymbols();
    if (DUZ_Init(argc, argv)) return Usage();

    WatchListedFile(KnobInputFile.Value());
    IMG img = IMG_Open(std::string(KnobInputFile.Value()));
    if (!IMG_Valid(img)) {
        line << "Could not open " << KnobInputFile.Value();
        line.End();
        std::exit(1);
    }
    IdentifyListedFile(img);

    rtnInternalRangeList.clear();

    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
        line << "Section: ";
        line.Hex8(SEC_Address(sec)) << " " << SEC_Name(sec);
        line.End();

        for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
            line << "  Rtn: ";
            line.Hex8(RTN_Address(rtn)) << " " << RTN_Name(rtn);
            line.End();

            std::string file;
            INT32 lineNumber = 0;
            DUZ_GetSourceLocation(RTN_Address(rtn), nullptr, &lineNumber, &file);
            if (!file.empty()) {
                line << "File " << file << " Line ";
                line.Hex(static_cast<UINT32>(lineNumber), 0);
                line.End();
            }

            RTN_Open(rtn);
            INS head = RTN_InsHead(rtn);
            if (!INS_Valid(head)) {
                RTN_Close(rtn);
                continue;
            }

            UINT64 runStart = INS_Address(head);
            UINT64 runEnd = INS_Address(head) + INS_Size(head);
            INS prev = INS_Invalid();
            for (INS ins = head; INS_Valid(ins); ins = INS_Next(ins)) {
                const UINT64 address = INS_Address(ins);
                line << "    ";
                line.Hex8(address) << " ";
                line.Commit(INS_WriteDisassembly(ins, line.Room(INS_DISASSEMBLY_MAX)));
                line.End();

                if (INS_Valid(prev) && INS_Address(prev) + INS_Size(prev) != address) {
                    rtnInternalRangeList.push_back({runStart, runEnd});
                    line << "  rtnInternalRangeList.push_back ";
                    line.Hex8(runStart) << " ";
                    line.Hex8(runEnd);
                    line.End();
                    for (const RTN_INTERNAL_RANGE& range : rtnInternalRangeList) {
                        if (range.start <= address && address < range.end) {
                            // The first line is written together with the second.
                            line << "***Error - above instruction already appeared in this RTN\n";
                            line << "  in rtnInternalRangeList ";
                            line.Hex8(range.start) << " ";
                            line.Hex8(range.end);
                            line.End();
                            std::exit(1);
                        }
                    }
                    runStart = address;
                }
                if (INS_Valid(prev)) runEnd = address + INS_Size(ins);
                prev = ins;
            }
            RTN_Close(rtn);
            rtnInternalRangeList.clear();
        }
    }

    IMG_Close(img);
    return 0;
}
