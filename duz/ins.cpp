#include "duz/ins.h"

#include <capstone/capstone.h>

#include <cstring>

#include "duz/client.h"
#include "duz/messages.h"
#include "duz/record_store.h"

namespace {

constexpr UINT32 MAX_INS_BYTES = 15;

enum : UINT16 {
    INS_F_ORIGINAL = 1 << 0,
    INS_F_BRANCH = 1 << 1,
    INS_F_UJMP = 1 << 2,
    INS_F_DIRECT_BRANCH = 1 << 3,
    INS_F_CALL = 1 << 4,
    INS_F_DIRECT_CALL = 1 << 5,
    INS_F_IPREL = 1 << 6,
    INS_F_IPREL32 = 1 << 7,     // the ip-relative operand is eip-based (address-size prefix)
    INS_F_RET = 1 << 8,
    INS_F_NO_FALLTHROUGH = 1 << 9,
    INS_F_TEXT_FULL = 1 << 10,  // the text slot holds the whole text
    INS_F_TEXT_TARGET = 1 << 11 // the text slot holds the mnemonic; the operand is the target
};

// What the predicates, the targets and the text need; never Capstone's own structures.
struct INS_RECORD {
    ADDRINT address;
    INT64 branchDisp;  // target = address + size + branchDisp
    INT64 ipRelDisp;   // operand = address + size + ipRelDisp
    INT32 prev;
    INT32 next;
    INT32 bbl;
    UINT16 opcode;
    UINT16 flags;
    UINT8 size;
    UINT8 textLength;  // length of the kept text
    UINT8 bytes[MAX_INS_BYTES];
};

// Capstone's text of the decode, kept so that the listing needs no second decode. Texts that do
// not fit (very rare) are made again from the bytes when asked for.
struct INS_TEXT {
    char text[64];
};

struct BBL_RECORD {
    INT32 insHead;
    INT32 insTail;
    INT32 rtn;
    INT32 next;
    INT32 prev;
};

ARRAYBASE insPool("ins pool", 4096, true);
ARRAYSTRIPE<INS_RECORD> insRecords(&insPool, "ins stripe base", "core");
ARRAYSTRIPE<INS_TEXT> insTexts(&insPool, "ins stripe text", "core");
ARRAYBASE bblPool("bbl pool", 256, true);
ARRAYSTRIPE<BBL_RECORD> bblRecords(&bblPool, "bbl stripe base", "core");

INS_RECORD& Ins(INS ins) { return insRecords[ins.index()]; }
BBL_RECORD& Bbl(BBL bbl) { return bblRecords[bbl.index()]; }

// One pair of decoder handles per thread: the decoding handle with detail (groups, operands,
// encoding), the text handle without. Each instruction buffer comes from its own handle, whose
// options are set before and never changed.
class DECODER {
  public:
    DECODER() {
        if (cs_open(CS_ARCH_X86, CS_MODE_64, &detailHandle_) != CS_ERR_OK ||
            cs_option(detailHandle_, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK ||
            cs_open(CS_ARCH_X86, CS_MODE_64, &textHandle_) != CS_ERR_OK)
            DUZ_FatalError("cannot open the x86 decoder\n");
        detailInsn_ = cs_malloc(detailHandle_);
        textInsn_ = cs_malloc(textHandle_);
        if (!detailInsn_ || !textInsn_) DUZ_FatalError("cannot open the x86 decoder\n");
    }
    ~DECODER() {
        cs_free(detailInsn_, 1);
        cs_free(textInsn_, 1);
        cs_close(&detailHandle_);
        cs_close(&textHandle_);
    }
    DECODER(const DECODER&) = delete;
    DECODER& operator=(const DECODER&) = delete;

    // Decodes at most size bytes at code, as if they lay at address; null when nothing decodes.
    const cs_insn* DecodeWithDetail(const UINT8* code, size_t size) {
        uint64_t address = 0;
        return cs_disasm_iter(detailHandle_, &code, &size, &address, detailInsn_) ? detailInsn_ : nullptr;
    }
    const cs_insn* DecodeForText(const UINT8* code, size_t size, uint64_t address) {
        return cs_disasm_iter(textHandle_, &code, &size, &address, textInsn_) ? textInsn_ : nullptr;
    }

  private:
    csh detailHandle_ = 0;
    csh textHandle_ = 0;
    cs_insn* detailInsn_ = nullptr;
    cs_insn* textInsn_ = nullptr;
};

DECODER& Decoder() {
    thread_local DECODER decoder;
    return decoder;
}

INT64 SignExtend(const UINT8* bytes, unsigned size) {
    switch (size) {
        case 1: return static_cast<int8_t>(bytes[0]);
        case 2: { int16_t v; std::memcpy(&v, bytes, 2); return v; }
        case 4: { int32_t v; std::memcpy(&v, bytes, 4); return v; }
        default: { int64_t v; std::memcpy(&v, bytes, 8); return v; }
    }
}

// Fills the decoded part of the record (and the text slot) from Capstone's instruction.
void Classify(INS_RECORD& r, INS_TEXT& t, const cs_insn& insn) {
    const cs_detail& detail = *insn.detail;
    const cs_x86& x86 = detail.x86;
    bool jumpGroup = false, callGroup = false, retGroup = false, intGroup = false, iretGroup = false;
    for (unsigned g = 0; g < detail.groups_count; ++g) {
        switch (detail.groups[g]) {
            case CS_GRP_JUMP: jumpGroup = true; break;
            case CS_GRP_CALL: callGroup = true; break;
            case CS_GRP_RET: retGroup = true; break;
            case CS_GRP_INT: intGroup = true; break;
            case CS_GRP_IRET: iretGroup = true; break;
            default: break;
        }
    }
    const unsigned id = insn.id;
    const bool immOperand = x86.op_count > 0 && x86.operands[0].type == X86_OP_IMM;
    // loop, loope and loopne carry no jump group.
    const bool branch = jumpGroup || id == X86_INS_LOOP || id == X86_INS_LOOPE || id == X86_INS_LOOPNE;
    const bool ujmp = id == X86_INS_JMP || id == X86_INS_LJMP;
    const bool directBranch = branch && id != X86_INS_LJMP && immOperand;
    const bool directCall = id == X86_INS_CALL && immOperand;

    UINT16 flags = INS_F_ORIGINAL;
    if (branch) flags |= INS_F_BRANCH;
    if (ujmp) flags |= INS_F_UJMP;
    if (directBranch) flags |= INS_F_DIRECT_BRANCH;
    if (callGroup) flags |= INS_F_CALL;
    if (directCall) flags |= INS_F_DIRECT_CALL;
    if (retGroup) flags |= INS_F_RET;
    // hlt carries no control-flow group; iret, sysret and sysexit leave like returns.
    if (callGroup || retGroup || ujmp || intGroup || iretGroup || id == X86_INS_HLT) flags |= INS_F_NO_FALLTHROUGH;

    r.ipRelDisp = 0;
    for (unsigned i = 0; i < x86.op_count; ++i) {
        const cs_x86_op& op = x86.operands[i];
        if (op.type != X86_OP_MEM) continue;
        if (op.mem.base == X86_REG_RIP || op.mem.base == X86_REG_EIP) {
            flags |= INS_F_IPREL;
            if (op.mem.base == X86_REG_EIP) flags |= INS_F_IPREL32;
            r.ipRelDisp = op.mem.disp;
            break;
        }
    }

    r.branchDisp = 0;
    r.textLength = 0;
    unsigned relSize = 0;
    if (directBranch || directCall) {
        // The displacement is the instruction's immediate; Capstone's operand holds the target
        // of a decode at address 0, truncated for its 16-bit-wide forms.
        const unsigned off = x86.encoding.imm_offset, size = x86.encoding.imm_size;
        if (off > 0 && (size == 1 || size == 2 || size == 4) && off + size <= insn.size) {
            r.branchDisp = SignExtend(insn.bytes + off, size);
            relSize = size;
        } else {
            r.branchDisp = static_cast<INT64>(static_cast<UINT64>(x86.operands[0].imm) - insn.size);
        }
    }

    // Text. Decoded at address 0, only the absolute target of a direct branch or call differs
    // from the text at the real address: keep the mnemonic and print the target when asked.
    // Where Capstone takes the operand as 16 bits wide (a 16-bit displacement; jmp or call with
    // REX.W after 0x66 or 0x67) it prints the target truncated to 16 bits: those instructions are
    // decoded again at their address.
    const size_t mnemonicLength = std::strlen(insn.mnemonic);
    const size_t operandLength = std::strlen(insn.op_str);
    if (directBranch || directCall) {
        const bool truncatedTarget = relSize == 2 || x86.operands[0].size == 2;
        if (!truncatedTarget && mnemonicLength < sizeof(t.text)) {
            std::memcpy(t.text, insn.mnemonic, mnemonicLength);
            r.textLength = static_cast<UINT8>(mnemonicLength);
            flags |= INS_F_TEXT_TARGET;
        }
    } else if (mnemonicLength + 1 + operandLength < sizeof(t.text)) {
        std::memcpy(t.text, insn.mnemonic, mnemonicLength);
        size_t end = mnemonicLength;
        if (operandLength > 0) {
            t.text[end++] = ' ';
            std::memcpy(t.text + end, insn.op_str, operandLength);
            end += operandLength;
        }
        r.textLength = static_cast<UINT8>(end);
        flags |= INS_F_TEXT_FULL;
    }

    r.flags = flags;
    r.opcode = static_cast<UINT16>(id);
    r.size = static_cast<UINT8>(insn.size);
    std::memcpy(r.bytes, insn.bytes, insn.size);
}

void ClearDecoded(INS_RECORD& r) {
    r.branchDisp = 0;
    r.ipRelDisp = 0;
    r.opcode = 0;
    r.flags = 0;
    r.size = 0;
    r.textLength = 0;
    std::memset(r.bytes, 0, sizeof(r.bytes));
}

// Capstone's form of an absolute target: decimal up to 9, otherwise "0x" and lower-case hex of
// the 64-bit value. Writes at most 18 bytes at out; returns the end.
char* WriteTarget(char* out, UINT64 target) {
    if (target <= 9) {
        *out++ = static_cast<char>('0' + target);
        return out;
    }
    const unsigned digits = (64 - static_cast<unsigned>(__builtin_clzll(target)) + 3) / 4;
    *out++ = '0';
    *out++ = 'x';
    for (char* p = out + digits; p != out; target >>= 4) *--p = "0123456789abcdef"[target & 0xf];
    return out + digits;
}

void CheckIns(INS ins, const char* operation) {
    if (!insPool.InUse(ins.index()))
        DUZ_AssertFail(__FILE__, operation, __LINE__,
                       std::string("instruction handle ") + std::to_string(ins.index()) + " is not in use\n");
}
void CheckBbl(BBL bbl, const char* operation) {
    if (!bblPool.InUse(bbl.index()))
        DUZ_AssertFail(__FILE__, operation, __LINE__,
                       std::string("block handle ") + std::to_string(bbl.index()) + " is not in use\n");
}

// Links the chain first..last (already marked as dst's) between prev and next of dst.
void Splice(BBL dst, INT32 prev, INT32 next, INT32 first, INT32 last) {
    Ins(INS(first)).prev = prev;
    Ins(INS(last)).next = next;
    if (prev != 0) Ins(INS(prev)).next = first;
    else Bbl(dst).insHead = first;
    if (next != 0) Ins(INS(next)).prev = last;
    else Bbl(dst).insTail = last;
}

// Takes every instruction out of src and marks it as dst's; false when src is empty.
bool DetachAll(BBL src, BBL dst, INT32& first, INT32& last) {
    first = Bbl(src).insHead;
    last = Bbl(src).insTail;
    if (first == 0) return false;
    for (INT32 i = first; i != 0; i = Ins(INS(i)).next) Ins(INS(i)).bbl = dst.index();
    Bbl(src).insHead = 0;
    Bbl(src).insTail = 0;
    return true;
}

// The decoder joins the client interface table; freed records are reused from the start, so that
// memory stays flat while routines are fetched and closed.
[[maybe_unused]] const bool insLayerReady = [] {
    ClientInt()->INS_InitOriginalIns = &INS_InitOriginalIns;
    insPool.SetRecycle(true);
    bblPool.SetRecycle(true);
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Instruction records.

INS INS_Alloc() {
    INT32 index = insPool.New();
    // The text column is read only where the record's flags say it was written.
    insRecords[index] = INS_RECORD{};
    return INS(index);
}

void INS_Free(INS ins) {
    CheckIns(ins, __func__);
    ASSERT(Ins(ins).bbl == 0, "INS_Free of an instruction that is still in a block\n");
    insPool.Free(ins.index());
}

void INS_Append(INS ins, BBL bbl) {
    CheckIns(ins, __func__);
    CheckBbl(bbl, __func__);
    ASSERT(Ins(ins).bbl == 0, "INS_Append of an instruction that is already in a block\n");
    INS_RECORD& r = Ins(ins);
    r.bbl = bbl.index();
    r.next = 0;
    r.prev = Bbl(bbl).insTail;
    if (r.prev != 0) Ins(INS(r.prev)).next = ins.index();
    else Bbl(bbl).insHead = ins.index();
    Bbl(bbl).insTail = ins.index();
}

void INS_Unlink(INS ins) {
    CheckIns(ins, __func__);
    INS_RECORD& r = Ins(ins);
    ASSERT(r.bbl != 0, "INS_Unlink of an instruction that is in no block\n");
    BBL_RECORD& b = Bbl(BBL(r.bbl));
    if (r.prev != 0) Ins(INS(r.prev)).next = r.next;
    else b.insHead = r.next;
    if (r.next != 0) Ins(INS(r.next)).prev = r.prev;
    else b.insTail = r.prev;
    r.prev = r.next = r.bbl = 0;
}

ADDRINT INS_address(INS ins) { return Ins(ins).address; }
void INS_SetAddress(INS ins, ADDRINT address) { Ins(ins).address = address; }
INS INS_next(INS ins) { return INS(Ins(ins).next); }
INS INS_prev(INS ins) { return INS(Ins(ins).prev); }
BBL INS_bbl(INS ins) { return BBL(Ins(ins).bbl); }
UINT32 INS_size(INS ins) { return Ins(ins).size; }
UINT32 INS_Opcode(INS ins) { return Ins(ins).opcode; }

UINT32 INS_CopyBytes(INS ins, UINT8* out) {
    const INS_RECORD& r = Ins(ins);
    std::memcpy(out, r.bytes, r.size);
    return r.size;
}

// ---------------------------------------------------------------------------------------------
// Blocks.

BBL BBL_Alloc() {
    INT32 index = bblPool.New();
    bblPool.Memset(index, 0);
    return BBL(index);
}

void BBL_Free(BBL bbl) {
    CheckBbl(bbl, __func__);
    ASSERT(Bbl(bbl).rtn == 0 && Bbl(bbl).next == 0 && Bbl(bbl).prev == 0,
           "BBL_Free of a block that is still in a routine\n");
    BBL_DeleteIns(bbl);
    bblPool.Free(bbl.index());
}

void BBL_DeleteIns(BBL bbl) {
    CheckBbl(bbl, __func__);
    while (Bbl(bbl).insHead != 0) {
        INS ins(Bbl(bbl).insHead);
        INS_Unlink(ins);
        INS_Free(ins);
    }
}

void BBL_MoveInsToAfter(BBL src, BBL dst, INS ins) {
    CheckBbl(src, __func__);
    CheckBbl(dst, __func__);
    ASSERT(src != dst, "BBL_MoveInsToAfter within one block\n");
    if (ins.is_valid()) ASSERT(Ins(ins).bbl == dst.index(), "BBL_MoveInsToAfter: the instruction is not in the destination block\n");
    INT32 first, last;
    if (!DetachAll(src, dst, first, last)) return;
    if (ins.is_valid()) Splice(dst, ins.index(), Ins(ins).next, first, last);
    else Splice(dst, 0, Bbl(dst).insHead, first, last);
}

void BBL_MoveInsToBefore(BBL src, BBL dst, INS ins) {
    CheckBbl(src, __func__);
    CheckBbl(dst, __func__);
    ASSERT(src != dst, "BBL_MoveInsToBefore within one block\n");
    if (ins.is_valid()) ASSERT(Ins(ins).bbl == dst.index(), "BBL_MoveInsToBefore: the instruction is not in the destination block\n");
    INT32 first, last;
    if (!DetachAll(src, dst, first, last)) return;
    if (ins.is_valid()) Splice(dst, Ins(ins).prev, ins.index(), first, last);
    else Splice(dst, Bbl(dst).insTail, 0, first, last);
}

UINT32 BBL_NumIns(BBL bbl) {
    UINT32 n = 0;
    for (INT32 i = Bbl(bbl).insHead; i != 0; i = Ins(INS(i)).next) ++n;
    return n;
}

UINT32 BBL_ByteSize(BBL bbl) {
    UINT32 n = 0;
    for (INT32 i = Bbl(bbl).insHead; i != 0; i = Ins(INS(i)).next) n += Ins(INS(i)).size;
    return n;
}

INS BBL_ins_head(BBL bbl) { return INS(Bbl(bbl).insHead); }
INS BBL_ins_tail(BBL bbl) { return INS(Bbl(bbl).insTail); }
RTN BBL_rtn(BBL bbl) { return RTN(Bbl(bbl).rtn); }
void BBL_SetRtn(BBL bbl, RTN rtn) { Bbl(bbl).rtn = rtn.index(); }
BBL BBL_next(BBL bbl) { return BBL(Bbl(bbl).next); }
BBL BBL_prev(BBL bbl) { return BBL(Bbl(bbl).prev); }
void BBL_SetNext(BBL bbl, BBL next) { Bbl(bbl).next = next.index(); }
void BBL_SetPrev(BBL bbl, BBL prev) { Bbl(bbl).prev = prev.index(); }

// ---------------------------------------------------------------------------------------------
// Decoder.

bool INS_InitOriginalIns(INS ins, const UINT8*& position, UINT32 maxBytes, void* failure) {
    const UINT32 limit = (maxBytes == 0 || maxBytes > MAX_INS_BYTES) ? MAX_INS_BYTES : maxBytes;
    const cs_insn* insn = Decoder().DecodeWithDetail(position, limit);
    INS_RECORD& r = Ins(ins);
    if (insn == nullptr) {
        ClearDecoded(r);
        return false;
    }
    Classify(r, insTexts[ins.index()], *insn);
    position += insn->size;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Predicates and targets.

bool INS_IsOriginal(INS ins) { return Ins(ins).flags & INS_F_ORIGINAL; }
bool INS_IsBranch(INS ins) { return Ins(ins).flags & INS_F_BRANCH; }
bool INS_IsUJmp(INS ins) { return Ins(ins).flags & INS_F_UJMP; }
bool INS_IsDirectBranch(INS ins) { return Ins(ins).flags & INS_F_DIRECT_BRANCH; }
bool INS_IsCall(INS ins) { return Ins(ins).flags & INS_F_CALL; }
bool INS_IsDirectCall(INS ins) { return Ins(ins).flags & INS_F_DIRECT_CALL; }
bool INS_IsDirectControlFlow(INS ins) { return Ins(ins).flags & (INS_F_DIRECT_BRANCH | INS_F_DIRECT_CALL); }
bool INS_IsIpRelAddr(INS ins) { return Ins(ins).flags & INS_F_IPREL; }
bool INS_IsRet(INS ins) { return Ins(ins).flags & INS_F_RET; }
bool INS_HasFallThrough(INS ins) {
    const UINT16 f = Ins(ins).flags;
    return (f & INS_F_ORIGINAL) && !(f & INS_F_NO_FALLTHROUGH);
}

ADDRINT INS_DirectControlFlowTargetIaddr(INS ins) {
    const INS_RECORD& r = Ins(ins);
    return r.address + r.size + static_cast<UINT64>(r.branchDisp);
}

ADDRINT INS_IpRelTargetIaddr(INS ins) {
    const INS_RECORD& r = Ins(ins);
    ADDRINT target = r.address + r.size + static_cast<UINT64>(r.ipRelDisp);
    return (r.flags & INS_F_IPREL32) ? (target & 0xffffffffu) : target;
}

ADDRINT INS_NextInsIaddr(INS ins) {
    const INS_RECORD& r = Ins(ins);
    return r.address + r.size;
}

// ---------------------------------------------------------------------------------------------
// Text.

namespace {
char* Put(char* out, const char* text, size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}
}  // namespace

char* INS_WriteDisassembly(INS ins, char* out) {
    static_assert(sizeof(INS_TEXT::text) + 1 + 18 <= INS_DISASSEMBLY_MAX, "a kept text and a target fit");
    const INS_RECORD& r = Ins(ins);
    if (r.flags & (INS_F_TEXT_FULL | INS_F_TEXT_TARGET)) {
        // The whole slot in one fixed-size copy; the text is its first textLength bytes.
        std::memcpy(out, insTexts[ins.index()].text, sizeof(INS_TEXT::text));
        out += r.textLength;
        if (r.flags & INS_F_TEXT_FULL) return out;
        *out++ = ' ';
        return WriteTarget(out, INS_DirectControlFlowTargetIaddr(ins));
    }
    if (!(r.flags & INS_F_ORIGINAL)) return Put(out, "(not decoded)", 13);
    UINT8 bytes[MAX_INS_BYTES];
    std::memcpy(bytes, r.bytes, r.size);
    const cs_insn* insn = Decoder().DecodeForText(bytes, r.size, r.address);
    if (insn == nullptr) return Put(out, "(bad)", 5);
    // Capstone's own buffers bound both parts.
    static_assert(sizeof(insn->mnemonic) + 1 + sizeof(insn->op_str) <= INS_DISASSEMBLY_MAX, "Capstone's text fits");
    out = Put(out, insn->mnemonic, strnlen(insn->mnemonic, sizeof(insn->mnemonic)));
    if (insn->op_str[0] != '\0') {
        *out++ = ' ';
        out = Put(out, insn->op_str, strnlen(insn->op_str, sizeof(insn->op_str)));
    }
    return out;
}

std::string INS_Disassemble(INS ins) {
    char text[INS_DISASSEMBLY_MAX];
    return std::string(text, INS_WriteDisassembly(ins, text));
}

std::string INS_StringShort(INS ins) {
    return hexstr(INS_address(ins)) + " " + INS_Disassemble(ins);
}
