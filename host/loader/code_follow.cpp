#include "code_follow.h"
#include "format.h"

#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

namespace macrohost {

namespace {

bool inLoad(const ElfFile &f, std::uint64_t addr, std::uint32_t flag)
{
    for (const ElfSegment &s : f.segments)
        if (s.type == PT_LOAD && (s.flags & flag) && addr >= s.vaddr && addr - s.vaddr < s.memsz)
            return true;
    return false;
}

constexpr std::uint64_t kPage = 4096;

// The file offset of the byte at addr where the loader maps it executable:
// it maps whole pages of the file, so an executable segment's first page
// holds the file's bytes before p_offset and its last page those after
// p_filesz (with lld, the next segment's), executable too.
std::optional<std::uint64_t> executableOffset(const ElfFile &f, std::uint64_t addr)
{
    for (auto it = f.segments.rbegin(); it != f.segments.rend(); ++it) {
        const ElfSegment &s = *it;
        if (s.type != PT_LOAD || !(s.flags & PF_X) || s.filesz != s.memsz || s.vaddr % kPage != s.offset % kPage ||
            s.vaddr > UINT64_MAX - s.filesz - kPage)
            continue;
        std::uint64_t from = s.vaddr / kPage * kPage, to = (s.vaddr + s.filesz + kPage - 1) / kPage * kPage;
        if (addr < from || addr >= to)
            continue;
        std::uint64_t at = s.offset / kPage * kPage + (addr - from);
        return at < f.bytes.size() ? std::optional<std::uint64_t>(at) : std::nullopt;
    }
    return std::nullopt;
}

bool executable(const ElfFile &f, std::uint64_t addr)
{
    return inLoad(f, addr, PF_X) || executableOffset(f, addr).has_value();
}

std::optional<std::uint64_t> word(const ElfFile &f, std::uint64_t addr, unsigned size)
{
    std::optional<std::uint64_t> at = f.offsetOf(addr, size);
    if (!at)
        return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = size; i-- > 0;)
        v = v << 8 | f.bytes[*at + i];
    return v;
}

// The disassembler, open for the file's machine and, on ARM, both states.
class Decoder {
public:
    explicit Decoder(const ElfFile &f) : f_(f)
    {
        if (f.machine == EM_X86_64 && f.is64) {
            open(CS_ARCH_X86, CS_MODE_64, 0);
        } else if (f.machine == EM_ARM && !f.is64) {
            open(CS_ARCH_ARM, CS_MODE_ARM, 0);
            open(CS_ARCH_ARM, CS_MODE_THUMB, 1);
        } else {
            error_ = "the disassembler reads x86-64 and 32-bit ARM code only";
        }
    }
    ~Decoder()
    {
        for (int i = 0; i < 2; ++i) {
            if (insn_[i] != nullptr)
                cs_free(insn_[i], 1);
            if (handle_[i] != 0)
                cs_close(&handle_[i]);
        }
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    const std::string &error() const { return error_; }
    csh handle(bool thumb) const { return handle_[thumb ? 1 : 0]; }

    // The instruction at addr in that state, or null where the bytes are
    // not mapped executable or decode as none.
    const cs_insn *at(std::uint64_t addr, bool thumb)
    {
        int i = thumb ? 1 : 0;
        if (handle_[i] == 0 || !executable(f_, addr))
            return nullptr;
        std::optional<std::uint64_t> o;
        std::size_t size = 16;
        for (; size > 0 && !(o = f_.offsetOf(addr, size)); size /= 2) {
        }
        // In a page's head or tail: the file's bytes there, up to its end.
        if (!o && (o = executableOffset(f_, addr)))
            size = static_cast<std::size_t>(std::min<std::uint64_t>(16, f_.bytes.size() - *o));
        if (!o)
            return nullptr;
        const std::uint8_t *code = f_.bytes.data() + *o;
        std::uint64_t address = addr;
        if (!cs_disasm_iter(handle_[i], &code, &size, &address, insn_[i]))
            return nullptr;
        return insn_[i];
    }

private:
    void open(cs_arch arch, cs_mode mode, int i)
    {
        if (cs_open(arch, mode, &handle_[i]) != CS_ERR_OK) {
            handle_[i] = 0;
            error_ = "the disassembler cannot be opened";
            return;
        }
        cs_option(handle_[i], CS_OPT_DETAIL, CS_OPT_ON);
        insn_[i] = cs_malloc(handle_[i]);
    }

    const ElfFile &f_;
    std::array<csh, 2> handle_ = {0, 0};
    std::array<cs_insn *, 2> insn_ = {nullptr, nullptr};
    std::string error_;
};

bool inGroup(const cs_insn *insn, std::uint8_t group)
{
    const cs_detail *d = insn->detail;
    return std::find(d->groups, d->groups + d->groups_count, group) != d->groups + d->groups_count;
}

// What an instruction does to the flow of control.
struct Flow {
    enum Kind {
        Next,         // on to the next instruction
        Jump,         // to target only
        Branch,       // to target, or on
        Call,         // to target, then on
        Return,       // back to the caller
        CondReturn,   // back, or on
        IndirectJump, // somewhere a register or memory says, not on
        IndirectCall, // somewhere a register or memory says, then on
        Stop,         // a trap: nothing after it runs
    } kind = Next;
    CodeEntry target;
    bool systemCall = false;
};

bool isArmReg(const cs_arm_op &op, arm_reg reg)
{
    return op.type == ARM_OP_REG && op.reg == reg;
}

bool writesPc(const cs_insn *insn)
{
    const cs_arm &a = insn->detail->arm;
    for (int i = 0; i < a.op_count; ++i)
        if (isArmReg(a.operands[i], ARM_REG_PC) && (a.operands[i].access & CS_AC_WRITE))
            return true;
    return false;
}

Flow armFlow(const cs_insn *insn, bool thumb, bool inIt)
{
    const cs_arm &a = insn->detail->arm;
    bool conditional = inIt || (a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID);
    Flow f;
    auto to = [&](Flow::Kind unconditional, Flow::Kind onCondition, std::uint64_t target, bool targetThumb) {
        f.kind = conditional ? onCondition : unconditional;
        f.target = {target & ~std::uint64_t{targetThumb ? 1u : 3u}, targetThumb};
    };
    switch (insn->id) {
    case ARM_INS_B:
        if (a.op_count > 0 && a.operands[0].type == ARM_OP_IMM)
            to(Flow::Jump, Flow::Branch, static_cast<std::uint32_t>(a.operands[0].imm), thumb);
        return f;
    case ARM_INS_CBZ:
    case ARM_INS_CBNZ:
        if (a.op_count > 1 && a.operands[1].type == ARM_OP_IMM) {
            f.kind = Flow::Branch;
            f.target = {static_cast<std::uint32_t>(a.operands[1].imm), thumb};
        }
        return f;
    case ARM_INS_BL:
        if (a.op_count > 0 && a.operands[0].type == ARM_OP_IMM)
            to(Flow::Call, Flow::Call, static_cast<std::uint32_t>(a.operands[0].imm), thumb);
        return f;
    case ARM_INS_BLX:
        if (a.op_count > 0 && a.operands[0].type == ARM_OP_IMM)
            to(Flow::Call, Flow::Call, static_cast<std::uint32_t>(a.operands[0].imm), !thumb);
        else
            f.kind = Flow::IndirectCall;
        return f;
    case ARM_INS_BX:
        if (a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_LR))
            f.kind = conditional ? Flow::CondReturn : Flow::Return;
        else if (a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_PC))
            // Thumb's "bx pc" goes on in ARM state at the next word.
            to(Flow::Jump, Flow::Branch, thumb ? (insn->address + 4) & ~std::uint64_t{3} : insn->address + 8, false);
        else
            f.kind = conditional ? Flow::IndirectCall : Flow::IndirectJump;
        return f;
    case ARM_INS_SVC: f.systemCall = true; return f;
    case ARM_INS_UDF:
    case ARM_INS_BKPT: f.kind = conditional ? Flow::Next : Flow::Stop; return f;
    case ARM_INS_POP:
    case ARM_INS_LDM:
        if (writesPc(insn))
            f.kind = conditional ? Flow::CondReturn : Flow::Return;
        return f;
    case ARM_INS_TBB:
    case ARM_INS_TBH: f.kind = Flow::IndirectJump; return f;
    default: break;
    }
    if (writesPc(insn)) {
        bool fromLr = insn->id == ARM_INS_MOV && a.op_count > 1 && isArmReg(a.operands[1], ARM_REG_LR);
        f.kind = fromLr ? (conditional ? Flow::CondReturn : Flow::Return)
                        : (conditional ? Flow::IndirectCall : Flow::IndirectJump);
    }
    return f;
}

