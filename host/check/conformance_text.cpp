// The checks of the functions that take a name: trim1, xReadLocal and
// xWriteLocal.
#include "call_table.h"
#include "conformance_kit.h"
#include "elf_file.h"
#include "host_log.h"
#include "rules.h"
#include "format.h"

namespace macrohost {

using namespace rules;

namespace {

// ---- trim1 ----------------------------------------------------------------------------

// A name drawn from the bytes that matter to the trim: spaces most of all.
std::string drawnName(CaseRandom &d, std::size_t longest)
{
    // Listed one by one, not as a string literal, so sizeof counts no terminator and a NUL is
    // never drawn; four of the sixteen entries are the space, which makes it a quarter of the
    // draws.
    static const char bytes[] = {' ', ' ', ' ', ' ', 'L', 'W', 'B', '.', 'x', '\t', '\n', '\r', '\x7f', '\x80', '\xa0', '\xff'};
    // The length runs from 0 to longest inclusive, so empty names are drawn too.
    std::size_t n = d.below(static_cast<std::uint32_t>(longest + 1));
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += bytes[d.below(sizeof bytes)];
    return s;
}

std::vector<std::string> trimTexts(std::uint64_t seed)
{
    std::vector<std::string> texts;
    for (const TrimCase &c : kTrimCases)
        texts.push_back(c.in);
    // 4095 bytes and a terminator fill 4096 exactly: the longest result within the bound.
    const std::string x4095(4095, 'x');
    texts.push_back(x4095);
    // 14095 bytes go in but only 4095 are left after trimming, so a long input does not by itself
    // put the result over the bound.
    texts.push_back(std::string(10000, ' ') + x4095);
    texts.push_back(std::string(4090, 'x') + "     ");
    texts.push_back(std::string(4096, 'x'));
    // 4096 bytes whose gap is inside the text, where trimming does not reach; a copy cut at 4095
    // bytes loses the X and ends in spaces.
    texts.push_back("LW" + std::string(4093, ' ') + "X");
    texts.push_back("  " + std::string(6000, 'y') + "  ");
    CaseRandom d(seed, "trim1");
    for (int i = 0; i < 2000; ++i)
        texts.push_back(drawnName(d, i < 1900 ? 24 : 40));
    // The middle is 4088 to 4099 bytes long, so these texts fall on both sides of the 4095-byte
    // bound, with up to 7 spaces at either end.
    for (int i = 0; i < 20; ++i)
        texts.push_back(std::string(d.below(8), ' ') + std::string(4088 + d.below(12), 'z') + std::string(d.below(8), ' '));
    texts.push_back("  AB  CD  "); // the last: its result is handed back in
    return texts;
}

// Every text once, then trim1 of its own last result and of that result
// 2 bytes in: the buffer it returns must take itself as input.
class TrimCheck : public FunctionCheck {
public:
    explicit TrimCheck(std::uint64_t seed)
        : texts_(trimTexts(seed)), arena_(texts_), handBack_(texts_.size()), outs_(texts_.size() + 2)
    {
        // names_ follows the case numbers: the texts first, then the two hand-back cases, which
        // have no entry in texts_ or the arena.
        for (const std::string &t : texts_)
            names_.push_back(shown(t));
        names_.push_back("its own last result");
        names_.push_back("a pointer 2 bytes into its own last result");
    }

    void call(const PluginApi &api, Part) override
    {
        for (std::size_t i = 0; i < outs_.size(); ++i) {
            const char *in = i < handBack_ ? arena_.at(i) : handedBack(i);
            // Only a hand-back case gets here, when the last text's result was NULL: there is no
            // buffer to pass in, so the run ends.
            if (in == nullptr)
                return;
            markCase(i);
            const char *got = api.trim1(in);
            // Where trim1 keeps its buffer, which its calls change, before
            // the first state point.
            if (i == 0)
                markTrimBuffer(got);
            // Stored before the text is read, so that caseName() can still show the pointer if the
            // read faults; handedBack() takes it from here too.
            outs_[i].pointer = reinterpret_cast<std::uintptr_t>(got);
            if (got == nullptr)
                continue;
            // A fault here is macrohost's reading of the plug-in's pointer.
            markCase(i, CaseStep::ReadingResult);
            // Copied at once, because the next call may overwrite the buffer that got points to.
            outs_[i].copyFrom(got);
        }
    }

