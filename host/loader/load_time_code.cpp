/*
 * Finds, without running it, whether a plug-in's ELF file would run code of its own when it is
 * loaded or unloaded. refusalToLoad returns the first reason from codeRunAtLoad, then from
 * librariesRunAtLoad, or an empty string. codeRunAtLoad hands the DT_INIT, DT_FINI and array
 * addresses to recognisers chosen by machine, which match the instructions against known start-up
 * code, work out the pc-relative addresses in them and check in the relocations what the loader
 * puts there. Code that fails to match counts as the plug-in's own. Nothing here changes the
 * ElfFile.
 */
#include "load_time_code.h"

#include "sanitized.h"

#include <elf.h>

#include <cstdio>

namespace macrohost {

namespace {

// The file's bytes at an address, when a segment holds them.
const unsigned char *at(const ElfFile &f, std::uint64_t addr, std::uint64_t size)
{
    // Null when offsetOf finds no place for the bytes, so a caller asks for the whole span it will
    // read and tests the result once.
    std::optional<std::uint64_t> o = f.offsetOf(addr, size);
    return o ? f.bytes.data() + *o : nullptr;
}

std::uint32_t le32(const unsigned char *p)
{
    // Built byte by byte, so the address needs no alignment and the host's byte order doesn't
    // matter. The casts come before the shifts because p[3] << 24 on a plain int could overflow.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Whether the bytes at addr read as `pattern`, hex pairs with "??" for any
// byte, such as "48 83 ec 08 48 8b 05 ?? ?? ?? ??".  `length` gets the
// pattern's length in bytes.
bool readsAs(const ElfFile &f, std::uint64_t addr, const char *pattern, std::uint64_t &length)
{
    std::vector<int> want;
    for (const char *p = pattern; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        if (p[0] == '?' && p[1] == '?') {
            want.push_back(-1);
        } else {
            unsigned v = 0;
            std::sscanf(p, "%2x", &v);
            want.push_back(static_cast<int>(v));
        }
        p += 2;
    }
    // Set before any comparison, so length is filled in on failure too; callers that step over an
    // optional prefix add it only after a match.
    length = want.size();
    const unsigned char *code = at(f, addr, want.size());
    if (code == nullptr)
        return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] >= 0 && code[i] != want[i])
            return false;
    return true;
}

// Whether the word at `slot` is filled by the loader with the address of a
// weak import of that name, and by nothing else: __gmon_start__, which
// only a profiled program defines, or the transactional-memory hooks,
// which only libitm does.
bool isWeakImportSlot(const ElfFile &f, std::uint64_t slot, std::uint32_t globDat, const char *name)
{
    // Goes on after a match, because a second relocation for the same slot could change what the
    // loader leaves there. A slot with no relocation returns false.
    bool found = false;
    for (const ElfRelocation &r : f.relocations) {
        if (r.offset != slot)
            continue;
        // Symbol 0 is ELF's null symbol, which dynamicSymbols leaves out, so symbol n is at index
        // n - 1 and n may equal size().
        if (found || r.type != globDat || r.symbol == 0 || r.symbol > f.dynamicSymbols.size())
            return false;
        const ElfSymbol &s = f.dynamicSymbols[r.symbol - 1];
        // A symbol that the plug-in defines itself could lead the loader back to the plug-in's own
        // code, and a strong import is not the optional hook that start-up code asks for.
        if (s.name != name || s.defined || s.binding != STB_WEAK)
            return false;
        found = true;
    }
    return found;
}

bool isGmonSlot(const ElfFile &f, std::uint64_t slot, std::uint32_t globDat)
{
    return isWeakImportSlot(f, slot, globDat, "__gmon_start__");
}

// endbr64, the landing mark that compilers put first in a function when built for indirect-branch
// tracking. It is optional, so the entry points below step over it.
constexpr const char *kEndbr64 = "f3 0f 1e fa";

bool x86StartupInit(const ElfFile &f, std::uint64_t addr)
{
    std::uint64_t skip = 0;
    if (readsAs(f, addr, kEndbr64, skip))
        addr += skip;
    // sub $8,%rsp; mov __gmon_start__@GOT(%rip),%rax; test %rax,%rax;
    // je 1f; call *%rax; 1: add $8,%rsp; ret
    std::uint64_t length = 0;
    if (!readsAs(f, addr, "48 83 ec 08 48 8b 05 ?? ?? ?? ?? 48 85 c0 74 02 ff d0 48 83 c4 08 c3", length))
        return false;
    // sub takes 4 bytes and the mov's opcode 3, so the displacement is at +7 and rip, the next
    // instruction, at +11. With addr 0x1000 and displacement 0x2fd5 the slot is 0x1000 + 0xb +
    // 0x2fd5 = 0x3fe0. The casts extend the sign, so a slot below the code works too.
    const unsigned char *disp = at(f, addr + 7, 4);
    std::uint64_t slot = addr + 11 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(disp))));
    return isGmonSlot(f, slot, R_X86_64_GLOB_DAT);
}