Flow x86Flow(const cs_insn *insn)
{
    const cs_x86 &x = insn->detail->x86;
    Flow f;
    bool direct = x.op_count > 0 && x.operands[0].type == X86_OP_IMM;
    std::uint64_t target = direct ? static_cast<std::uint64_t>(x.operands[0].imm) : 0;
    if (insn->id == X86_INS_SYSCALL || insn->id == X86_INS_SYSENTER ||
        (insn->id == X86_INS_INT && direct && (target & 0xff) == 0x80)) {
        f.systemCall = true;
        return f;
    }
    if (inGroup(insn, CS_GRP_RET)) {
        f.kind = Flow::Return;
    } else if (inGroup(insn, CS_GRP_CALL)) {
        f.kind = direct ? Flow::Call : Flow::IndirectCall;
        f.target = {target, false};
    } else if (inGroup(insn, CS_GRP_JUMP)) {
        if (insn->id == X86_INS_JMP)
            f.kind = direct ? Flow::Jump : Flow::IndirectJump;
        else
            f.kind = Flow::Branch;
        f.target = {target, false};
    } else if (insn->id == X86_INS_UD2 || insn->id == X86_INS_HLT || insn->id == X86_INS_INT3 ||
               inGroup(insn, CS_GRP_INT)) {
        f.kind = Flow::Stop;
    }
    return f;
}

// How many instructions an IT instruction makes conditional: "itte" three.
int itLength(const cs_insn *insn)
{
    return insn->id == ARM_INS_IT ? static_cast<int>(std::strlen(insn->mnemonic)) - 1 : 0;
}

CodeMap::Instruction described(const cs_insn *insn, bool thumb)
{
    return {insn->address, insn->size, thumb, std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str};
}

// An ARM instruction's need beyond the oldest cores of the file's ABI, or "".
std::string armFeature(const ElfFile &f, const cs_insn *insn)
{
    bool hard = (f.flags & EF_ARM_ABI_FLOAT_HARD) != 0;
    if (inGroup(insn, ARM_GRP_NEON))
        return "NEON";
    if (inGroup(insn, ARM_GRP_DIVIDE))
        return "integer divide";
    if (inGroup(insn, ARM_GRP_V8) || inGroup(insn, ARM_GRP_FPARMV8) || inGroup(insn, ARM_GRP_CRYPTO) ||
        inGroup(insn, ARM_GRP_CRC))
        return "ARMv8";
    if (hard) {
        if (inGroup(insn, ARM_GRP_VFP4))
            return "VFPv4";
        const cs_arm &a = insn->detail->arm;
        for (int i = 0; i < a.op_count; ++i)
            if (a.operands[i].type == ARM_OP_REG && a.operands[i].reg >= ARM_REG_D16 && a.operands[i].reg <= ARM_REG_D31)
                return "VFPv3-D32";
        return "";
    }
    if (inGroup(insn, ARM_GRP_VFP2) || inGroup(insn, ARM_GRP_VFP3) || inGroup(insn, ARM_GRP_VFP4) ||
        inGroup(insn, ARM_GRP_DPVFP))
        return "VFP";
    if (inGroup(insn, ARM_GRP_THUMB2))
        return "Thumb-2";
    // ARMv6 proper is left to the build attributes: the disassembler files
    // some ARMv5 forms (mul) under it.
    if (inGroup(insn, ARM_GRP_V7) || inGroup(insn, ARM_GRP_V6T2))
        return "ARMv7";
    return "";
}