    std::string caseName(std::size_t i, CaseStep step) const override
    {
        if (i >= names_.size())
            return "";
        if (step == CaseStep::Calling)
            return "trim1(" + names_[i] + ")";
        return "reading what trim1(" + names_[i] + ") returned, " + hex(outs_[i].pointer) +
               ": it points to memory that cannot be read";
    }

    void judge(Tally &t, Part) override
    {
        for (std::size_t i = 0; i < outs_.size(); ++i)
            judgeCase(t, i);
        bool one = true;
        // Compares every pointer with the first. If all were NULL they would agree here, but
        // judgeCase() has already failed each of them.
        for (std::size_t i = 1; i < outs_.size(); ++i)
            one = one && outs_[i].pointer == outs_[0].pointer;
        t.check(one, [] { return std::string("trim1 must return its one buffer every time, showing the newest result"); });
    }

private:
    // Works only in the child that made the calls, where the stored pointer means something. The
    // last text leaves "AB  CD" in the buffer; the first hand-back should leave the same there, so
    // 2 bytes in the second one finds "  CD" and should give "CD".
    const char *handedBack(std::size_t i) const
    {
        const char *last = reinterpret_cast<const char *>(outs_[handBack_ - 1].pointer);
        if (last == nullptr)
            return nullptr;
        return i == handBack_ ? last : last + 2;
    }

    void judgeCase(Tally &t, std::size_t i) const
    {
        const TextCopy &r = outs_[i];
        std::string got = r.value();
        // The hand-back inputs are written out here, as the buffer held them only while the child
        // ran. They depend on the last text of trimTexts(): change that one and these must change
        // with it.
        std::string in = i < handBack_ ? texts_[i] : i == handBack_ ? "AB  CD" : "  CD";
        bool fits = true;
        // want serves only the failure line; the verdict is trimAllows(), since an over-long text
        // has more than one allowed result.
        std::string want = plainTrim(in, &fits);
        bool good = r.pointer != 0 && r.ended && trimAllows(in, got, TrimLevel::AnyPlugin);
        // A hand-back case passes the buffer trim1 itself writes, so its input may change; testing
        // the index first also keeps the arena from being asked for a text it does not have.
        bool same = i >= handBack_ || arena_.unchanged(i);
        t.check(good && same, [&] {
            std::string gave = r.pointer == 0 ? std::string("NULL") : !r.ended ? "a text with no terminator in 4096 bytes" : shown(got);
            return "trim1(" + names_[i] + ") gave " + gave + ", want " + (fits ? shown(want) : "\"\" or " + shown(cutTrim(in))) +
                   (same ? "" : "; it changed its input");
        });
    }

