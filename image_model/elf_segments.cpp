// Program headers of the ELF reader: the text segment, the data segments, the difference between
// virtual and physical addresses, and the image's address regions.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <vector>

#include "duz/messages.h"
#include "duz/util.h"
#include "image_model/elf_reader.h"
#include "image_model/img_internal.h"

namespace {

// Builds the trace text of a segment: its four fields in hex, as used in the phase messages.
std::string SegmentText(const IMG_SEGMENT& s) {
    return "vaddr " + hexstr(s.seg_vaddr_i) + " offset " + hexstr(s.seg_offset_i) + " fsize " + hexstr(s.seg_fsize_i) +
           " vsize " + hexstr(s.seg_vsize_i);
}

// The trace line of program header i.
std::string PhdrLine(UINT32 i, const Elf64_Phdr& p) {
    // snprintf truncates at the buffer's size rather than overrunning it if the formatted line is
    // longer.
    char line[256];
    std::snprintf(line, sizeof line,
                  "Phdr %u %c%c%c type 0x%x offset 0x%" PRIx64 " vaddr 0x%" PRIx64 " paddr 0x%" PRIx64
                  " filesz 0x%" PRIx64 " memsz 0x%" PRIx64 " align 0x%" PRIx64 "\n",
                  i, (p.p_flags & PF_R) ? 'R' : '-', (p.p_flags & PF_W) ? 'W' : '-', (p.p_flags & PF_X) ? 'X' : '-',
                  p.p_type, p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz, p.p_align);
    return line;
}

void Phase(const std::string& text) {
    if (MessageTypePhase.on()) MessageTypePhase.Message(text);
}

// Extends the text segment by a later non-writable segment: from the lower start to the end of
// whichever of the two starts later (modulo 2^64).
void ExtendTextSegment(IMG_SEGMENT& text, const Elf64_Phdr& p) {
    // Example: text at vaddr 0x1000 with vsize 0x500, plus a header at 0x3000 with memsz 0x200,
    // gives vsize 0x3200 - 0x1000 = 0x2200, so the gap between the two is covered too.
    if (text.seg_vaddr_i <= p.p_vaddr) {
        text.seg_vsize_i = p.p_vaddr + p.p_memsz - text.seg_vaddr_i;
    } else {
        text.seg_vsize_i = text.seg_vaddr_i + text.seg_vsize_i - p.p_vaddr;
        text.seg_vaddr_i = p.p_vaddr;
    }
    // File offsets and sizes are widened the same way, independently of the addresses.
    if (text.seg_offset_i <= p.p_offset) {
        text.seg_fsize_i = p.p_offset + p.p_filesz - text.seg_offset_i;
    } else {
        text.seg_fsize_i = text.seg_offset_i + text.seg_fsize_i - p.p_offset;
        text.seg_offset_i = p.p_offset;
    }
}

}  // namespace

IMG_REGION CreateNewRegion(UINT64 low, UINT64 high) {
    IMG_REGION region{};
    // ret becomes -1 only when snprintf reports an encoding error; the region name is otherwise
    // "N/A".
    const int ret = std::snprintf(region.name, sizeof region.name, "%s", "N/A") < 0 ? -1 : 0;
    ASSERTX(ret == 0);
    region.low = low;
    region.high = high;
    return region;
}

