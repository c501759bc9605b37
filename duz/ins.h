// The kit's instruction layer: instruction (INS) and block (BBL) records, the x86-64 decoder
// behind ClientInt()->INS_InitOriginalIns, the instruction predicates and target operations,
// and the disassembly text.
//
// Records live in the kit's record stores ("ins pool", "bbl pool"), active from static
// initialisation; freed handles are reused (most recently freed first) once DUZ_Init has switched
// recycling on, so memory stays flat while routines are opened and closed. Records may move on
// every allocation of the same kind: hold handles, never addresses.
//
// An instruction is decoded without knowing where it lies (the caller stores its address
// afterwards with INS_SetAddress); the record keeps its bytes, size, decoder id, class bits,
// branch displacement and instruction-pointer-relative displacement, so every target follows from
// the address set later.
#pragma once

#include <string>

#include "duz/types.h"

// ---------------------------------------------------------------------------------------------
// Handles.

constexpr INS INS_INVALID() { return INS(); }
constexpr BBL BBL_INVALID() { return BBL(); }
// Handle test of a block: a list of blocks ends at a handle that is not greater than 0.
inline bool BBL_Valid(BBL bbl) { return bbl.index() > 0; }

// ---------------------------------------------------------------------------------------------
// Instruction records.

// A new, empty instruction: no address, not decoded, in no block.
INS INS_Alloc();
// Frees an instruction that belongs to no block. Fatal for a handle that is not in use.
void INS_Free(INS ins);
// Appends ins (in no block) at the end of bbl's list.
void INS_Append(INS ins, BBL bbl);
// Takes ins out of its block; its links become 0.
void INS_Unlink(INS ins);

// Fields.
ADDRINT INS_address(INS ins);                 // the address stored by the caller (0 until set)
void INS_SetAddress(INS ins, ADDRINT address);
INS INS_next(INS ins);                        // next in its block, 0 at the end
INS INS_prev(INS ins);                        // previous in its block, 0 at the start
BBL INS_bbl(INS ins);                         // its block, 0 when in none
UINT32 INS_size(INS ins);                     // decoded length, 0 when not decoded
// Copies the decoded bytes (INS_size of them, at most 15) to out; returns their number.
UINT32 INS_CopyBytes(INS ins, UINT8* out);
// The decoder's instruction id (Capstone's x86_insn), 0 when not decoded.
UINT32 INS_Opcode(INS ins);

// ---------------------------------------------------------------------------------------------
// Blocks.

// A new, empty block: no instructions, no routine, no neighbours.
BBL BBL_Alloc();
// Frees a block that belongs to no routine (routine link and block links 0). Instructions still
// in the block are freed with it.
void BBL_Free(BBL bbl);
// Unlinks and frees every instruction of the block.
void BBL_DeleteIns(BBL bbl);
// Move every instruction of src, order kept, to just after (before) ins, which must be in dst;
// src is left empty, handles stay valid (only their neighbours and block change); moving an empty
// block changes nothing. With ins = 0, "after" puts them at the start of dst and "before" at its
// end.
void BBL_MoveInsToAfter(BBL src, BBL dst, INS ins);
void BBL_MoveInsToBefore(BBL src, BBL dst, INS ins);
// Number of instructions, sum of their sizes.
UINT32 BBL_NumIns(BBL bbl);
UINT32 BBL_ByteSize(BBL bbl);

// Fields.
INS BBL_ins_head(BBL bbl);
INS BBL_ins_tail(BBL bbl);
RTN BBL_rtn(BBL bbl);
void BBL_SetRtn(BBL bbl, RTN rtn);
// Place in the routine's block list (whose head and tail the routine record keeps).
BBL BBL_next(BBL bbl);
BBL BBL_prev(BBL bbl);
void BBL_SetNext(BBL bbl, BBL next);
void BBL_SetPrev(BBL bbl, BBL prev);

// ---------------------------------------------------------------------------------------------
// The decoder (64-bit mode). Decodes one instruction at position, reading at most
// min(maxBytes, 15) bytes (0 means 15), into ins: on success ins holds the instruction, counts
// as original, and position has advanced past it; false when no instruction decodes within that
// many bytes (ins is then left empty and position unchanged). Installed in
// ClientInt()->INS_InitOriginalIns at static initialisation.
bool INS_InitOriginalIns(INS ins, const UINT8*& position, UINT32 maxBytes, void* failure);

// ---------------------------------------------------------------------------------------------
// Predicates (false on an instruction that was never decoded).

bool INS_IsOriginal(INS ins);           // decoded by INS_InitOriginalIns
bool INS_IsBranch(INS ins);             // jmp, ljmp, jcc, jrcxz/jecxz, loop/loope/loopne, xbegin
bool INS_IsUJmp(INS ins);               // jmp, ljmp (direct or indirect)
bool INS_IsDirectBranch(INS ins);       // a branch with a displacement (never far)
bool INS_IsCall(INS ins);               // call, lcall (system calls are not calls)
bool INS_IsDirectCall(INS ins);         // call with a displacement
bool INS_IsDirectControlFlow(INS ins);  // direct branch or direct call
bool INS_IsIpRelAddr(INS ins);          // a memory operand based on rip (or eip)
bool INS_IsRet(INS ins);                // ret, ret imm16, retf, retf imm16, retfq
// False for calls, returns, unconditional branches, hlt, int/int1/int3/syscall/sysenter and
// iret/sysret/sysexit; true otherwise (ud2, ud1 and ud0 included).
bool INS_HasFallThrough(INS ins);

// ---------------------------------------------------------------------------------------------
// Targets, from the stored address (all modulo 2^64).

// address + size + displacement of a direct branch or call.
ADDRINT INS_DirectControlFlowTargetIaddr(INS ins);
// address + size + displacement of the ip-relative memory operand (modulo 2^32 for an eip base).
ADDRINT INS_IpRelTargetIaddr(INS ins);
// address + size.
ADDRINT INS_NextInsIaddr(INS ins);

// ---------------------------------------------------------------------------------------------
// Text.

// Intel syntax, formatted at the instruction's address: "mnemonic op_str" (just the mnemonic
// when there are no operands), branch and call targets absolute.
std::string INS_Disassemble(INS ins);
// The same text written at out, which has room for INS_DISASSEMBLY_MAX bytes (no NUL is added);
// returns the end of the text. For listings that build their lines in a buffer of their own.
constexpr UINT32 INS_DISASSEMBLY_MAX = 256;
char* INS_WriteDisassembly(INS ins, char* out);
// One line: the address in hex with "0x", a blank, the disassembly text.
std::string INS_StringShort(INS ins);