    std::vector<std::string> texts_, names_;
    TextArena arena_;
    std::size_t handBack_; // the first case that hands a result back in
    SharedArray<TextCopy> outs_;
};

// ---- xReadLocal, xWriteLocal -------------------------------------------------------------

struct DeviceCase {
    // The four words passed after the name, which must reach the host call unchanged and in order.
    std::int32_t p[4];
    std::int32_t hostResult;
};

// Makes one of seven changes to a name. The name needs at least two characters, because below()
// takes a remainder by its argument and the inner-space case passes size() - 1. A change may still
// leave a valid name; that does no harm, as judgeCase() looks up whatever text results.
std::string mutated(CaseRandom &d, const std::string &name)
{
    std::string s = name;
    switch (d.below(7)) {
    case 0: { // one letter in the other case
        std::size_t i = d.below(static_cast<std::uint32_t>(s.size()));
        if (s[i] >= 'A' && s[i] <= 'Z')
            s[i] = static_cast<char>(s[i] - 'A' + 'a');
        else if (s[i] >= 'a' && s[i] <= 'z')
            s[i] = static_cast<char>(s[i] - 'a' + 'A');
        break;
    }
    case 1: s.erase(d.below(static_cast<std::uint32_t>(s.size())), 1); break;
    // The position may equal size(), which appends. The literal has 14 characters, so below(14)
    // never picks its terminator.
    case 2: s.insert(d.below(static_cast<std::uint32_t>(s.size() + 1)), 1, "LWRBIEF.b0123X"[d.below(14)]); break;
    // Positions 1 to size() - 1 keep the space strictly inside, where trimming cannot remove it:
    // "LW" can only become "L W".
    case 3: s.insert(1 + d.below(static_cast<std::uint32_t>(s.size() - 1)), 1, ' '); break;
    case 4: s = (d.below(2) ? "\t" : "") + s + (d.below(2) ? "\t" : "\n"); break;
    case 5: s = std::string(d.below(4), ' ') + s + std::string(d.below(4), ' '); break; // still the name
    default: {
        std::size_t n = d.below(7);
        s.clear();
        for (std::size_t i = 0; i < n; ++i)
            s += "LWRBIEF.b0123 "[d.below(14)];
    }
    }
    return s;
}

// Two lists kept in step by add(): names go to a TextArena and words to a SharedArray, and one
// index must find both halves of a case.
struct DeviceCases {
    std::vector<std::string> names;
    std::vector<DeviceCase> words; // the arguments and the host's result of each name's case
    void add(std::string name, DeviceCase c)
    {
        names.push_back(std::move(name));
        words.push_back(c);
    }
};

// Every device name padded, the unknown ones, names over the bound, and
// names mutated from the table's with drawn words.
DeviceCases deviceCases(std::uint64_t seed, bool write)
{
    DeviceCases out;
    int row = 0;
    // Each row gets its own host result, from 1001 up, and four different words, so a swapped
    // argument or a made-up result shows.
    for (const DeviceRow &r : kDeviceRows)
        out.add(std::string("  ") + (write ? r.writeName : r.readName) + " ", {{11, -22, kMin32, kMax32}, 1000 + ++row});
    // An unknown name must give 0 with no host call; the host would answer 99, so a result passed
    // on by mistake differs from 0.
    for (const char *n : kUnknownNames)
        out.add(n, {{1, 2, 3, 4}, 99});
    out.add(write ? "LW.B" : "LW.b", {{1, 2, 3, 4}, 99});
    out.add("LW" + std::string(4093, ' ') + "X", {{1, 2, 3, 4}, 99}); // over the bound: only a cut copy finds "LW"
    out.add("LW" + std::string(5000, 'x'), {{1, 2, 3, 4}, 99});
    // Negative and zero host results must come back as they are, not be treated as errors.
    for (std::int32_t res : {-1, 0, kMin32})
        out.add("LW", {{0, 0, 0, 0}, res});
    CaseRandom d(seed, write ? "xWriteLocal" : "xReadLocal");
    for (int i = 0; i < 3000; ++i) {
        // Draws rows 0 to 16, so the table must keep at least 17.
        const DeviceRow &r = kDeviceRows[d.below(17)];
        std::string name = mutated(d, write ? r.writeName : r.readName);
        // The words are drawn after the name, in this order.
        DeviceCase c{};
        for (std::int32_t &w : c.p)
            w = d.word();
        c.hostResult = d.word();
        out.add(std::move(name), c);
    }
    return out;
}

class DeviceCheck : public FunctionCheck {
public:
    DeviceCheck(std::uint64_t seed, bool write)
        : write_(write), function_(write ? "xWriteLocal" : "xReadLocal"), slot_(write ? kWriteLocal : kReadLocal),
          made_(deviceCases(seed, write)), names_(made_.names), cases_(made_.words), arena_(names_),
          in_(cases_.size()), results_(cases_.size()), log_(cases_.size() * 2 + 64)
    {
        fill(in_, cases_);
        log_.settings().setResult(0);
    }

    void call(const PluginApi &api, Part) override
    {
        XLocalFn fn = write_ ? api.xWriteLocal : api.xReadLocal;
        HostTable host = log_.table();
        for (std::size_t i = 0; i < in_.size(); ++i) {
            const DeviceCase &c = in_[i];
            // Tag and result are set before the call: the tag is how judge() later finds which
            // host calls belong to case i, and the result is what the function should hand back.
            log_.setTag(static_cast<std::uint32_t>(i));
            log_.settings().setResult(c.hostResult);
            markCase(i);
            results_[i] = fn(host, arena_.at(i), c.p[0], c.p[1], c.p[2], c.p[3]);
        }
    }