bool x86StartupFini(const ElfFile &f, std::uint64_t addr)
{
    std::uint64_t skip = 0;
    if (readsAs(f, addr, kEndbr64, skip))
        addr += skip;
    // sub $8,%rsp; add $8,%rsp; ret
    return readsAs(f, addr, "48 83 ec 08 48 83 c4 08 c3", skip);
}

std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Whether addr is a byte the loader maps writable.
bool writable(const ElfFile &f, std::uint64_t addr)
{
    // Compares with memsz, not filesz, because a flag byte in .bss has no bytes in the file.
    // Subtracting vaddr first avoids the overflow that vaddr + memsz could have.
    for (const ElfSegment &s : f.segments)
        if (s.type == PT_LOAD && (s.flags & PF_W) && addr >= s.vaddr && addr - s.vaddr < s.memsz)
            return true;
    return false;
}

// ARM addresses wrap at 32 bits, which lets a literal stand for a negative distance: 0x1000 +
// 0xfffffff0 gives 0xff0.
std::uint64_t plus32(std::uint64_t base, std::uint32_t literal)
{
    return static_cast<std::uint32_t>(base + literal);
}

std::uint32_t armImmediate(std::uint32_t word)
{
    // The low 8 bits are rotated right by twice the 4-bit field above them: 0xa10 is 0x10 rotated
    // by 20, or 0x10000. A rotation of 0 has its own case because v << 32 is undefined.
    std::uint32_t v = word & 0xff, rot = (word >> 8 & 0xf) * 2;
    return rot == 0 ? v : (v >> rot | v << (32 - rot));
}

// An ARM PLT entry, add ip, pc, #A; add ip, ip, #B; ldr pc, [ip, #C]!,
// that jumps through the lazy GOT slot of the weak import `name`.
bool armPltOf(const ElfFile &f, std::uint64_t addr, const char *name)
{
    const unsigned char *code = at(f, addr, 12);
    if (code == nullptr || (le32(code) & 0xfffff000) != 0xe28fc000 || (le32(code + 4) & 0xfffff000) != 0xe28cc000 ||
        (le32(code + 8) & 0xfffff000) != 0xe5bcf000)
        return false;
    // In ARM state pc reads as the instruction's address plus 8; the three immediates added to it
    // give the slot that the ldr jumps through.
    std::uint64_t slot = static_cast<std::uint32_t>(addr + 8 + armImmediate(le32(code)) + armImmediate(le32(code + 4)) +
                                                    (le32(code + 8) & 0xfff));
    return isWeakImportSlot(f, slot, R_ARM_JUMP_SLOT, name);
}