bool ProcessProgramHeaders(IMG img, const Elf64_Phdr* headers, UINT32 count) {
    // An image without a name is reported with an empty name.
    const std::string name = IMG_name(img) ? *IMG_name(img) : std::string();
    DUZ_Message("IMAGE", "Program headers of " + name + "\n");
    // No headers is accepted: no segments, statistics or regions are set.
    if (count == 0) {
        DUZ_Message("IMAGE", name + " has no program headers, image type " + std::to_string(IMG_type(img)) + "\n");
        return true;
    }

    // Keyed by first address, so emplace keeps the earlier header's range when two headers start
    // at the same address.
    std::map<UINT64, UINT64> ranges;  // first address -> last address, load offset included
    std::vector<IMG_SEGMENT> dataSegments;
    const UINT64 loadOffset = IMG_load_offset(img);

    for (UINT32 i = 0; i < count; ++i) {
        const Elf64_Phdr& p = headers[i];
        DUZ_TRACE("IMAGE", PhdrLine(i, p));
        // ~0 marks the delta as unset, so only the first header whose vaddr differs from its paddr
        // sets it.
        if (p.p_vaddr != p.p_paddr && phys_virt_delta(img) == ~UINT64(0)) {
            DUZ_Message("WARNING", "phys virt missmatch - kernel? delta:\n");
            phys_virt_delta(img) = p.p_vaddr - p.p_paddr;
        }

        // Only PT_LOAD headers go on to the segment handling; the listed types are skipped.
        switch (p.p_type) {
            case PT_LOAD:
                break;
            case PT_NULL:
            case PT_DYNAMIC:
            case PT_INTERP:
            case PT_NOTE:
            case PT_PHDR:
            case PT_TLS:
            case PT_GNU_EH_FRAME:
            case PT_GNU_STACK:
            case PT_GNU_RELRO:
                continue;
            default:
                // The operating-system and processor ranges and everything above them.
                if (p.p_type != PT_SHLIB && (p.p_type & 0x60000000) == 0x60000000) continue;
                DUZ_Message("WARNING", "unknown prog header type " + hexstr(p.p_type) + "\n");
                return false;
        }

        const IMG_SEGMENT segment = {p.p_vaddr, p.p_offset, p.p_filesz, p.p_memsz};
        IMG_SEGMENT& text = IMG_text_segment(img);
        // A lone header becomes the text segment whatever its flags.
        if (count == 1) {
            DUZ_Message("WARNING", "single elf segment found\n");
            ASSERT(!IMG_SEGMENT_Valid(text), "assertion failed: ! IMG_text_segment(img).seg_vaddr_i.valid()\n");
            text = segment;
            Phase("text segment " + SegmentText(text));
        } else if (p.p_flags & PF_W) {
            dataSegments.push_back(segment);
            Phase("data segment " + SegmentText(segment));
        } else if (!IMG_SEGMENT_Valid(text)) {
            text = segment;
            Phase("text segment " + SegmentText(text));
        } else {
            ExtendTextSegment(text, p);
            Phase("text segment extended " + SegmentText(text));
        }

        const UINT64 first = loadOffset + p.p_vaddr;
        ranges.emplace(first, first + p.p_memsz - 1);
    }

    // An empty list is passed as a null pointer with a count of 0.
    IMG_SetDataSegments(img, dataSegments.empty() ? nullptr : dataSegments.data(),
                        static_cast<INT32>(dataSegments.size()));
    if (dataSegments.empty() && !IMG_vdso(img)) DUZ_Message("WARNING", "no data segment found - kernel?\n");

    UINT64 dataSize = 0, dataMemSize = 0;
    for (const IMG_SEGMENT& s : dataSegments) {
        dataSize += s.seg_fsize_i;
        dataMemSize += s.seg_vsize_i;
    }
    STAT_SegmentSizeText.SetValue(IMG_text_segment(img).seg_fsize_i);
    STAT_SegmentSizeData.SetValue(dataSize);
    // The bss size is the data segments' summed memory size minus their summed file size.
    STAT_SegmentSizeBss.SetValue(dataMemSize - dataSize);

    // The data segments and statistics are already set when the file is refused here.
    if (ranges.empty()) {
        DUZ_Message("WARNING", "No PT_LOAD segments were found");
        return false;
    }

    std::vector<IMG_REGION> regions;
    // Other images get one region, from the lowest first address to the last address of the range
    // that starts highest.
    if (!IMG_main_executable(img) && !IMG_interpreter(img)) {
        const UINT64 low = ranges.begin()->first;
        const UINT64 high = ranges.rbegin()->second;
        IMG_low_address(img) = low;
        IMG_high_address(img) = high;
        regions.push_back(CreateNewRegion(low, high));
    } else {
        // Overlapping or adjacent ranges join: [0x1000,0x1fff] then [0x2000,0x2fff] gives 0x2000
        // <= 0x1fff + 1, so they become [0x1000,0x2fff].
        std::vector<std::pair<UINT64, UINT64>> joined;
        std::pair<UINT64, UINT64> current{0, 0};
        for (const auto& [first, last] : ranges) {
            if (first <= current.second + 1) {
                current.second = last;
            } else {
                // The initial {0,0} pair is not pushed unless some range actually ended at a
                // nonzero address.
                if (current.second != 0) joined.push_back(current);
                current = {first, last};
            }
        }
        // The last range still being built is pushed after the loop.
        joined.push_back(current);
        for (const auto& [low, high] : joined) regions.push_back(CreateNewRegion(low, high));

        const IMG_SEGMENT& text = IMG_text_segment(img);
        const UINT64 textStart = loadOffset + text.seg_vaddr_i;
        const UINT64 textEnd = textStart + text.seg_vsize_i - 1;
        // The image's bounds come from the region holding the text start, and the high bound grows
        // to that of the region holding the text end when that is higher.
        for (const IMG_REGION& r : regions) {
            if (r.low <= textStart && textStart <= r.high) {
                IMG_low_address(img) = r.low;
                IMG_high_address(img) = r.high;
            }
            if (r.low <= textEnd && textEnd <= r.high && r.high > IMG_high_address(img)) IMG_high_address(img) = r.high;
        }
    }
    IMG_SetRegions(img, regions.data(), static_cast<UINT32>(regions.size()));
    return true;
}