struct Place {
    std::uint64_t address;
    bool thumb;
    int itLeft;
    bool operator<(const Place &o) const
    {
        return address != o.address ? address < o.address : thumb < o.thumb;
    }
};

} // namespace

std::vector<CodeEntry> codeEntries(const ElfFile &f)
{
    const bool arm = f.machine == EM_ARM;
    std::vector<CodeEntry> out;
    auto add = [&](std::uint64_t addr) {
        bool thumb = arm && (addr & 1);
        std::uint64_t at = arm ? addr & ~std::uint64_t{thumb ? 1u : 3u} : addr;
        if (executable(f, at))
            out.push_back({at, thumb});
    };
    for (const ElfSymbol &s : f.dynamicSymbols)
        if (s.defined && !s.absolute && (s.type == STT_FUNC || s.type == STT_GNU_IFUNC))
            add(s.value);
    for (const ElfSymbol &s : f.staticSymbols) {
        if (!s.defined || s.absolute)
            continue;
        if (s.type == STT_FUNC)
            add(s.value);
        // The ARM mapping symbols mark where code of each state starts.
        if (arm && (s.name == "$a" || s.name.rfind("$a.", 0) == 0))
            add(s.value & ~std::uint64_t{3});
        if (arm && (s.name == "$t" || s.name.rfind("$t.", 0) == 0))
            add(s.value | 1);
    }
    if (f.init)
        add(*f.init);
    if (f.fini)
        add(*f.fini);
    // Code addresses that relocations write: the constructor and destructor
    // arrays, and function pointers in data.  Where the file has a section
    // table, an address that lies in no code section is a pointer to data
    // that the code segment holds (GNU ld lays .rodata there on ARM), not
    // code: decoding strings as instructions finds anything.
    unsigned w = f.is64 ? 8 : 4;
    auto inArray = [&](std::uint64_t at) {
        return (at >= f.initArray && at - f.initArray < f.initArraySize) ||
               (at >= f.finiArray && at - f.finiArray < f.finiArraySize);
    };
    auto inCodeSection = [&](std::uint64_t addr) {
        if (f.sections.empty())
            return true;
        for (const ElfSection &sec : f.sections)
            if ((sec.flags & SHF_EXECINSTR) && addr >= sec.addr && addr - sec.addr < sec.size)
                return true;
        return false;
    };
    for (const ElfRelocation &r : f.relocations) {
        bool relative = arm ? r.type == R_ARM_RELATIVE : r.type == R_X86_64_RELATIVE;
        if (!relative)
            continue;
        std::optional<std::uint64_t> v = arm ? word(f, r.offset, w) : std::optional<std::uint64_t>(r.addend);
        if (v && (inArray(r.offset) || inCodeSection(*v & ~std::uint64_t{arm ? 1u : 0u})))
            add(*v);
    }
    return out;
}

CodeMap followCode(const ElfFile &f, const std::vector<CodeEntry> &entries)
{
    CodeMap map;
    Decoder d(f);
    if (!d.error().empty()) {
        map.error = d.error();
        return map;
    }
    const bool arm = f.machine == EM_ARM;
    std::set<Place> seen;
    std::set<std::string> featuresSeen;
    std::vector<Place> work;
    for (const CodeEntry &e : entries)
        work.push_back({e.address, e.thumb, 0});
    // Each byte of the file decoded in each state at most once: linear.
    std::uint64_t budget = 2 * f.bytes.size() + 64;
    while (!work.empty() && budget > 0) {
        Place p = work.back();
        work.pop_back();
        if (!seen.insert(p).second)
            continue;
        --budget;
        const cs_insn *insn = d.at(p.address, p.thumb);
        if (insn == nullptr)
            continue;
        ++map.instructions;
        Flow flow = arm ? armFlow(insn, p.thumb, p.itLeft > 0) : x86Flow(insn);
        if (flow.systemCall)
            map.systemCalls.push_back(described(insn, p.thumb));
        if (arm) {
            std::string feature = armFeature(f, insn);
            if (!feature.empty() && featuresSeen.insert(feature).second)
                map.features.emplace_back(feature, described(insn, p.thumb));
        }
        int itLeft = arm ? std::max(0, p.itLeft - 1) + itLength(insn) : 0;
        Place next{p.address + insn->size, p.thumb, itLeft};
        switch (flow.kind) {
        case Flow::Next:
        case Flow::CondReturn:
        case Flow::IndirectCall: work.push_back(next); break;
        case Flow::Jump: work.push_back({flow.target.address, flow.target.thumb, 0}); break;
        case Flow::Branch:
        case Flow::Call:
            work.push_back(next);
            work.push_back({flow.target.address, flow.target.thumb, 0});
            break;
        case Flow::Return:
        case Flow::IndirectJump:
        case Flow::Stop: break;
        }
    }
    std::sort(map.systemCalls.begin(), map.systemCalls.end(),
              [](const CodeMap::Instruction &a, const CodeMap::Instruction &b) { return a.address < b.address; });
    return map;
}

// ---- The start-up code, by what it does -------------------------------------------