// The target of the Thumb-2 BL (or, with `exchange`, BLX) at addr.
std::optional<std::uint64_t> thumbCall(const ElfFile &f, std::uint64_t addr, bool exchange)
{
    const unsigned char *b = at(f, addr, 4);
    if (b == nullptr)
        return std::nullopt;
    std::uint32_t hi = le16(b), lo = le16(b + 2);
    // Bit 12 of the second halfword tells BL (set) from BLX (clear), and a BLX with bit 0 set is
    // no valid encoding.
    if ((hi & 0xf800) != 0xf000 || (lo & 0xd000) != (exchange ? 0xc000u : 0xd000u) || (exchange && (lo & 1)))
        return std::nullopt;
    std::uint32_t s = hi >> 10 & 1, j1 = lo >> 13 & 1, j2 = lo >> 11 & 1;
    std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    std::uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | (hi & 0x3ff) << 12 | (lo & 0x7ff) << 1;
    // The offset has 25 bits, so shifting up and down by 7 extends its sign. The halfwords f7ff
    // fffe give 0x1fffffc, or -4, which with pc at addr + 4 is a call to itself.
    std::int32_t offset = static_cast<std::int32_t>(imm << 7) >> 7;
    std::uint64_t pc = addr + 4;
    // BLX switches to ARM code, whose addresses are multiples of 4, so pc is rounded down first.
    // For a BLX at 0x101a, pc is 0x101e and counts as 0x101c.
    if (exchange)
        pc &= ~std::uint64_t{3};
    return static_cast<std::uint32_t>(pc + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset)));
}

bool halfwordsAre(const unsigned char *code, const std::uint16_t *want, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (le16(code + 2 * i) != want[i])
            return false;
    return true;
}

bool wordsAre(const unsigned char *code, const std::uint32_t *want, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (le32(code + 4 * i) != want[i])
            return false;
    return true;
}

// Target of an x86 rip-relative operand. end is the address after the whole instruction, which
// lies beyond the displacement when an immediate follows it. The bytes at dispAt must already have
// matched a pattern, since the pointer from at is used untested.
std::uint64_t rel32Target(const ElfFile &f, std::uint64_t end, std::uint64_t dispAt)
{
    return end + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(at(f, dispAt, 4)))));
}

// push {r3, lr}; bl call_weak_fn; pop {r3, pc}, where call_weak_fn loads the
// GOT entry of __gmon_start__ and branches to it when it is not null.
bool armStartupInit(const ElfFile &f, std::uint64_t addr)
{
    const unsigned char *code = at(f, addr, 12);
    if (code == nullptr || le32(code) != 0xe92d4008 || (le32(code + 4) & 0xff000000) != 0xeb000000 ||
        le32(code + 8) != 0xe8bd8008)
        return false;
    // Shifting left drops the opcode byte, and shifting back extends the sign of the 24-bit word
    // count. The bl is at addr + 4 and pc 8 further: with addr 0x400, eb000000 leads to 0x40c, the
    // word after the pop.
    std::int32_t imm = static_cast<std::int32_t>(le32(code + 4) << 8) >> 8;
    std::uint64_t weak = static_cast<std::uint32_t>(addr + 4 + 8 + static_cast<std::uint64_t>(static_cast<std::int64_t>(imm) * 4));
    // ldr r3, [pc, #20]; ldr r2, [pc, #20]; add r3, pc, r3; ldr r2, [r3, r2];
    // cmp r2, #0; bxeq lr; b __gmon_start__@plt; then the two literals.
    static const std::uint32_t body[] = {0xe59f3014, 0xe59f2014, 0xe08f3003, 0xe7932002, 0xe3520000, 0x012fff1e};
    const unsigned char *fn = at(f, weak, 36);
    if (fn == nullptr || !wordsAre(fn, body, 6) || (le32(fn + 24) & 0xff000000) != 0xea000000)
        return false;
    // The add r3, pc, r3 is at weak + 8, so it sees pc as weak + 16. The first literal leads to
    // the GOT, and the second is the slot's offset in it.
    std::uint64_t got = static_cast<std::uint32_t>(le32(fn + 28) + weak + 16);
    std::uint64_t slot = static_cast<std::uint32_t>(got + le32(fn + 32));
    return isGmonSlot(f, slot, R_ARM_GLOB_DAT);
}

bool armStartupFini(const ElfFile &f, std::uint64_t addr)
{
    const unsigned char *code = at(f, addr, 8);
    // A push and the matching pop into pc, with nothing in between, so there is no slot to check.
    return code != nullptr && le32(code) == 0xe92d4008 && le32(code + 4) == 0xe8bd8008;
}

