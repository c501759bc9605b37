// Fuzzing the image model: arbitrary bytes are opened as an image (through a file, as Marvolt
// does), every section, routine (with its source location from the debug information) and
// instruction is walked as Marvolt lists them, and the image is closed. A crash, a sanitizer
// report (address or undefined behaviour), a leak or a hang is a finding.
//
// Refusals: a malformed file gives the invalid handle of IMG_Open. A fatal assertion of the kit
// ends the process by design; here it is not a finding. The build wraps the kit's two fatal
// entry points (-Wl,--wrap) so that they throw, the harness catches the throw at the end of the
// input, puts the model's process-wide state back (open image and routine, routine map,
// half-built images) and goes on with the next input. With ELF_FUZZ_FATAL_ABORTS=1 in the
// environment a fatal assertion aborts instead, to look at one in a debugger.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "duz/debug_info.h"
#include "duz/ins.h"
#include "duz/knob.h"
#include "duz/messages.h"
#include "image_model/img_internal.h"
#include "image_model/options.h"
#include "image_model/rtn_map.h"

namespace {

struct FatalStop {
    std::string text;
};

std::string inputPath;
bool fatalAborts = false;
unsigned long fatalCount = 0;
std::map<std::string, unsigned long> fatalTexts;  // by source location and text, reported at exit

[[noreturn]] void Stop(const std::string& text) {
    if (fatalAborts) {
        std::fprintf(stderr, "fatal: %s\n", text.c_str());
        std::abort();
    }
    ++fatalCount;
    ++fatalTexts[text.substr(0, text.find('\n'))];
    throw FatalStop{text};
}

void WriteInput(const uint8_t* data, size_t size) {
    int fd = ::open(inputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) std::abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

// Marvolt's walk: sections, routines and their source locations (with the column, which Marvolt
// does not ask), instructions.
void Walk(IMG img) {
    size_t sink = 0;
    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
        sink += SEC_Name(sec).size() + SEC_Address(sec);
        for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
            sink += RTN_Name(rtn).size() + RTN_Address(rtn);
            INT32 line = 0, column = 0;
            std::string file;
            DUZ_GetSourceLocation(RTN_Address(rtn), &column, &line, &file);
            sink += file.size() + static_cast<UINT32>(line) + static_cast<UINT32>(column);
            RTN_Open(rtn);
            for (INS ins = RTN_InsHead(rtn); INS_Valid(ins); ins = INS_Next(ins))
                sink += INS_Address(ins) + INS_Size(ins) + INS_Disassemble(ins).size();
            RTN_Close(rtn);
        }
    }
    if (sink == 1) std::fputc(' ', stderr);  // keeps the walk from being optimised away
}

template <class F>
void Quietly(F f) {
    try {
        f();
    } catch (const FatalStop&) {
    }
}

// After a fatal stop: forget the open routine, take apart every image that is still allocated
// (the open one, or one that ImgLoad was building), then free whatever record is still in use,
// since no image is left to own it, and drop the routine map's entries.
void Recover() {
    OpenRtn = RTN_Invalid();
    for (INT32 i = 1; i < static_cast<INT32>(ImgArrayBase.Capacity()); ++i) {
        if (!ImgArrayBase.InUse(i)) continue;
        const IMG img(i);
        Quietly([&] {
            // Instructions of a routine whose fetch stopped are left to their pool.
            for (SEC sec = IMG_sec_head(img); SEC_valid(sec); sec = SEC_next(sec))
                for (RTN rtn = SEC_rtn_head(sec); RTN_valid(rtn); rtn = RTN_next(rtn))
                    RTN_bbl_head(rtn) = RTN_bbl_tail(rtn) = BBL();
            IMG_UnmapImage(img);
            IMG_Destroy(img);
        });
    }
    for (INT32 i = 1; i < static_cast<INT32>(RtnArrayBase.Capacity()); ++i) {
        if (!RtnArrayBase.InUse(i)) continue;
        const RTN rtn(i);
        RTN_sec(rtn) = SEC();
        RTN_prev(rtn) = RTN_next(rtn) = RTN();
        RTN_bbl_head(rtn) = RTN_bbl_tail(rtn) = BBL();
        RTN_ext_head(rtn) = EXT();
        Quietly([&] { RTN_Free(rtn); });
    }
    for (INT32 i = 1; i < static_cast<INT32>(SecArrayBase.Capacity()); ++i)
        if (SecArrayBase.InUse(i)) Quietly([&] { SEC_Free(SEC(i)); });
    for (INT32 i = 1; i < static_cast<INT32>(SymArrayBase.Capacity()); ++i)
        if (SymArrayBase.InUse(i)) Quietly([&] { SYM_Free(SYM(i)); });
    for (INT32 i = 1; i < static_cast<INT32>(ImgArrayBase.Capacity()); ++i) {
        if (!ImgArrayBase.InUse(i)) continue;
        const IMG img(i);
        IMG_sec_head(img) = IMG_sec_tail(img) = SEC();
        Quietly([&] {
            IMG_UnmapImage(img);
            IMG_Free(img);
        });
    }
    OpenImg = IMG_Invalid();
    rtn_map.clear();
}

}  // namespace

// The kit's fatal entry points, wrapped at link time.
[[noreturn]] void WrapAssertFail(const char* file, const char* function, int line, const std::string& text) __asm__(
    "__wrap__Z14DUZ_AssertFailPKcS0_iRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
[[noreturn]] void WrapFatalError(const std::string& text) __asm__(
    "__wrap__Z14DUZ_FatalErrorRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
void WrapAssertFail(const char* file, const char* function, int line, const std::string& text) {
    Stop(std::string(file) + ":" + std::to_string(line) + ": " + function + ": " + text);
}
void WrapFatalError(const std::string& text) { Stop(text); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char arg0[] = "elf_fuzz";
    static char* argv[] = {arg0, nullptr};
    DUZ_InitSymbols();
    if (DUZ_Init(1, argv)) std::abort();
    const char* dir = std::getenv("TMPDIR");
    inputPath = std::string(dir && *dir ? dir : "/tmp") + "/elf_fuzz_input_" + std::to_string(::getpid());
    fatalAborts = std::getenv("ELF_FUZZ_FATAL_ABORTS") != nullptr;
    std::atexit([] {
        ::unlink(inputPath.c_str());
        if (fatalCount) std::fprintf(stderr, "elf_fuzz: %lu inputs ended in a fatal assertion (not findings):\n", fatalCount);
        for (const auto& [text, n] : fatalTexts) std::fprintf(stderr, "  %6lu  %s\n", n, text.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteInput(data, size);
    try {
        IMG img = IMG_Open(inputPath);
        if (IMG_Valid(img)) {
            Walk(img);
            IMG_Close(img);
        }
    } catch (const FatalStop&) {
        Recover();
    }
    return 0;
}