namespace {

// What a register holds, as far as the start-up code's judge follows it.
struct Value {
    enum Kind { Unknown, Const, Slot } kind = Unknown;
    std::uint64_t v = 0; // Const: the value (an address in the file); Slot: the address loaded from
};

// What the judge knows along one path: the registers, and the stack as the
// function found it (sp 0 at entry): where it stands, where a frame
// pointer saved it (x86), whether lr still holds the return address or
// where on the stack it was saved (ARM).
struct State {
    std::array<Value, 16> regs;
    std::int64_t sp = 0;
    std::optional<std::int64_t> frame;
    bool lrIntact = true;
    std::optional<std::int64_t> lrAt;
    bool pcFromLr = false; // the last pop into pc took the saved lr
    std::set<std::string> tested; // weak imports whose slot this path compared with 0
};

// The weak imports whose GOT slots the start-up code calls through.
bool weakStartupImport(const std::string &name)
{
    return name == "__gmon_start__" || name == "_ITM_registerTMCloneTable" ||
           name == "_ITM_deregisterTMCloneTable" || name == "__cxa_finalize";
}

class StartupJudge {
public:
    StartupJudge(const ElfFile &f, bool unload, std::map<std::uint64_t, unsigned> *reached)
        : f_(f), d_(f), unload_(unload), reached_(reached)
    {
    }

    std::string judge(CodeEntry entry)
    {
        if (!d_.error().empty())
            return d_.error();
        return function(entry, 0);
    }

private:
    // Whether the loader fills the word at `slot` from a weak start-up
    // import, and nothing else writes it.
    bool weakSlot(std::uint64_t slot) const
    {
        bool found = false;
        const bool arm = f_.machine == EM_ARM;
        for (const ElfRelocation &r : f_.relocations) {
            if (r.offset != slot)
                continue;
            bool binds = arm ? r.type == R_ARM_GLOB_DAT || r.type == R_ARM_JUMP_SLOT
                             : r.type == R_X86_64_GLOB_DAT || r.type == R_X86_64_JUMP_SLOT;
            if (!binds)
                return false;
            std::string name = f_.symbolName(r.symbol);
            const ElfSymbol *s = r.symbol > 0 && r.symbol <= f_.dynamicSymbols.size() ? &f_.dynamicSymbols[r.symbol - 1]
                                                                                      : nullptr;
            if (s == nullptr || s->defined || s->binding != STB_WEAK || !weakStartupImport(name))
                return false;
            found = true;
        }
        return found;
    }

    // A function judged as called with the weak imports `tested` already
    // found present by its caller (a PLT entry called after the test).
    std::string function(CodeEntry entry, int depth, const std::set<std::string> &tested = {})
    {
        if (depth > 4)
            return "calls deeper than the start-up code does";
        std::string key = hex(entry.address) + (entry.thumb ? "t" : "a");
        for (const std::string &t : tested)
            key += " " + t;
        if (!judged_.insert(key).second)
            return "";
        std::vector<std::pair<Place, State>> work;
        State start;
        start.tested = tested;
        work.push_back({{entry.address, entry.thumb, 0}, start});
        std::set<Place> seen;
        while (!work.empty()) {
            auto [p, state] = work.back();
            work.pop_back();
            if (!seen.insert(p).second)
                continue;
            if (++steps_ > 4096)
                return "runs longer than the start-up code does";
            const cs_insn *insn = d_.at(p.address, p.thumb);
            if (insn == nullptr)
                return "runs into bytes at " + hex(p.address) + " that are not code";
            if (reached_ != nullptr)
                (*reached_)[insn->address] = insn->size;
            bool arm = f_.machine == EM_ARM;
            Flow flow = arm ? armFlow(insn, p.thumb, p.itLeft > 0) : x86Flow(insn);
            std::string what = hex(insn->address) + " (" + described(insn, p.thumb).text + ")";
            if (flow.systemCall)
                return "makes a system call at " + what;
            std::optional<Value> target;
            std::string fault = arm ? armEffect(insn, p.thumb, state, target) : x86Effect(insn, state, target);
            // A return or a tail call leaves the stack as the function
            // found it, and returns where it was called from.
            bool leaves = flow.kind == Flow::Return || flow.kind == Flow::CondReturn || flow.kind == Flow::IndirectJump;
            if (fault.empty() && leaves && !returnsHome(insn, state))
                fault = "returns with the stack or the return address other than it found them";
            if (!fault.empty()) {
                // "what it does|why": the place goes between them.
                std::string::size_type bar = fault.find('|');
                return bar == std::string::npos ? fault + " at " + what
                                                : fault.substr(0, bar) + " at " + what + fault.substr(bar + 1);
            }
            int itLeft = arm ? std::max(0, p.itLeft - 1) + itLength(insn) : 0;
            Place next{p.address + insn->size, p.thumb, itLeft};
            // After a pop that returns, nothing of this path goes on.
            switch (flow.kind) {
            case Flow::Next: work.push_back({next, state}); break;
            case Flow::CondReturn: work.push_back({next, stateBefore(state, insn)}); break;
            case Flow::Return: break;
            case Flow::Stop: break;
            case Flow::Jump: work.push_back({{flow.target.address, flow.target.thumb, 0}, state}); break;
            case Flow::Branch:
                work.push_back({next, state});
                work.push_back({{flow.target.address, flow.target.thumb, 0}, state});
                break;
            case Flow::Call: {
                std::string inner = function(flow.target, depth + 1, state.tested);
                if (!inner.empty())
                    return "calls " + hex(flow.target.address) + ", which " + inner;
                // The callee leaves what it leaves: nothing known of the
                // registers a call may change, lr the return address here.
                called(state);
                work.push_back({next, state});
                break;
            }
            case Flow::IndirectJump:
            case Flow::IndirectCall: {
                if (!target || target->kind != Value::Slot || !weakSlot(target->v)) {
                    std::string name = target && target->kind == Value::Slot ? importAt(target->v) : "";
                    if (!name.empty())
                        return "calls " + name + " at " + what + ", which the start-up code never calls";
                    return "makes an indirect call or jump at " + what + " that is not through a weak start-up "
                           "import's GOT slot";
                }
                // A weak import may be missing: the start-up code calls one
                // only after it found it there.
                if (!state.tested.count(importAt(target->v)))
                    return "calls " + importAt(target->v) + " at " + what + " without first testing that it is there";
                if (flow.kind == Flow::IndirectCall) {
                    called(state);
                    work.push_back({next, state});
                }
                break;
            }
            }
        }
        return "";
    }