// frame_dummy, the start-up code's one constructor: a jump to
// register_tm_clones, which calls _ITM_registerTMCloneTable through its GOT
// slot when that weak import is defined (only libitm defines it).  Known by
// its code, instruction for instruction, and by what fills that slot.
bool x86FrameDummy(const ElfFile &f, std::uint64_t addr)
{
    std::uint64_t skip = 0;
    if (readsAs(f, addr, kEndbr64, skip))
        addr += skip;
    const unsigned char *jmp = at(f, addr, 5);
    if (jmp == nullptr || jmp[0] != 0xe9)
        return false;
    std::uint64_t fn = addr + 5 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(jmp + 1))));
    std::uint64_t length = 0;
    if (!readsAs(f, fn, "48 8d 3d ?? ?? ?? ?? 48 8d 35 ?? ?? ?? ?? 48 29 fe 48 89 f0 48 c1 ee 3f 48 c1 f8 03 "
                        "48 01 c6 48 d1 fe 74 14 48 8b 05 ?? ?? ?? ?? 48 85 c0 74 08 ff e0", length))
        return false;
    // The mov that reads the slot starts at +0x24, so its displacement is at +0x27 and the next
    // instruction at +0x2b. A change to the pattern must move these offsets with it.
    return isWeakImportSlot(f, rel32Target(f, fn + 0x2b, fn + 0x27), R_X86_64_GLOB_DAT, "_ITM_registerTMCloneTable");
}

bool thumbFrameDummy(const ElfFile &f, std::uint64_t addr)
{
    const unsigned char *b = at(f, addr, 2);
    if (b == nullptr || (le16(b) & 0xF800) != 0xE000)
        return false;
    // An 11-bit count of halfwords makes a 12-bit signed byte offset: e7fe gives 0xffc, less
    // 0x1000 is -4, a jump to itself as pc is addr + 4.
    std::int32_t imm = (le16(b) & 0x7FF) << 1;
    if (imm & 0x800)
        imm -= 0x1000;
    std::uint64_t fn = static_cast<std::uint32_t>(addr + 4 + static_cast<std::uint64_t>(static_cast<std::int64_t>(imm)));
    static const std::uint16_t body[] = {0x4808, 0x4b09, 0x4478, 0x4a09, 0x447b, 0x1a1b, 0x447a, 0x0fd9, 0xeb01,
                                         0x01a3, 0x1049, 0xd003, 0x4b05, 0x58d3, 0xb103, 0x4718, 0x4770};
    const unsigned char *code = at(f, fn, 0x34);
    // Thumb literal loads round pc down to a multiple of 4, so the literal offsets used below hold
    // only when fn is such a multiple itself.
    if (code == nullptr || fn % 4 != 0 || !halfwordsAre(code, body, sizeof body / sizeof body[0]))
        return false;
    // r2 = the GOT, from the literal at +0x2c and the pc at +0xc; the slot
    // is at the offset that the literal at +0x30 holds.
    std::uint64_t got = plus32(fn + 0xc + 4, le32(code + 0x2c));
    return isWeakImportSlot(f, plus32(got, le32(code + 0x30)), R_ARM_GLOB_DAT, "_ITM_registerTMCloneTable");
}

bool armFrameDummy(const ElfFile &f, std::uint64_t addr)
{
    const unsigned char *b = at(f, addr, 4);
    if (b == nullptr || (le32(b) & 0xFF000000) != 0xEA000000)
        return false;
    std::int32_t imm = static_cast<std::int32_t>(le32(b) << 8) >> 8;
    std::uint64_t fn = static_cast<std::uint32_t>(addr + 8 + static_cast<std::uint64_t>(static_cast<std::int64_t>(imm) * 4));
    static const std::uint32_t body[] = {0xe59f0038, 0xe59f3038, 0xe08f0000, 0xe08f3003, 0xe0433000, 0xe1a01fa3,
                                         0xe0811143, 0xe59f3024, 0xe1b010c1, 0xe08f3003, 0x012fff1e, 0xe59f2018,
                                         0xe7933002, 0xe3530000, 0x012fff1e, 0xe12fff13};
    // Sixteen instructions take 0x40 bytes and four literals the other 0x10.
    const unsigned char *code = at(f, fn, 0x50);
    if (code == nullptr || !wordsAre(code, body, sizeof body / sizeof body[0]))
        return false;
    // r3 = the GOT, from the literal at +0x48 and the pc at +0x24.
    std::uint64_t got = plus32(fn + 0x24 + 8, le32(code + 0x48));
    return isWeakImportSlot(f, plus32(got, le32(code + 0x4c)), R_ARM_GLOB_DAT, "_ITM_registerTMCloneTable");
}

