#include "conformance.h"

#include "call_table.h"
#include "conformance_kit.h"
#include "format.h"
#include "load_time_code.h"
#include "plugin.h"
#include "rules.h"
#include "sandbox.h"
#include "worker_pool.h"
#include "wrapper_calls.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

namespace macrohost {

// ---- What the checks share ----------------------------------------------------------

namespace {

bool caseOfMarker(int marker, std::size_t &index, CaseStep &step)
{
    if (marker <= 0)
        return false;
    index = static_cast<std::size_t>(marker - 1) / 2;
    step = (marker - 1) % 2 == 0 ? CaseStep::Calling : CaseStep::ReadingResult;
    return true;
}

std::uint64_t streamOf(std::uint64_t seed, const char *name)
{
    std::uint64_t h = seed;
    for (const char *p = name; *p; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
    return h;
}

} // namespace

CaseRandom::CaseRandom(std::uint64_t seed, const char *function) : state_(streamOf(seed, function)) {}

std::int32_t CaseRandom::word()
{
    static const std::int32_t edges[] = {0, 1, -1, 2, 5, 6, 8, 9, 16, 24, 27, 28, 255, 256, 257, 276, 277,
                                         360, -360, 511, 512, 768, 32767, -32768, 65535, rules::kMin32,
                                         rules::kMax32, rules::kMin32 + 1, rules::kMax32 - 1, -256, -257,
                                         0x00FFFFFF, 0x01000000};
    if (below(4) == 0)
        return edges[below(sizeof edges / sizeof edges[0])];
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(next()));
}

std::int16_t CaseRandom::half()
{
    return static_cast<std::int16_t>(below(3) == 0 ? word() : static_cast<std::int32_t>(next()));
}

TextArena::TextArena(const std::vector<std::string> &texts) : texts_(texts)
{
    std::size_t total = 0;
    for (const std::string &t : texts)
        total += t.size() + 1;
    memory_ = std::make_unique<SharedArray<char>>(total);
    std::size_t at = 0;
    for (const std::string &t : texts) {
        offsets_.push_back(at);
        std::memcpy(memory_->data() + at, t.c_str(), t.size() + 1);
        at += t.size() + 1;
    }
}

bool TextArena::unchanged(std::size_t i) const
{
    return std::memcmp(at(i), texts_[i].c_str(), texts_[i].size() + 1) == 0;
}

namespace {

// The grey level of every sum of squares of three channels, by the plain
// formula.  The level never falls as the sum grows, so each level's last
// sum is found by bisection: some four thousand roots in place of one per
// sum.
std::vector<std::uint8_t> greyLevels()
{
    constexpr std::int32_t kSums = 3 * 255 * 255 + 1;
    std::vector<std::uint8_t> levels(kSums);
    for (std::int32_t from = 0; from < kSums;) {
        std::int32_t level = rules::plainGreyLevel(from);
        std::int32_t last = from, past = kSums;
        while (past - last > 1) {
            std::int32_t mid = last + (past - last) / 2;
            if (rules::plainGreyLevel(mid) == level)
                last = mid;
            else
                past = mid;
        }
        std::fill(levels.begin() + from, levels.begin() + past, static_cast<std::uint8_t>(level));
        from = past;
    }
    return levels;
}

const std::vector<std::uint8_t> &greyLevelsOnce()
{
    static const std::vector<std::uint8_t> levels = greyLevels();
    return levels;
}

} // namespace

ColourOracle::ColourOracle() : levels_(greyLevelsOnce()) {}

std::string shown(const std::string &s)
{
    if (s.size() <= 40)
        return cQuoted(s);
    return cQuoted(s.substr(0, 12)) + "..." + cQuoted(s.substr(s.size() - 12)) + " (" +
           std::to_string(s.size()) + " bytes)";
}

std::string callsText(const std::vector<HostCall> &calls)
{
    std::string all;
    for (const HostCall &c : calls)
        all += (all.empty() ? "" : "; ") + describe(c);
    return all.empty() ? "no host call" : all;
}

StatePoints g_statePoints;

namespace {

// ---- The engine ----------------------------------------------------------------------

CaseRandom g_pointRandom(0, ""); // in the child: the state points' numbers

// The marker of the call that finds trim1's buffer, before the cases.
constexpr int kFindingBuffer = -2;

// The device functions use trim1's buffer, which may change from call to
// call: before their cases the watcher is told where trim1 says it is.
// trim1's own check tells it after its first case.
bool usesTrimBuffer(const char *function)
{
    return std::strcmp(function, "xReadLocal") == 0 || std::strcmp(function, "xWriteLocal") == 0;
}

// In the child: the body of a part, with the state points drawn from the
// seed and the part, and trim1's buffer found first where a device
// function uses it.
void callWatched(const PluginApi &api, const char *function, FunctionCheck &check, Part part, std::uint64_t seed)
{
    g_statePoints = {};
    g_pointRandom = CaseRandom(seed, "state points").ofCase(part.index);
    g_statePoints.next = 2 + g_pointRandom.below(2);
    if (usesTrimBuffer(function) && api.trim1 != nullptr) {
        markPhase(kFindingBuffer);
        markTrimBuffer(api.trim1(" "));
    }
    check.call(api, part);
    if (g_statePoints.calls > 0)
        markStatePoint(static_cast<long>(g_statePoints.last));
}

} // namespace

void statePoint()
{
    markStatePoint(static_cast<long>(g_statePoints.last));
    g_statePoints.next = g_statePoints.calls + 1 + g_pointRandom.next() % g_statePoints.calls;
}

namespace {

// One part of a check as it ended: the line of how its calls broke, or
// its cases' tally; and what the watcher found of the plug-in's writable
// memory.
struct PartResult {
    std::string broke;
    Tally tally;
    std::size_t memoryWatched = 0; // bytes; 0 where none was watched
    std::string memoryChanged;     // the line of what changed, or ""
};

// The object of the file's symbol table that holds `vaddr`, as " (in
// name)" or " (in name, N bytes in)", or "" where none does.
std::string objectAt(const ElfFile &elf, std::uint64_t vaddr)
{
    for (const ElfSymbol &s : elf.staticSymbols) {
        if (!s.defined || s.size == 0 || s.type == STT_FUNC || vaddr < s.value || vaddr - s.value >= s.size)
            continue;
        std::uint64_t in = vaddr - s.value;
        return " (in " + s.name + (in == 0 ? "" : ", " + std::to_string(in) + " bytes in") + ")";
    }
    return "";
}

// What the watcher saw change in a part, in a line of the static-state
// rule: the bytes, the first and what holds it, and the cases around it.
std::string memoryChange(const ElfFile &elf, const char *function, const FunctionCheck &check, const Outcome &out)
{
    const Outcome::Memory &m = out.memory;
    std::uint64_t base = 0;
    for (const ElfSegment &seg : elf.segments)
        if (seg.type == PT_LOAD) {
            base = seg.vaddr & ~static_cast<std::uint64_t>(0xfff);
            break;
        }
    auto name = [&](long c) { return check.caseName(static_cast<std::size_t>(c), CaseStep::Calling); };
    std::string when = m.since < 0 && m.at < 0 ? "during its calls"
                       : m.since < 0           ? "in its calls up to " + name(m.at)
                       : m.at < 0              ? "in its calls after " + name(m.since)
                                               : "in its calls after " + name(m.since) + ", up to " + name(m.at);
    return std::string(function) + " changed " + std::to_string(m.bytes) + (m.bytes == 1 ? " byte" : " bytes") +
           " of the plug-in's writable memory outside trim1's buffer, the first at " + hex(base + m.offset) +
           objectAt(elf, base + m.offset) + ", " + when;
}

// Runs the check's calls with the plug-in loaded in a sandboxed child, and
// notes in r what the watcher found of its memory; returns "" when they
// ran to their end, else the one line of what happened, with the case it
// happened on.
std::string runCalls(const ElfFile &elf, const std::string &path, const char *function, const ConformanceOptions &o,
                     FunctionCheck &check, Part part, PartResult &r)
{
    std::unique_ptr<Plugin> plugin;
    SandboxOptions sandbox{o.timeout, false};
    Outcome out = runSandboxed(
        PluginLoad{elf, path, plugin}, [&] { callWatched(plugin->api(), function, check, part, o.seed); }, sandbox);
    r.memoryWatched = out.memory.watched;
    if (out.memory.changed)
        r.memoryChanged = memoryChange(elf, function, check, out);
    if (out.returned()) {
        if (out.leftBehind > 0)
            return "started " + std::to_string(out.leftBehind) + " process(es) that outlived its calls: a plug-in starts no process";
        if (out.outputBytes > 0)
            return "wrote " + std::to_string(out.outputBytes) + " bytes to standard output or error, " +
                   shown(out.output) + ": a plug-in does no I/O";
        return "";
    }
    if (out.kind == Outcome::NotStarted)
        return "the plug-in does not load: " + out.error;
    if (out.atLoad || out.atUnload)
        return "the plug-in " + describeOutcome(out, function, o.timeout, nullptr);
    std::string what = describeOutcome(out, function, o.timeout, nullptr);
    if (out.kind == Outcome::TimedOut)
        what = "did not return within " + seconds(o.timeout) + " (a hang)";
    if (out.marker == kFindingBuffer)
        return what + ", in trim1(\" \"), which told where trim1's buffer is before the cases";
    std::size_t index = 0;
    CaseStep step = CaseStep::Calling;
    std::string on = caseOfMarker(out.marker, index, step) ? check.caseName(index, step) : "";
    return on.empty() ? what : what + ", on " + on;
}

// The least time a load whose code is recorded may take.
constexpr double kRecordedLoadSeconds = 20;

const char *phaseWords(Outcome::CodeRan::Phase p)
{
    switch (p) {
    case Outcome::CodeRan::Load: return "at load";
    case Outcome::CodeRan::Lookup: return "at lookup";
    case Outcome::CodeRan::Unload: return "at unload";
    }
    return "";
}

} // namespace

std::string codeRanBeyondStartup(const ElfFile &elf, const Outcome &out, std::string &seen)
{
    if (!refusesLoadTimeCode()) {
        seen = "its code at load not followed: a sanitizer build runs constructors of its own";
        return "";
    }
    if (!out.codeRecorded) {
        seen = "its code at load not followed: the watcher here cannot step it";
        return "";
    }
    std::map<std::uint64_t, unsigned> startup = startupInstructions(elf);
    std::size_t counts[3] = {};
    for (const Outcome::CodeRan &r : out.codeRan) {
        auto it = startup.find(r.offset);
        if (it == startup.end() || (r.size != 0 && r.size != it->second))
            return std::string("ran code ") + phaseWords(r.phase) + ": its instruction at " + hex(r.offset) +
                   (it == startup.end() ? "" : " (" + std::to_string(r.size) + " bytes where the start-up code's has " +
                                                   std::to_string(it->second) + ")") +
                   ", which is not the start-up code's";
        ++counts[r.phase];
    }
    if (out.codeCut)
        return "ran code at load and unload: more of its own than the start-up code has";
    seen = "of its own code only the start-up code ran (" + std::to_string(counts[Outcome::CodeRan::Load]) +
           " instructions at load, " + std::to_string(counts[Outcome::CodeRan::Unload]) + " at unload, of " +
           std::to_string(startup.size()) + ")";
    return "";
}

namespace {

// The plug-in loaded once in a sandboxed child, its names looked up and
// it unloaded again, with nothing called: "" when only the loader's own
// calls were made and each name resolved where the file's tables put it,
// else what happened.  `seen` says what of its code was followed.
std::string loadWatched(const ElfFile &elf, const std::string &path, const ConformanceOptions &o, std::string &seen)
{
    std::unique_ptr<Plugin> plugin;
    SharedArray<std::uintptr_t> found(kDocumentedNames.size());
    // Stepped instruction by instruction, a load takes a second or two.
    const bool record = refusesLoadTimeCode();
    const double timeout = record ? std::max(o.timeout, kRecordedLoadSeconds) : o.timeout;
    Outcome out = runSandboxed(
        PluginLoad{elf, path, plugin},
        [&] {
            for (std::size_t i = 0; i < kDocumentedNames.size(); ++i)
                found[i] = reinterpret_cast<std::uintptr_t>(plugin->symbol(kDocumentedNames[i]));
        },
        SandboxOptions{timeout, false, true, record});
    if (out.kind == Outcome::NotStarted)
        return "does not load: " + out.error;
    if (!out.returned())
        return describeOutcome(out, "the loader", timeout, nullptr);
    if (out.loadedAt == 0)
        return "";
    std::string ran = codeRanBeyondStartup(elf, out, seen);
    if (!ran.empty())
        return ran;
    // What the loader resolved, against what the file's tables say.
    for (std::size_t i = 0; i < kDocumentedNames.size(); ++i) {
        const char *name = kDocumentedNames[i];
        std::optional<std::uint64_t> want;
        for (const ElfSymbol &s : elf.dynamicSymbols)
            if (s.defined && s.name == name && exportsFunction(elf, name))
                want = s.value;
        std::uint64_t got = found[i] == 0 ? 0 : found[i] - out.loadedAt;
        if (!want && found[i] == 0)
            continue;
        if (found[i] == 0)
            return std::string("the loader does not find ") + name + ", which the file's tables put at " + hex(*want);
        if (found[i] < out.loadedAt || !want || got != *want)
            return std::string("the loader resolved ") + name + " to " +
                   (found[i] < out.loadedAt ? hex(found[i]) + ", outside the plug-in" : "offset " + hex(got)) +
                   ", where the file's tables " + (want ? "put it at " + hex(*want) : "have no such function");
    }
    return "";
}

RuleResult verdict(Rule function, const Tally &t, bool strict)
{
    int total = t.passed + t.failed;
    if (t.failed > 0) {
        std::vector<std::string> details = t.failures;
        int unshown = t.failed - static_cast<int>(t.failures.size());
        if (unshown > 0)
            details.push_back("... and " + std::to_string(unshown) + " more");
        return {RuleResult::Fail, function, std::to_string(t.failed) + " of " + std::to_string(total) + " cases failed",
                details};
    }
    if (t.warned > 0)
        return {strict ? RuleResult::Fail : RuleResult::Warn, function,
                std::to_string(total) + " cases; " + std::to_string(t.warned) + " allowed but hazardous", t.warnings};
    return {RuleResult::Ok, function, std::to_string(total) + " cases", {}};
}

PartResult runPart(const ElfFile &elf, const std::string &path, const char *function, const ConformanceOptions &o,
                   FunctionCheck &check, Part part)
{
    PartResult r;
    r.broke = runCalls(elf, path, function, o, check, part, r);
    if (r.broke.empty())
        check.judge(r.tally, part);
    return r;
}

// A part's result as a worker process hands it back: each field as its
// length, ':' and its bytes.
void put(std::string &out, const std::string &s)
{
    out += std::to_string(s.size()) + ':' + s;
}

std::string take(const std::string &in, std::size_t &at)
{
    std::size_t colon = in.find(':', at);
    if (colon == std::string::npos)
        throw std::runtime_error("a worker's result is cut short");
    std::size_t size = std::stoul(in.substr(at, colon - at));
    if (size > in.size() - colon - 1)
        throw std::runtime_error("a worker's result is cut short");
    at = colon + 1 + size;
    return in.substr(colon + 1, size);
}

std::string packed(const PartResult &r)
{
    std::string out;
    put(out, r.broke);
    put(out, std::to_string(r.memoryWatched));
    put(out, r.memoryChanged);
    for (int n : {r.tally.passed, r.tally.failed, r.tally.warned})
        put(out, std::to_string(n));
    for (const std::vector<std::string> *lines : {&r.tally.failures, &r.tally.warnings}) {
        put(out, std::to_string(lines->size()));
        for (const std::string &line : *lines)
            put(out, line);
    }
    return out;
}

PartResult unpacked(const std::string &in)
{
    PartResult r;
    std::size_t at = 0;
    r.broke = take(in, at);
    r.memoryWatched = std::stoul(take(in, at));
    r.memoryChanged = take(in, at);
    for (int *n : {&r.tally.passed, &r.tally.failed, &r.tally.warned})
        *n = std::stoi(take(in, at));
    for (std::vector<std::string> *lines : {&r.tally.failures, &r.tally.warnings}) {
        std::size_t count = std::stoul(take(in, at));
        for (std::size_t i = 0; i < count; ++i)
            lines->push_back(take(in, at));
    }
    return r;
}

// The parts of one check, in order, as one run of all its cases would have
// ended: at the first part that broke, else with every tally added up and
// the first failures and warnings shown.
RuleResult merged(Rule function, const std::vector<PartResult> &parts, bool strict)
{
    Tally all;
    for (const PartResult &p : parts) {
        if (!p.broke.empty())
            return {RuleResult::Fail, function, p.broke, {}};
        all.add(p.tally);
    }
    return verdict(function, all, strict);
}

// What the watcher found of the plug-in's writable memory over every part,
// as a static-state result: the first change of each function that made
// one; unchanged where every part was watched; nothing where one was not.
std::optional<RuleResult> memorySeen(const std::vector<std::vector<PartResult>> &parts, std::size_t checks)
{
    std::vector<std::string> changes;
    bool all = checks > 0;
    std::size_t bytes = 0;
    for (const std::vector<PartResult> &check : parts) {
        for (const PartResult &p : check) {
            all = all && p.memoryWatched > 0;
            bytes = std::max(bytes, p.memoryWatched);
            if (!p.memoryChanged.empty()) {
                changes.push_back(p.memoryChanged);
                break;
            }
        }
    }
    if (!changes.empty()) {
        changes.push_back(kStateHint);
        return RuleResult{RuleResult::Fail, Rule::StaticState, "the macro keeps state between calls", changes};
    }
    if (!all)
        return std::nullopt;
    return RuleResult{RuleResult::Ok, Rule::StaticState,
                      "unchanged by every support function's calls (" + std::to_string(bytes) + " bytes watched)", {}};
}

// ---- The table ----------------------------------------------------------------------

// The fewest parts a check that splits comes in, each still millions of
// calls, so that a child's start costs little beside it.
constexpr std::size_t kMinSweepParts = 8;

// Each support function's check, by its rule in rules.def; the drawing
// wrappers share one, through their table.
std::unique_ptr<FunctionCheck> checkOf(const RuleInfo &rule, std::uint64_t seed)
{
    switch (rule.rule) {
    case Rule::trim1: return trimCheck(seed);
    case Rule::xReadLocal: return deviceCheck(seed, false);
    case Rule::xWriteLocal: return deviceCheck(seed, true);
    case Rule::RGBGray: return greyCheck(seed);
    case Rule::CheckPenParam: return penCheck(seed);
    case Rule::CheckBrushParam: return brushCheck(seed);
#define MACROHOST_WRAPPER_CHECK(name, routine, kind, paint) \
    case Rule::name: return wrapperCheck(seed, #name);
        MACROHOST_WRAPPERS(MACROHOST_WRAPPER_CHECK)
#undef MACROHOST_WRAPPER_CHECK
    default: return nullptr;
    }
}

// Every rule of a function has its check above: the six of the switch and
// one per drawing wrapper.
#define MACROHOST_RULE(name, id, title, description, part) +(RulePart::part == RulePart::Function ? 1 : 0)
constexpr std::size_t kFunctionRules = 0
#include "rules.def"
    ;
#undef MACROHOST_RULE
static_assert(kFunctionRules == 6 + kWrapperCount, "a support function's rule without its check in checkOf");

std::vector<RuleResult> notHere(const ElfFile &elf, const std::string &path, const ConformanceOptions &o)
{
    std::string theirs = targetOf(elf);
    if (theirs.empty())
        return {{RuleResult::Note, Rule::Conformance,
                 "not run: this macrohost cannot load a plug-in for " + machineName(elf.machine, elf.is64), {}}};
    return {{RuleResult::Note, Rule::Conformance,
             "not run here: an " + theirs + " plug-in runs its support functions only in the " + theirs + " macrohost",
             {"run: " + otherMacrohost(o.commandFor, theirs) + " check " + path}}};
}

} // namespace

std::vector<MadeCheck> makeChecks(const ConformanceOptions &o, const std::function<bool(const std::string &)> &wanted)
{
    std::vector<MadeCheck> made;
    for (const RuleInfo &r : allRules())
        if (r.part == RulePart::Function && wanted(r.id))
            made.push_back({&r, checkOf(r, o.seed)});
    return made;
}

std::vector<RuleResult> checkConformance(const ElfFile &elf, const std::string &path, const ConformanceOptions &o,
                                         std::vector<MadeCheck> made)
{
    if (!foreignReason(elf).empty())
        return notHere(elf, path, o);
    // The checks of what the plug-in exports, made before the workers
    // start so that every worker inherits their cases; a slot of results
    // for each, filled once all have run.
    struct Planned {
        const char *function;
        Rule rule;
        std::unique_ptr<FunctionCheck> check;
        std::size_t slot;
    };
    struct Unit {
        std::size_t planned;
        Part part;
    };
    const unsigned jobs = o.jobs == 0 ? processorCount() : o.jobs;
    std::vector<RuleResult> results;
    // The load on its own first: a plug-in whose load runs code of its own
    // has its functions left unrun, as the file's rules leave them where
    // they find such code.
    if (o.load) {
        std::string seen;
        std::string fault = loadWatched(elf, path, o, seen);
        if (!fault.empty())
            return {{RuleResult::Fail, Rule::Load, fault, {}},
                    {RuleResult::Note, Rule::Conformance, "not run: the plug-in failed its load", {}}};
        std::vector<std::string> details;
        if (!seen.empty())
            details.push_back(seen);
        results.push_back({RuleResult::Ok, Rule::Load, "only the loader's own system calls, at load and unload; every name where the tables put it", details});
    }
    std::vector<Planned> planned;
    std::vector<Unit> units;
    std::string absent;
    for (MadeCheck &m : made) {
        const char *id = m.rule->id;
        if (!exportsFunction(elf, id)) {
            absent += (absent.empty() ? "" : ", ") + std::string(id);
            continue;
        }
        results.push_back({RuleResult::Fail, m.rule->rule, "this macrohost has no check of " + std::string(id), {}});
        if (m.check == nullptr)
            continue;
        planned.push_back({id, m.rule->rule, std::move(m.check), results.size() - 1});
    }
    // The checks that split are nearly all the work.  Each comes in at
    // least kMinSweepParts parts, so that no child runs long against
    // --timeout, and in a multiple of how many the workers can run at once
    // beside one for the other checks, so that no lone part is left to
    // run at the end; jobs beyond the processors run nothing sooner.  They
    // start first, for the same reason.  Run one after another, a check
    // runs whole: its parts would only add children to start.
    std::size_t splitting = 0;
    for (const Planned &p : planned)
        splitting += p.check->splits() ? 1 : 0;
    std::size_t partsEach = 1;
    if (jobs > 1 && splitting > 0) {
        std::size_t workers = std::min<std::size_t>(jobs, processorCount());
        std::size_t atOnce = workers > splitting + 1 ? (workers - 1) / splitting : 1;
        partsEach = (kMinSweepParts + atOnce - 1) / atOnce * atOnce;
    }
    for (bool split : {true, false})
        for (std::size_t c = 0; c < planned.size(); ++c)
            if (planned[c].check->splits() == split)
                for (std::size_t i = 0, n = split ? partsEach : 1; i < n; ++i)
                    units.push_back({c, {i, n}});
    std::vector<std::string> ran =
        runInWorkers(units.size(), jobs, [&](std::size_t u) {
            const Planned &p = planned[units[u].planned];
            return packed(runPart(elf, path, p.function, o, *p.check, units[u].part));
        });
    std::vector<std::vector<PartResult>> parts(planned.size());
    for (std::size_t u = 0; u < units.size(); ++u)
        parts[units[u].planned].push_back(unpacked(ran[u]));
    for (std::size_t i = 0; i < planned.size(); ++i)
        results[planned[i].slot] = merged(planned[i].rule, parts[i], o.strict);
    std::optional<RuleResult> memory = memorySeen(parts, planned.size());
    if (memory)
        results.push_back(std::move(*memory));
    if (!results.empty() && !sandboxNote().empty())
        results.push_back({RuleResult::Note, Rule::Conformance, sandboxNote(), {}});
    if (!absent.empty())
        results.push_back({RuleResult::Note, Rule::Conformance, "not run for what it does not export: " + absent, {}});
    return results;
}

} // namespace macrohost