    // At load the start-up code writes nothing of the file's; at unload its
    // flag that runs the destructors once.
    bool storable(std::uint64_t addr) const { return unload_ && inLoad(f_, addr, PF_W); }

    void called(State &state) const
    {
        for (Value &v : state.regs)
            v = {};
        state.lrIntact = false;
    }

    // A conditional return goes on with the state before the return's pop.
    State stateBefore(const State &after, const cs_insn *insn) const
    {
        State s = after;
        if (f_.machine == EM_ARM && (insn->id == ARM_INS_POP || insn->id == ARM_INS_LDM))
            s.sp -= 4 * static_cast<std::int64_t>(popped(insn));
        return s;
    }

    static unsigned popped(const cs_insn *insn)
    {
        const cs_arm &a = insn->detail->arm;
        unsigned n = 0;
        for (int i = insn->id == ARM_INS_LDM ? 1 : 0; i < a.op_count; ++i)
            n += a.operands[i].type == ARM_OP_REG ? 1 : 0;
        return n;
    }

    // Whether a return, or a tail call, leaves from the stack the function
    // was entered with, to where it was called from.
    bool returnsHome(const cs_insn *insn, const State &state) const
    {
        if (f_.machine != EM_ARM)
            return state.sp == 0;
        if (insn->id == ARM_INS_POP || insn->id == ARM_INS_LDM)
            return state.sp == 0 && state.pcFromLr;
        return state.sp == 0 && state.lrIntact;
    }

    // The import whose slot the loader fills at `slot`, by name, or "".
    std::string importAt(std::uint64_t slot) const
    {
        for (const ElfRelocation &r : f_.relocations)
            if (r.offset == slot && r.symbol != 0)
                return f_.symbolName(r.symbol);
        return "";
    }

    // ---- x86-64 ----
    static int x86Index(unsigned reg)
    {
        switch (reg) {
        case X86_REG_RAX: case X86_REG_EAX: return 0;
        case X86_REG_RCX: case X86_REG_ECX: return 1;
        case X86_REG_RDX: case X86_REG_EDX: return 2;
        case X86_REG_RBX: case X86_REG_EBX: return 3;
        case X86_REG_RSI: case X86_REG_ESI: return 6;
        case X86_REG_RDI: case X86_REG_EDI: return 7;
        case X86_REG_R8: return 8;
        case X86_REG_R9: return 9;
        case X86_REG_R10: return 10;
        case X86_REG_R11: return 11;
        case X86_REG_R12: return 12;
        case X86_REG_R13: return 13;
        case X86_REG_R14: return 14;
        case X86_REG_R15: return 15;
        default: return -1;
        }
    }