// deregister_tm_clones: calls _ITM_deregisterTMCloneTable through its GOT
// slot when that weak import is defined.
bool x86DeregisterTmClones(const ElfFile &f, std::uint64_t fn)
{
    std::uint64_t length = 0;
    // Both je instructions land at +0x28 (0x13 + 0x15 and 0x1f + 0x09), some bytes after the jmp,
    // so the ret there is matched on its own.
    if (!readsAs(f, fn, "48 8d 3d ?? ?? ?? ?? 48 8d 05 ?? ?? ?? ?? 48 39 f8 74 15 48 8b 05 ?? ?? ?? ?? 48 85 c0 74 09 "
                        "ff e0", length) ||
        !readsAs(f, fn + 0x28, "c3", length))
        return false;
    return isWeakImportSlot(f, rel32Target(f, fn + 0x1a, fn + 0x16), R_X86_64_GLOB_DAT, "_ITM_deregisterTMCloneTable");
}

// __do_global_dtors_aux, the start-up code's one destructor: once (a flag
// byte of its own), __cxa_finalize of the plug-in's handle where that weak
// import is defined, then deregister_tm_clones.  Known by its code, by the
// PLT entry it calls and by what fills the slots it reads.
bool x86GlobalDtorsAux(const ElfFile &f, std::uint64_t addr)
{
    std::uint64_t length = 0;
    if (readsAs(f, addr, kEndbr64, length))
        addr += length;
    // When the flag is already set, the jne goes to 9 + 0x2b = 0x34, past the first ret, so that
    // byte must be a ret as well.
    if (!readsAs(f, addr, "80 3d ?? ?? ?? ?? 00 75 2b 55 48 83 3d ?? ?? ?? ?? 00 48 89 e5 74 0c 48 8b 3d ?? ?? ?? ?? "
                          "e8 ?? ?? ?? ?? e8 ?? ?? ?? ?? c6 05 ?? ?? ?? ?? 01 5d c3", length) ||
        !readsAs(f, addr + 0x34, "c3", length))
        return false;
    // The cmpb that tests the flag and the movb that sets it must name one writable byte, or the
    // store would go to other data. Each has a one-byte immediate after its displacement, so the
    // instruction ends 5 bytes after dispAt, not 4.
    std::uint64_t done = rel32Target(f, addr + 7, addr + 2);
    if (rel32Target(f, addr + 47, addr + 42) != done || !writable(f, done))
        return false;
    std::uint64_t slot = rel32Target(f, addr + 18, addr + 13);
    std::uint64_t plt = rel32Target(f, addr + 35, addr + 31);
    // The slot tested for null and the slot that the PLT entry jumps through have to be the same,
    // or the call could go somewhere other than the __cxa_finalize just checked.
    if (!isWeakImportSlot(f, slot, R_X86_64_GLOB_DAT, "__cxa_finalize") || !readsAs(f, plt, "ff 25 ?? ?? ?? ??", length) ||
        rel32Target(f, plt + 6, plt + 2) != slot)
        return false;
    return x86DeregisterTmClones(f, rel32Target(f, addr + 40, addr + 36));
}

bool thumbDeregisterTmClones(const ElfFile &f, std::uint64_t fn)
{
    static const std::uint16_t body[] = {0x4806, 0x4b07, 0x4a07, 0x4478, 0x447b, 0x447a, 0x4283,
                                         0xd003, 0x4b05, 0x58d3, 0xb103, 0x4718, 0x4770};
    const unsigned char *code = at(f, fn, 0x2c);
    if (code == nullptr || fn % 4 != 0 || !halfwordsAre(code, body, sizeof body / sizeof body[0]))
        return false;
    // r2 = the GOT, from the literal at +0x24 and the pc at +0xa.
    std::uint64_t got = plus32(fn + 0xa + 4, le32(code + 0x24));
    return isWeakImportSlot(f, plus32(got, le32(code + 0x28)), R_ARM_GLOB_DAT, "_ITM_deregisterTMCloneTable");
}