    std::string caseName(std::size_t i, CaseStep) const override
    {
        return i < names_.size() ? std::string(function_) + "(" + shown(names_[i]) + ")" : "";
    }

    void judge(Tally &t, Part) override
    {
        // One list for each case number, empty where the function called nothing, so calls[i]
        // exists for every case.
        std::vector<std::vector<HostCall>> calls = log_.callsByTag(static_cast<std::uint32_t>(cases_.size()));
        for (std::size_t i = 0; i < cases_.size(); ++i)
            judgeCase(t, i, calls[i]);
    }

private:
    // Whether case i made exactly the call of the row (none for null) and
    // passed its result on.
    bool made(std::size_t i, const std::vector<HostCall> &calls, const DeviceRow *row) const
    {
        // Compares against cases_, this process's own copy, not in_, which is shared with the
        // child.
        const DeviceCase &c = cases_[i];
        if (row == nullptr)
            return results_[i] == 0 && calls.empty();
        // Comparing whole vectors also demands exactly six arguments: the row's code and kind,
        // then the four words, widened with their sign.
        return results_[i] == c.hostResult && calls.size() == 1 && calls[0].slot == slot_ &&
               calls[0].args == std::vector<std::int64_t>{row->code, row->kind, c.p[0], c.p[1], c.p[2], c.p[3]};
    }

    void judgeCase(Tally &t, std::size_t i, const std::vector<HostCall> &calls) const
    {
        const DeviceCase &c = cases_[i];
        bool fits = true;
        // The name is trimmed and looked up by the rules' own plain functions; one over the bound
        // must match no device, whatever the lookup found.
        const DeviceRow *want = plainLookup(plainTrim(names_[i], &fits), write_);
        if (!fits)
            want = nullptr;
        std::string call = std::string(function_) + "(" + shown(names_[i]) + ", " + std::to_string(c.p[0]) + ", " +
                           std::to_string(c.p[1]) + ", " + std::to_string(c.p[2]) + ", " + std::to_string(c.p[3]) + ")";
        // For example "LW", 4093 spaces and "X" make 4096 bytes; cut at 4095 the X is gone and
        // "LW" is found. Exactly that row's call is a warning, which counts as passed, and the
        // return keeps the case from being counted twice. Any other call falls through and fails.
        if (!fits && !made(i, calls, nullptr)) {
            // A trim1 that stops copying at 4095 bytes, as the rules allow,
            // can turn an over-long name into a shorter device name.
            const DeviceRow *cut = plainLookup(cutTrim(names_[i]), write_);
            if (cut != nullptr && made(i, calls, cut)) {
                t.warn([&] {
                    return call + " called " + callsText(calls) + ": a name over the 4095-byte bound, cut by "
                           "trim1, matched the shorter device name " + cQuoted(write_ ? cut->writeName : cut->readName);
                });
                return;
            }
        }
        t.check(made(i, calls, want), [&] {
            std::string wanted = want ? std::string("one ") + slotName(slot_) + "(" + std::to_string(want->code) + ", " +
                                            std::to_string(want->kind) + ", ...) and its result " + std::to_string(c.hostResult)
                                      : "0 and no host call";
            return call + " made " + callsText(calls) + " and gave " + std::to_string(results_[i]) + ", want " + wanted;
        });
    }

    bool write_;
    const char *function_;
    int slot_;
    // Must stay declared before names_ and cases_, which refer into it, and before the arena and
    // arrays built from them, since members are initialised in this order.
    DeviceCases made_;
    const std::vector<std::string> &names_;
    const std::vector<DeviceCase> &cases_;
    TextArena arena_;
    SharedArray<DeviceCase> in_;
    SharedArray<std::int32_t> results_;
    HostLog log_;
};

} // namespace

std::unique_ptr<FunctionCheck> trimCheck(std::uint64_t seed)
{
    return std::make_unique<TrimCheck>(seed);
}

// write selects everything that differs between the two functions: the name column, the host slot,
// the function called and the random stream.
std::unique_ptr<FunctionCheck> deviceCheck(std::uint64_t seed, bool write)
{
    return std::make_unique<DeviceCheck>(seed, write);
}

} // namespace macrohost