    std::string x86Effect(const cs_insn *insn, State &state, std::optional<Value> &target)
    {
        std::array<Value, 16> &regs = state.regs;
        const cs_x86 &x = insn->detail->x86;
        auto isReg = [&](int i, x86_reg reg) {
            return i < x.op_count && x.operands[i].type == X86_OP_REG && x.operands[i].reg == reg;
        };
        auto immediate = [&](int i) -> std::optional<std::int64_t> {
            if (i < x.op_count && x.operands[i].type == X86_OP_IMM)
                return x.operands[i].imm;
            return std::nullopt;
        };
        // The stack, as pushes, pops and the frame pointer move it.
        switch (insn->id) {
        case X86_INS_PUSH: state.sp -= 8; break;
        case X86_INS_POP:
            state.sp += 8;
            if (isReg(0, X86_REG_RBP))
                state.frame.reset();
            break;
        case X86_INS_LEAVE:
            if (!state.frame)
                return "moves the stack pointer to a frame it did not set up";
            state.sp = *state.frame + 8;
            state.frame.reset();
            break;
        default:
            if (isReg(0, X86_REG_RSP) && (insn->id == X86_INS_SUB || insn->id == X86_INS_ADD) && immediate(1)) {
                state.sp += insn->id == X86_INS_SUB ? -*immediate(1) : *immediate(1);
            } else if (insn->id == X86_INS_MOV && isReg(0, X86_REG_RBP) && isReg(1, X86_REG_RSP)) {
                state.frame = state.sp;
            } else if (insn->id == X86_INS_MOV && isReg(0, X86_REG_RSP) && isReg(1, X86_REG_RBP)) {
                if (!state.frame)
                    return "moves the stack pointer to a frame it did not set up";
                state.sp = *state.frame;
            } else if (x.op_count > 0 && x.operands[0].type == X86_OP_REG &&
                       (x.operands[0].reg == X86_REG_RSP || x.operands[0].reg == X86_REG_ESP ||
                        x.operands[0].reg == X86_REG_SP || x.operands[0].reg == X86_REG_SPL) &&
                       insn->id != X86_INS_CMP && insn->id != X86_INS_TEST && insn->id != X86_INS_PUSH) {
                return "moves the stack pointer as the start-up code does not";
            }
            break;
        }
        std::uint64_t next = insn->address + insn->size;
        auto memAddress = [&](const cs_x86_op &op) -> std::optional<std::uint64_t> {
            if (op.mem.base == X86_REG_RIP && op.mem.index == X86_REG_INVALID)
                return next + static_cast<std::uint64_t>(op.mem.disp);
            return std::nullopt;
        };
        // The start-up code's instructions are few; any other is more
        // than it does.
        static const unsigned kKnown[] = {
            X86_INS_ENDBR64, X86_INS_PUSH, X86_INS_POP,  X86_INS_MOV,  X86_INS_LEA, X86_INS_SUB,   X86_INS_ADD,
            X86_INS_CMP,     X86_INS_TEST, X86_INS_JMP,  X86_INS_CALL, X86_INS_RET, X86_INS_NOP,   X86_INS_SHR,
            X86_INS_SAR,     X86_INS_SHL,  X86_INS_AND,  X86_INS_OR,   X86_INS_XOR, X86_INS_LEAVE, X86_INS_JE,
            X86_INS_JNE,     X86_INS_JA,   X86_INS_JAE,  X86_INS_JB,   X86_INS_JBE, X86_INS_JG,    X86_INS_JGE,
            X86_INS_JL,      X86_INS_JLE,  X86_INS_JS,   X86_INS_JNS,  X86_INS_MOVZX, X86_INS_MOVSXD,
        };
        if (std::find(std::begin(kKnown), std::end(kKnown), insn->id) == std::end(kKnown))
            return "runs an instruction the start-up code does not";
        // The destination of a move or an operation; compares and pushes
        // read theirs.
        bool writes = insn->id != X86_INS_CMP && insn->id != X86_INS_TEST && insn->id != X86_INS_PUSH &&
                      insn->id != X86_INS_JMP && insn->id != X86_INS_CALL && insn->id != X86_INS_NOP;
        if (writes && x.op_count > 0 && x.operands[0].type == X86_OP_MEM) {
            const cs_x86_op &op = x.operands[0];
            // The stack: through rsp, or rbp once it holds this function's frame.
            bool stack = op.mem.base == X86_REG_RSP || (op.mem.base == X86_REG_RBP && state.frame);
            std::optional<std::uint64_t> a = memAddress(op);
            if (!stack && !(a && storable(*a)))
                return unload_ ? "writes where the start-up code does not write"
                               : "writes to memory|, where the start-up code writes nothing at load";
        }
        if ((insn->id == X86_INS_PUSH || insn->id == X86_INS_POP) && x.op_count > 0 && x.operands[0].type == X86_OP_MEM)
            return "runs an instruction the start-up code does not";
        // A weak import's slot compared with 0: what the start-up code
        // does before it calls one.
        auto slotOf = [&](const cs_x86_op &op) -> std::optional<std::uint64_t> {
            if (op.type == X86_OP_REG && x86Index(op.reg) >= 0 && regs[x86Index(op.reg)].kind == Value::Slot)
                return regs[x86Index(op.reg)].v;
            if (op.type == X86_OP_MEM && memAddress(op))
                return *memAddress(op);
            return std::nullopt;
        };
        if (insn->id == X86_INS_TEST && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
            x.operands[1].type == X86_OP_REG && x.operands[0].reg == x.operands[1].reg && slotOf(x.operands[0]))
            state.tested.insert(importAt(*slotOf(x.operands[0])));
        if (insn->id == X86_INS_CMP && x.op_count == 2 && immediate(1) && *immediate(1) == 0 && slotOf(x.operands[0]))
            state.tested.insert(importAt(*slotOf(x.operands[0])));
        // Indirect calls and jumps: their target.
        if (x.op_count == 1 && (inGroup(insn, CS_GRP_CALL) || inGroup(insn, CS_GRP_JUMP))) {
            const cs_x86_op &op = x.operands[0];
            if (op.type == X86_OP_REG && x86Index(op.reg) >= 0)
                target = regs[x86Index(op.reg)];
            else if (op.type == X86_OP_MEM && memAddress(op))
                target = Value{Value::Slot, *memAddress(op)};
            return "";
        }
        // Registers it writes: what they hold now.
        if (x.op_count == 2 && x.operands[0].type == X86_OP_REG && x86Index(x.operands[0].reg) >= 0) {
            int r = x86Index(x.operands[0].reg);
            const cs_x86_op &src = x.operands[1];
            if (insn->id == X86_INS_MOV && src.type == X86_OP_MEM && memAddress(src))
                regs[r] = {Value::Slot, *memAddress(src)};
            else if (insn->id == X86_INS_LEA && memAddress(src))
                regs[r] = {Value::Const, *memAddress(src)};
            else if (insn->id == X86_INS_MOV && src.type == X86_OP_IMM)
                regs[r] = {Value::Const, static_cast<std::uint64_t>(src.imm)};
            else if (insn->id == X86_INS_MOV && src.type == X86_OP_REG && x86Index(src.reg) >= 0)
                regs[r] = regs[x86Index(src.reg)];
            else if (insn->id != X86_INS_CMP && insn->id != X86_INS_TEST)
                regs[r] = {};
        }
        return "";
    }

    // ---- ARM and Thumb ----
    static int armIndex(int reg)
    {
        if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12)
            return reg - ARM_REG_R0;
        if (reg == ARM_REG_SP)
            return 13;
        if (reg == ARM_REG_LR)
            return 14;
        return -1;
    }