bool thumbGlobalDtorsAux(const ElfFile &f, std::uint64_t addr)
{
    static const std::uint16_t head[] = {0xb508, 0x4b0a, 0x4a0a, 0x447b, 0x447a, 0x781b, 0xb96b,
                                         0x4b09, 0x58d3, 0xb123, 0x4b08, 0x447b, 0x6818};
    static const std::uint16_t tail[] = {0x4b06, 0x2201, 0x447b, 0x701a, 0xbd08};
    const unsigned char *code = at(f, addr, 0x40);
    // The two calls between head and tail, at +0x1a and +0x1e, depend on where the linker puts
    // their targets, so they are decoded below instead of compared.
    if (code == nullptr || addr % 4 != 0 || !halfwordsAre(code, head, 13) || !halfwordsAre(code + 0x22, tail, 5))
        return false;
    // Test and store reach the flag through separate literals, each added to its own pc, so the
    // sums are compared and not the literals.
    std::uint64_t done = plus32(addr + 6 + 4, le32(code + 0x2c));
    if (plus32(addr + 0x26 + 4, le32(code + 0x3c)) != done || !writable(f, done))
        return false;
    std::uint64_t got = plus32(addr + 8 + 4, le32(code + 0x30));
    // The PLT entry is ARM code, hence a BLX here, while deregister_tm_clones is Thumb and is
    // reached by a plain BL.
    std::optional<std::uint64_t> plt = thumbCall(f, addr + 0x1a, true);
    std::optional<std::uint64_t> deregister = thumbCall(f, addr + 0x1e, false);
    // Unlike x86-64, the null test reads a GLOB_DAT slot and the call goes through a JUMP_SLOT
    // one, so both must belong to __cxa_finalize.
    return isWeakImportSlot(f, plus32(got, le32(code + 0x34)), R_ARM_GLOB_DAT, "__cxa_finalize") && plt &&
           armPltOf(f, *plt, "__cxa_finalize") && deregister && thumbDeregisterTmClones(f, *deregister);
}

std::optional<std::uint64_t> armCall(const ElfFile &f, std::uint64_t addr)
{
    const unsigned char *b = at(f, addr, 4);
    if (b == nullptr || (le32(b) & 0xff000000) != 0xeb000000)
        return std::nullopt;
    std::int32_t imm = static_cast<std::int32_t>(le32(b) << 8) >> 8;
    return static_cast<std::uint32_t>(addr + 8 + static_cast<std::uint64_t>(static_cast<std::int64_t>(imm) * 4));
}

bool armDeregisterTmClones(const ElfFile &f, std::uint64_t fn)
{
    static const std::uint32_t body[] = {0xe59f002c, 0xe59f302c, 0xe08f0000, 0xe08f3003, 0xe1530000,
                                         0xe59f3020, 0xe08f3003, 0x012fff1e, 0xe59f2018, 0xe7933002,
                                         0xe3530000, 0x012fff1e, 0xe12fff13};
    const unsigned char *code = at(f, fn, 0x44);
    if (code == nullptr || !wordsAre(code, body, sizeof body / sizeof body[0]))
        return false;
    // r3 = the GOT, from the literal at +0x3c and the pc at +0x18.
    std::uint64_t got = plus32(fn + 0x18 + 8, le32(code + 0x3c));
    return isWeakImportSlot(f, plus32(got, le32(code + 0x40)), R_ARM_GLOB_DAT, "_ITM_deregisterTMCloneTable");
}

