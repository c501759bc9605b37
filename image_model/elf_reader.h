// The ELF reader: maps an ELF file, checks its headers and builds the image's sections,
// segments and regions. Every read of the file's bytes goes through the bounds-checked view of
// image_model/bytes_view.h.
#pragma once

#include <elf.h>

#include <string>
#include <string_view>
#include <vector>

#include "duz/knob.h"
#include "duz/types.h"
#include "duz/util.h"
#include "image_model/bytes_view.h"
#include "image_model/img_internal.h"

namespace LEVEL_IMGIO {
// Reads the ELF file at path into the freshly allocated image record img. False when the file
// is refused; the reason goes to the message sink. See elf_reader.cpp.
bool IMG_ReadImage(IMG img, const std::string& imageName, const std::string& path, bool* outFlag, void* memoryAddress);
}  // namespace LEVEL_IMGIO

// ELF32 headers in their 64-bit forms.
Elf64_Ehdr ConvertEhdr(const Elf32_Ehdr& h);
Elf64_Phdr ConvertPhdr(const Elf32_Phdr& h);
Elf64_Shdr ConvertShdr(const Elf32_Shdr& h);

// Entry sizes of the ELF header: true when e_ehsize, e_phentsize (0 allowed with
// allowNoProgramHeaders) and e_shentsize are those of the class. Warns, through the sink, about a
// gap between the ELF header and the program headers.
template <class EHDR, class PHDR, class SHDR>
bool VerifyElfHeadersGeneric(const EHDR& header, bool allowNoProgramHeaders);

// The classification of one section: its kind, segment class and cooked flag, or the rule of
// the file that the section breaks.
struct SEC_CLASSIFICATION {
    SEC_TYPE type = SEC_TYPE_INVALID;
    SEGMENT_TYPE segment = SEGMENT_TYPE_INVALID;
    bool cooked = false;
    bool byAddress = false;  // the segment class follows the text segment (SEC_SetSegmentTextOrData)
    std::string refusal;     // empty when the section is accepted
};
struct SEC_CLASSIFY_INPUT {
    UINT32 index;
    const Elf64_Shdr* shdr;
    std::string_view name;
    bool elfclass32;
    bool vdso;
    IMG_SEGMENT text;  // the image's text segment
    std::string_view imageName;
};
SEC_CLASSIFICATION ClassifySection(const SEC_CLASSIFY_INPUT& in);
// SEC_SetSegmentTextOrData's test: the address lies inside the text segment.
bool InTextSegment(const IMG_SEGMENT& text, UINT64 address);
// The section's segment class by its address: SEGMENT_TYPE_TEXT inside the image's text segment,
// else SEGMENT_TYPE_DATA. The section must be mapped.
void SEC_SetSegmentTextOrData(SEC sec, IMG img);

// What a scan of property notes did: the properties it read, the most positions (of notes or of
// properties) that its walks held at once, and the most that the walks of the properties alone
// held at once.
struct NOTE_SCAN_COUNTS {
    UINT64 propertiesRead = 0;
    UINT64 positionsHeld = 0;
    UINT64 propertiesHeld = 0;
};

// The x86 control-flow feature bits of the GNU property notes in the bytes of ".note"
// sections: bit 0x1 IBT, bit 0x2 SHSTK (ORed over every property found). Each note is read once,
// however many sections cover it, and each property once, however many descriptors cover it;
// the walks hold one position each of the sections and descriptors, not one per note or
// property read. With counts, what the scan did goes there.
UINT32 ScanNoteProperties(const std::vector<ELF_BYTES_VIEW>& sections, NOTE_SCAN_COUNTS* counts = nullptr);
UINT32 ScanNoteProperties(ELF_BYTES_VIEW notes);

// Part of the reader that handles the program headers: text segment, data segments, regions.
// False when the file is refused (an unknown program-header type, no PT_LOAD header).
bool ProcessProgramHeaders(IMG img, const Elf64_Phdr* headers, UINT32 count);
IMG_REGION CreateNewRegion(UINT64 low, UINT64 high);

// The reader's option ("no_relocs", read by nothing) and its segment-size statistics.
extern KNOB<bool> KnobTolerateNoRelocs;
extern STAT_BA STAT_SegmentSizeText;
extern STAT_BA STAT_SegmentSizeData;
extern STAT_BA STAT_SegmentSizeBss;