    // Pushes and pops, and sp moved by an immediate; false where sp moves
    // otherwise.
    bool armStack(const cs_insn *insn, State &state)
    {
        const cs_arm &a = insn->detail->arm;
        bool pushes = insn->id == ARM_INS_PUSH ||
                      (insn->id == ARM_INS_STMDB && a.writeback && a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_SP));
        bool pops = insn->id == ARM_INS_POP ||
                    (insn->id == ARM_INS_LDM && a.writeback && a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_SP));
        int first = insn->id == ARM_INS_PUSH || insn->id == ARM_INS_POP ? 0 : 1;
        int n = a.op_count - first;
        if (pushes) {
            state.sp -= 4 * n;
            for (int i = first; i < a.op_count; ++i)
                if (isArmReg(a.operands[i], ARM_REG_LR))
                    state.lrAt = state.sp + 4 * (i - first);
            return true;
        }
        if (pops) {
            state.pcFromLr = false;
            for (int i = first; i < a.op_count; ++i) {
                std::int64_t slot = state.sp + 4 * (i - first);
                bool saved = state.lrAt && slot == *state.lrAt;
                if (isArmReg(a.operands[i], ARM_REG_LR))
                    state.lrIntact = saved;
                else if (isArmReg(a.operands[i], ARM_REG_PC))
                    state.pcFromLr = saved && *state.lrAt == -4;
                else if (a.operands[i].type == ARM_OP_REG && armIndex(a.operands[i].reg) >= 0)
                    state.regs[armIndex(a.operands[i].reg)] = {};
            }
            state.sp += 4 * n;
            return true;
        }
        bool toSp = a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_SP) && (a.operands[0].access & CS_AC_WRITE);
        if (!toSp)
            return true;
        // sub sp, sp, #n and add sp, sp, #n, or Thumb's sub sp, #n.
        const cs_arm_op &imm = a.operands[a.op_count - 1];
        bool fromSp = a.op_count == 2 || (a.op_count == 3 && isArmReg(a.operands[1], ARM_REG_SP));
        if ((insn->id != ARM_INS_SUB && insn->id != ARM_INS_ADD) || !fromSp || imm.type != ARM_OP_IMM)
            return false;
        state.sp += insn->id == ARM_INS_SUB ? -static_cast<std::int64_t>(imm.imm) : imm.imm;
        return true;
    }

    std::string armEffect(const cs_insn *insn, bool thumb, State &state, std::optional<Value> &target)
    {
        std::array<Value, 16> &regs = state.regs;
        const cs_arm &a = insn->detail->arm;
        // The start-up code's instructions are few; any other is more than
        // it does.
        static const unsigned kKnown[] = {
            ARM_INS_PUSH, ARM_INS_POP,  ARM_INS_LDR,  ARM_INS_LDRB, ARM_INS_STR,   ARM_INS_STRB, ARM_INS_ADD,
            ARM_INS_SUB,  ARM_INS_MOV,  ARM_INS_MOVW, ARM_INS_MOVT, ARM_INS_CMP,   ARM_INS_B,    ARM_INS_BL,
            ARM_INS_BLX,  ARM_INS_BX,   ARM_INS_CBZ,  ARM_INS_CBNZ, ARM_INS_IT,    ARM_INS_NOP,  ARM_INS_ASR,
            ARM_INS_LSR,  ARM_INS_LSL,  ARM_INS_ADR,  ARM_INS_LDM,  ARM_INS_STMDB, ARM_INS_AND,  ARM_INS_ORR,
        };
        if (std::find(std::begin(kKnown), std::end(kKnown), insn->id) == std::end(kKnown))
            return "runs an instruction the start-up code does not";
        if (!armStack(insn, state))
            return "moves the stack pointer as the start-up code does not";
        if (a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_LR) && (a.operands[0].access & CS_AC_WRITE) &&
            insn->id != ARM_INS_POP && insn->id != ARM_INS_LDM)
            state.lrIntact = false;
        std::uint64_t pc = thumb ? insn->address + 4 : insn->address + 8;
        auto value = [&](const cs_arm_op &op) -> Value {
            if (op.type == ARM_OP_IMM)
                return {Value::Const, static_cast<std::uint32_t>(op.imm)};
            if (op.type != ARM_OP_REG)
                return {};
            if (op.reg == ARM_REG_PC)
                return {Value::Const, pc};
            int i = armIndex(op.reg);
            return i >= 0 ? regs[i] : Value{};
        };
        // The address a memory operand names, where it is known.
        auto address = [&](const cs_arm_op &op) -> std::optional<std::uint64_t> {
            if (op.type != ARM_OP_MEM)
                return std::nullopt;
            std::uint64_t base;
            if (op.mem.base == ARM_REG_PC)
                base = thumb ? pc & ~std::uint64_t{3} : pc;
            else if (armIndex(op.mem.base) >= 0 && regs[armIndex(op.mem.base)].kind == Value::Const)
                base = regs[armIndex(op.mem.base)].v;
            else
                return std::nullopt;
            std::int64_t offset = op.mem.disp;
            if (op.mem.index != ARM_REG_INVALID) {
                int i = armIndex(op.mem.index);
                if (i < 0 || regs[i].kind != Value::Const || op.mem.lshift != 0)
                    return std::nullopt;
                offset += op.subtracted ? -static_cast<std::int64_t>(regs[i].v) : static_cast<std::int64_t>(regs[i].v);
            }
            return static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(offset));
        };
        auto stack = [&](const cs_arm_op &op) { return op.type == ARM_OP_MEM && op.mem.base == ARM_REG_SP; };
        switch (insn->id) {
        case ARM_INS_STR:
        case ARM_INS_STRB:
        case ARM_INS_STRH:
        case ARM_INS_STRD:
        case ARM_INS_VSTR:
            for (int i = 0; i < a.op_count; ++i)
                if (a.operands[i].type == ARM_OP_MEM) {
                    std::optional<std::uint64_t> at = address(a.operands[i]);
                    if (!stack(a.operands[i]) && !(at && storable(*at)))
                        return unload_ ? "writes where the start-up code does not write" : "writes to memory|, where the start-up code writes nothing at load";
                }
            return "";
        case ARM_INS_PUSH:
        case ARM_INS_VPUSH:
        case ARM_INS_POP: return "";
        case ARM_INS_STMDB:
            if (a.writeback && a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_SP))
                return "";
            return "writes through a register it computes";
        case ARM_INS_STM:
        case ARM_INS_STMDA:
        case ARM_INS_STMIB:
        case ARM_INS_VSTMIA:
        case ARM_INS_VSTMDB:
            return a.op_count > 0 && isArmReg(a.operands[0], ARM_REG_SP) ? ""
                                                                          : "writes through a register it computes";
        default: break;
        }
        // A weak import's slot compared with 0: what the start-up code
        // does before it calls one.
        bool zeroTest = ((insn->id == ARM_INS_CMP && a.op_count == 2 && a.operands[1].type == ARM_OP_IMM &&
                          a.operands[1].imm == 0) ||
                         insn->id == ARM_INS_CBZ || insn->id == ARM_INS_CBNZ);
        if (zeroTest && a.operands[0].type == ARM_OP_REG && armIndex(a.operands[0].reg) >= 0 &&
            regs[armIndex(a.operands[0].reg)].kind == Value::Slot)
            state.tested.insert(importAt(regs[armIndex(a.operands[0].reg)].v));
        // The register it writes, if one.
        if (a.op_count == 0 || a.operands[0].type != ARM_OP_REG)
            return "";
        if (insn->id == ARM_INS_BX || insn->id == ARM_INS_BLX) {
            target = value(a.operands[0]);
            return "";
        }
        if (!(a.operands[0].access & CS_AC_WRITE))
            return "";
        int rd = armIndex(a.operands[0].reg);
        bool toPc = a.operands[0].reg == ARM_REG_PC;
        std::optional<Value> result;
        switch (insn->id) {
        case ARM_INS_LDR:
            if (a.op_count > 1) {
                if (std::optional<std::uint64_t> at = address(a.operands[1])) {
                    // A literal the loader leaves as it is holds its value;
                    // any other word, what the loader put there.
                    bool relocated = false;
                    for (const ElfRelocation &r : f_.relocations)
                        relocated = relocated || r.offset == *at;
                    std::optional<std::uint64_t> w = word(f_, *at, 4);
                    if (!relocated && a.operands[1].mem.base == ARM_REG_PC && w)
                        result = Value{Value::Const, *w};
                    else
                        result = Value{Value::Slot, *at};
                }
            }
            break;
        case ARM_INS_MOV:
            if (a.op_count > 1)
                result = value(a.operands[1]);
            break;
        case ARM_INS_MOVW:
            if (a.op_count > 1 && a.operands[1].type == ARM_OP_IMM)
                result = Value{Value::Const, static_cast<std::uint32_t>(a.operands[1].imm) & 0xffffu};
            break;
        case ARM_INS_MOVT:
            if (a.op_count > 1 && a.operands[1].type == ARM_OP_IMM && rd >= 0 && regs[rd].kind == Value::Const)
                result = Value{Value::Const, (regs[rd].v & 0xffffu) | (static_cast<std::uint64_t>(a.operands[1].imm & 0xffff) << 16)};
            break;
        case ARM_INS_ADR:
            if (a.op_count > 1 && a.operands[1].type == ARM_OP_IMM)
                result = Value{Value::Const, static_cast<std::uint32_t>(a.operands[1].imm)};
            break;
        case ARM_INS_ADD:
        case ARM_INS_SUB: {
            // add rd, rn, op2 (with a rotation for an immediate), or, in
            // Thumb's two-operand form, add rd, op2.
            Value x = a.op_count >= 3 ? value(a.operands[1]) : (rd >= 0 ? regs[rd] : Value{});
            const cs_arm_op &op2 = a.operands[a.op_count >= 3 ? 2 : 1];
            Value y = value(op2);
            if (op2.type == ARM_OP_IMM && a.op_count == 4 && a.operands[3].type == ARM_OP_IMM) {
                std::uint32_t v = static_cast<std::uint32_t>(op2.imm), rot = static_cast<std::uint32_t>(a.operands[3].imm) & 31;
                y = {Value::Const, rot ? (v >> rot | v << (32 - rot)) : v};
            }
            if (a.op_count >= 2 && x.kind == Value::Const && y.kind == Value::Const && op2.shift.type == ARM_SFT_INVALID)
                result = Value{Value::Const, static_cast<std::uint32_t>(insn->id == ARM_INS_ADD ? x.v + y.v : x.v - y.v)};
            break;
        }
        case ARM_INS_CMP:
        case ARM_INS_CMN:
        case ARM_INS_TST:
        case ARM_INS_TEQ: return "";
        case ARM_INS_CBZ:
        case ARM_INS_CBNZ: return "";
        default: break;
        }
        if (toPc) {
            // ldr pc, [...] and the like: an indirect jump to what it loads.
            target = result.value_or(Value{});
            return "";
        }
        if (rd >= 0)
            regs[rd] = result.value_or(Value{});
        // Instructions that write more registers than their first.
        if (insn->id == ARM_INS_LDM || insn->id == ARM_INS_LDRD)
            for (int i = 0; i < a.op_count; ++i)
                if (a.operands[i].type == ARM_OP_REG && armIndex(a.operands[i].reg) >= 0 && (a.operands[i].access & CS_AC_WRITE))
                    regs[armIndex(a.operands[i].reg)] = {};
        return "";
    }

    const ElfFile &f_;
    Decoder d_;
    bool unload_;
    std::map<std::uint64_t, unsigned> *reached_;
    std::set<std::string> judged_;
    int steps_ = 0;
};

} // namespace

std::string startupCodeFault(const ElfFile &f, CodeEntry entry, bool unload, std::map<std::uint64_t, unsigned> *reached)
{
    return StartupJudge(f, unload, reached).judge(entry);
}

} // namespace macrohost