bool armGlobalDtorsAux(const ElfFile &f, std::uint64_t addr)
{
    static const std::uint32_t head[] = {0xe59f304c, 0xe59f204c, 0xe08f3003, 0xe5d33000, 0xe08f2002,
                                         0xe3530000, 0x112fff1e, 0xe59f3038, 0xe92d4010, 0xe7923003,
                                         0xe3530000, 0x0a000002, 0xe59f3028, 0xe79f0003};
    static const std::uint32_t tail[] = {0xe59f301c, 0xe3a02001, 0xe08f3003, 0xe5c32000, 0xe8bd8010};
    // 14 words of head, two bl words from +0x38, five words of tail from +0x40 and five literals
    // from +0x54 make 0x68 bytes.
    const unsigned char *code = at(f, addr, 0x68);
    if (code == nullptr || !wordsAre(code, head, 14) || !wordsAre(code + 0x40, tail, 5))
        return false;
    std::uint64_t done = plus32(addr + 8 + 8, le32(code + 0x54));
    if (plus32(addr + 0x48 + 8, le32(code + 0x64)) != done || !writable(f, done))
        return false;
    std::uint64_t got = plus32(addr + 0x10 + 8, le32(code + 0x58));
    std::optional<std::uint64_t> plt = armCall(f, addr + 0x38), deregister = armCall(f, addr + 0x3c);
    return isWeakImportSlot(f, plus32(got, le32(code + 0x5c)), R_ARM_GLOB_DAT, "__cxa_finalize") && plt &&
           armPltOf(f, *plt, "__cxa_finalize") && deregister && armDeregisterTmClones(f, *deregister);
}

bool isStartupDestructor(const ElfFile &f, std::uint64_t addr)
{
    if (f.machine == EM_X86_64)
        return x86GlobalDtorsAux(f, addr);
    // Bit 0 of an ARM function address means Thumb code and is not part of the location, so it is
    // cleared before the bytes are read.
    if (f.machine == EM_ARM)
        return (addr & 1) ? thumbGlobalDtorsAux(f, addr & ~std::uint64_t{1}) : armGlobalDtorsAux(f, addr);
    return false;
}

bool isStartupConstructor(const ElfFile &f, std::uint64_t addr)
{
    if (f.machine == EM_X86_64)
        return x86FrameDummy(f, addr);
    if (f.machine == EM_ARM)
        return (addr & 1) ? thumbFrameDummy(f, addr & ~std::uint64_t{1}) : armFrameDummy(f, addr);
    return false;
}

bool executable(const ElfFile &f, std::uint64_t addr)
{
    // Compares with filesz, unlike writable, because bytes past it are zeros that the loader fills
    // in, not code from the file.
    for (const ElfSegment &s : f.segments)
        if (s.type == PT_LOAD && (s.flags & PF_X) && addr >= s.vaddr && addr - s.vaddr < s.filesz)
            return true;
    return false;
}

// Where the loader's relocations make the array entry at `slot` point.
std::optional<std::uint64_t> arrayEntry(const ElfFile &f, std::uint64_t slot)
{
    unsigned word = f.is64 ? 8 : 4;
    for (const ElfRelocation &r : f.relocations) {
        if (r.offset != slot)
            continue;
        bool relative = (f.machine == EM_X86_64 && r.type == R_X86_64_RELATIVE) ||
                        (f.machine == EM_ARM && r.type == R_ARM_RELATIVE);
        if (!relative)
            return std::nullopt;
        // x86-64 relocations carry the value in the addend, whatever the word in the file holds;
        // ARM ones keep the addend in that word, so it is read from the slot.
        if (f.machine == EM_X86_64)
            return static_cast<std::uint64_t>(r.addend);
        const unsigned char *p = at(f, slot, word);
        return p ? std::optional<std::uint64_t>(le32(p)) : std::nullopt;
    }
    return std::nullopt;
}

void listEntries(const ElfFile &f, const char *name, std::uint64_t addr, std::uint64_t size, const char *what,
                 std::vector<std::string> &out, bool (*startup)(const ElfFile &, std::uint64_t))
{
    unsigned word = f.is64 ? 8 : 4;
    std::uint64_t entries = size / word;
    // More than one entry already means code beyond the start-up code's single one, so none is
    // looked at and one message covers the array. A size of 16 is 2 entries at 8 bytes each, or 4
    // at 4 bytes.
    if (entries > 1) {
        out.push_back(std::string(name) + " holds " + std::to_string(entries) + " entries, the start-up code 1: " +
                      what);
        return;
    }
    if (entries == 1) {
        std::optional<std::uint64_t> target = arrayEntry(f, addr);
        // A Thumb target has bit 0 set, so it is cleared for the segment test but kept for
        // startup, which picks the instruction set by it.
        if (!target || !executable(f, *target & ~std::uint64_t{1}))
            out.push_back(std::string(name) + "'s one entry does not point into the file's code: " + what);
        else if (startup != nullptr && !startup(f, *target))
            out.push_back(std::string(name) + "'s one entry, " + hex(*target) +
                          ", is not the start-up code's: " + what);
    }
}

} // namespace

std::vector<std::string> librariesRunAtLoad(const ElfFile &file)
{
    std::vector<std::string> out;
    // A needed library is judged by its exact name, version suffix included; its own code is not
    // examined.
    for (const std::string &n : file.needed)
        if (n != "libc.so.6" && n != "libm.so.6")
            out.push_back("needs " + n + ", whose code runs at load: a plug-in needs only libc.so.6 and libm.so.6");
    return out;
}

std::string refusalToLoad(const ElfFile &file)
{
    if (!refusesLoadTimeCode())
        return "";
    // The file's own code is reported ahead of its libraries, and just the first finding is
    // returned; codeRunAtLoad gives the full list.
    std::vector<std::string> code = codeRunAtLoad(file);
    if (!code.empty())
        return code.front();
    std::vector<std::string> libraries = librariesRunAtLoad(file);
    return libraries.empty() ? "" : libraries.front();
}

bool refusesLoadTimeCode()
{
    // Turns off just the refusal: codeRunAtLoad and librariesRunAtLoad don't consult it and report
    // the same in either build.
    return !kSanitizedBuild;
}

bool isStartupInit(const ElfFile &f, std::uint64_t addr)
{
    if (f.machine == EM_X86_64)
        return x86StartupInit(f, addr);
    if (f.machine == EM_ARM)
        return armStartupInit(f, addr);
    return false;
}

bool isStartupFini(const ElfFile &f, std::uint64_t addr)
{
    if (f.machine == EM_X86_64)
        return x86StartupFini(f, addr);
    if (f.machine == EM_ARM)
        return armStartupFini(f, addr);
    return false;
}

std::vector<std::string> codeRunAtLoad(const ElfFile &f)
{
    std::vector<std::string> out;
    // The order of these checks decides which message refusalToLoad returns, as it takes the
    // front. An absent DT_INIT or DT_FINI is no finding.
    if (f.init && !isStartupInit(f, *f.init))
        out.push_back("DT_INIT at " + hex(*f.init) + " is not the start-up code's _init: code of its own runs at load");
    if (f.fini && !isStartupFini(f, *f.fini))
        out.push_back("DT_FINI at " + hex(*f.fini) + " is not the start-up code's _fini: code of its own runs at unload");
    if (f.preinitArraySize > 0)
        out.push_back("it has a .preinit_array, which only an executable may have");
    listEntries(f, ".init_array", f.initArray, f.initArraySize, "a constructor of the plug-in's own runs at load", out,
                isStartupConstructor);
    listEntries(f, ".fini_array", f.finiArray, f.finiArraySize, "a destructor of the plug-in's own runs at unload", out,
                isStartupDestructor);
    for (const ElfSymbol &s : f.dynamicSymbols)
        if (s.defined && s.type == STT_GNU_IFUNC)
            out.push_back(s.name + " is an ifunc: its resolver runs when the name is looked up");
    for (const ElfRelocation &r : f.relocations) {
        bool irelative = (f.machine == EM_X86_64 && r.type == R_X86_64_IRELATIVE) ||
                         (f.machine == EM_ARM && r.type == R_ARM_IRELATIVE) ||
                         (f.machine == EM_386 && r.type == R_386_IRELATIVE);
        if (irelative) {
            out.push_back("an IRELATIVE relocation at " + hex(r.offset) + ": an ifunc resolver runs at load");
            // One such relocation is reason enough, and a file can hold many.
            break;
        }
    }
    // The import alone counts; where it is called isn't looked at. __aeabi_atexit is the ARM
    // EABI's counterpart of __cxa_atexit.
    for (const ElfSymbol &s : f.dynamicSymbols)
        if (!s.defined && (s.name == "__cxa_atexit" || s.name == "__aeabi_atexit"))
            out.push_back("imports " + s.name + ": a static object registers its destructor at load");
    return out;
}

} // namespace macrohost
