// The ELF reader and the static rules of check on files that no linker makes.
#include "plugin_fixture.h"

#include "check.h"
#include "check_report.h"
#include "rule_list.h"
#include "elf_file.h"
#include "sanitized.h"
#include "static_rules.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Where a field of the ELF header lies, in a file of either class.
#define kHeaderAt(is64, field) ((is64) ? offsetof(Elf64_Ehdr, field) : offsetof(Elf32_Ehdr, field))

std::string write(const std::string &name, const std::string &bytes)
{
    std::string path = testing_support::privateTempDir() + "/" + name;
    std::string::size_type slash = path.rfind('/');
    mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Reads the built plug-in afresh on each call, so a test can edit its copy without touching the
// file or another test's bytes.
std::string rowshiftBytes()
{
    std::ifstream in(std::string(MACRO_PLUGIN_DIR) + "/rowshift.so", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reports a parse error as a non-fatal failure and returns an empty ElfFile, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
macrohost::ElfFile parsed(const std::string &bytes)
{
    std::string error;
    std::optional<macrohost::ElfFile> f =
        macrohost::parseElfFile(std::vector<unsigned char>(bytes.begin(), bytes.end()), "test.so", error);
    if (!f)
        ADD_FAILURE() << error;
    return f ? *f : macrohost::ElfFile{};
}

// Little-endian fields of a file in memory, 32-bit or 64-bit alike.
struct Fields {
    // A reference, so set() edits the caller's string directly. Positions are plain indexes, which
    // stay valid when the string grows.
    std::string &b;
    bool is64;
    std::uint64_t get(std::size_t at, unsigned n) const
    {
        // Goes from the highest byte down: the bytes 34 12 give 0x12 first, then 0x1234. The cast
        // to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits
        // already read.
        std::uint64_t v = 0;
        for (unsigned i = n; i-- > 0;)
            v = v << 8 | static_cast<unsigned char>(b[at + i]);
        return v;
    }
    void set(std::size_t at, unsigned n, std::uint64_t v)
    {
        // Writes the lowest byte first and drops whatever does not fit in n bytes. With n at most
        // 8 the shift stays below 64 bits.
        for (unsigned i = 0; i < n; ++i)
            b[at + i] = static_cast<char>(v >> (8 * i));
    }
    // The size of an address or offset field, and also of the tag and of the value in a dynamic
    // entry. An entry is therefore 2 * word() long, and its value lies word() after the offset
    // that dynamicEntry returns.
    unsigned word() const { return is64 ? 8 : 4; }
    // The file offset of the PT_DYNAMIC entry with this tag.
    std::size_t dynamicEntry(const macrohost::ElfFile &f, std::int64_t tag) const
    {
        // Returns the first entry with the tag and reads only entries that fit whole into the
        // segment's bytes in the file.
        for (const macrohost::ElfSegment &s : f.segments)
            if (s.type == PT_DYNAMIC)
                for (std::size_t o = s.offset; o + 2 * word() <= s.offset + s.filesz; o += 2 * word())
                    if (static_cast<std::int64_t>(get(o, word())) == tag)
                        return o;
        // Marks the test as failed but lets it run on, with offset 0 as the result.
        ADD_FAILURE() << "no dynamic tag " << tag;
        return 0;
    }
};

// Finds a result by its printed id. The pointer leads into r, so the vector must outlive it; null
// means that the rule gave no result at all, which some tests expect.
const macrohost::RuleResult *rule(const std::vector<macrohost::RuleResult> &r, const std::string &id)
{
    for (const macrohost::RuleResult &x : r)
        if (macrohost::ruleId(x.rule) == id)
            return &x;
    return nullptr;
}

// Joins summary and details, so that a test can search both at once. It accepts null, which lets a
// failure message be built from rule() directly.
std::string all(const macrohost::RuleResult *r)
{
    if (r == nullptr)
        return "(no such rule)";
    std::string text = r->summary;
    for (const std::string &d : r->details)
        text += "\n" + d;
    return text;
}

// A section table that points .dynamic at a doctored copy: the loader reads
// PT_DYNAMIC, where a second constructor stands, while a tool that reads
// the sections sees one.  check reads what the loader reads.
TEST(CheckRules, ReadsTheDynamicSectionTheLoaderReads)
{
    std::string bytes = rowshiftBytes();
    macrohost::ElfFile f = parsed(bytes);
    Fields x{bytes, f.is64};
    auto dynamic = std::find_if(f.sections.begin(), f.sections.end(),
                                [](const macrohost::ElfSection &s) { return s.name == ".dynamic"; });
    ASSERT_NE(dynamic, f.sections.end());
    // Taken before the edit below: the copy has to keep the single constructor, or sections and
    // segments would agree and there would be nothing to detect.
    std::string pristine = bytes.substr(dynamic->offset, dynamic->size);
    std::size_t size = x.dynamicEntry(f, DT_INIT_ARRAYSZ);
    // DT_INIT_ARRAYSZ counts bytes, not entries. Two pointers make 16 in a 64-bit file and 8 in a
    // 32-bit one.
    x.set(size + x.word(), x.word(), 2 * x.word());
    // The copy goes to the end, and the section's header says it is there.
    std::size_t copyAt = bytes.size();
    bytes += pristine;
    std::uint64_t shoff = x.get(kHeaderAt(f.is64, e_shoff), x.word());
    unsigned shentsize = static_cast<unsigned>(x.get(kHeaderAt(f.is64, e_shentsize), 2));
    // The position in f.sections is used as the index into the file's section header table, so
    // this relies on the parser keeping every header, in file order.
    std::size_t index = static_cast<std::size_t>(dynamic - f.sections.begin());
    // Only sh_offset changes: the copy is exactly as long as the original, so the section's size
    // still holds. The header lies at e_shoff plus index times e_shentsize.
    x.set(shoff + index * shentsize + (f.is64 ? offsetof(Elf64_Shdr, sh_offset) : offsetof(Elf32_Shdr, sh_offset)), x.word(), copyAt);

    // The bytes are parsed again because f still describes the unedited file. Two rules must then
    // react: load-time-code counts the entries PT_DYNAMIC gives, and section-table reports that
    // .dynamic says otherwise.
    std::vector<macrohost::RuleResult> r = macrohost::checkStatic(parsed(bytes), "rowshift.so", false);
    ASSERT_NE(rule(r, "load-time-code"), nullptr);
    EXPECT_EQ(rule(r, "load-time-code")->status, macrohost::RuleResult::Fail) << all(rule(r, "load-time-code"));
    EXPECT_NE(all(rule(r, "load-time-code")).find(".init_array holds 2 entries"), std::string::npos)
        << all(rule(r, "load-time-code"));
    EXPECT_EQ(rule(r, "section-table")->status, macrohost::RuleResult::Fail) << all(rule(r, "section-table"));
    EXPECT_NE(all(rule(r, "section-table")).find("section .dynamic"), std::string::npos) << all(rule(r, "section-table"));
}

// Without a section table the file still loads: it is judged from its
// segments, and the support functions run.
TEST(CheckRules, JudgesAFileWithoutSectionsByItsSegments)
{
    std::string bytes = rowshiftBytes();
    macrohost::ElfFile f = parsed(bytes);
    Fields x{bytes, f.is64};
    // All three header fields are cleared together: the table's offset, its entry count and the
    // index of its name section. That is how an ELF file states that it has no section table.
    x.set(kHeaderAt(f.is64, e_shoff), x.word(), 0);
    x.set(kHeaderAt(f.is64, e_shnum), 2, 0);
    x.set(kHeaderAt(f.is64, e_shstrndx), 2, 0);
    std::string path = write("nosections/rowshift.so", bytes);
    std::string error;
    std::optional<macrohost::ElfFile> file = macrohost::readElfFile(path, error);
    ASSERT_TRUE(file) << error;
    EXPECT_TRUE(file->sections.empty());
    macrohost::CheckOptions o;
    // Limits the run to the rules examined here. trim1 is among them because its result comes from
    // running the plug-in's function, which shows that the file still loads.
    o.only = {"file", "soname", "exports", "section-table", "load-time-code", "trim1"};
    macrohost::CheckReport report = macrohost::checkPlugin(*file, path, o);
    EXPECT_EQ(rule(report.results, "soname")->summary, "rowshift.so");
    EXPECT_EQ(rule(report.results, "exports")->status, macrohost::RuleResult::Ok) << all(rule(report.results, "exports"));
    // A missing table is worth a note but is no failure, since the loader does not need it.
    EXPECT_EQ(rule(report.results, "section-table")->status, macrohost::RuleResult::Note);
    // A sanitizer build's plug-ins carry its runtime's constructors.
    if (!macrohost::kSanitizedBuild) {
        EXPECT_EQ(rule(report.results, "load-time-code")->status, macrohost::RuleResult::Ok)
            << all(rule(report.results, "load-time-code"));
    }
    ASSERT_NE(rule(report.results, "trim1"), nullptr);
    EXPECT_EQ(rule(report.results, "trim1")->status, macrohost::RuleResult::Ok) << all(rule(report.results, "trim1"));
}

// A string table with no terminator anywhere: every name is cut at its
// table's end, and the file is reported, never read past.
TEST(CheckRules, CutsNamesOfAnUnterminatedStringTable)
{
    std::string bytes = rowshiftBytes();
    macrohost::ElfFile f = parsed(bytes);
    Fields x{bytes, f.is64};
    std::uint64_t strtab = x.get(x.dynamicEntry(f, DT_STRTAB) + x.word(), x.word());
    std::uint64_t strsz = x.get(x.dynamicEntry(f, DT_STRSZ) + x.word(), x.word());
    // The dynamic section gives the string table as an address. offsetOf turns it into a file
    // offset and is given the full length, so that the whole table has to lie in the file before
    // the loop writes to it.
    std::optional<std::uint64_t> at = f.offsetOf(strtab, strsz);
    ASSERT_TRUE(at);
    // Overwrites every byte, the terminators included, so a name starting anywhere in the table
    // can end only where the table does.
    for (std::uint64_t i = 0; i < strsz; ++i)
        bytes[*at + i] = 'A';
    macrohost::ElfFile damaged = parsed(bytes);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(damaged.dynamicSymbols.empty());
    for (const macrohost::ElfSymbol &s : damaged.dynamicSymbols) {
        EXPECT_TRUE(s.nameCut) << s.name;
        EXPECT_LE(s.name.size(), macrohost::kMaxElfName);
    }
    std::vector<macrohost::RuleResult> r = macrohost::checkStatic(damaged, "rowshift.so", false);
    // With every name turned into a run of 'A', none of the expected exports can be found.
    EXPECT_EQ(rule(r, "exports")->status, macrohost::RuleResult::Fail);
}

// A file the loader cannot read is never loaded: its support functions are
// not run, rather than each reported as crashing.
TEST(CheckRules, DoesNotLoadWhatTheLoaderCannotRead)
{
    std::string bytes = rowshiftBytes();
    macrohost::ElfFile f = parsed(bytes);
    Fields x{bytes, f.is64};
    // Moves the string table's address to a place that no segment of the plug-in covers. The value
    // fits in 31 bits, so it is the same in both file classes. The reader still accepts the file;
    // it is the loader-view rule that must fail.
    x.set(x.dynamicEntry(f, DT_STRTAB) + x.word(), x.word(), 0x7FFFFFF0);
    std::string path = write("unreadable/rowshift.so", bytes);
    std::string error;
    std::optional<macrohost::ElfFile> file = macrohost::readElfFile(path, error);
    ASSERT_TRUE(file) << error;
    macrohost::CheckReport report = macrohost::checkPlugin(*file, path, macrohost::CheckOptions{});
    EXPECT_EQ(rule(report.results, "loader-view")->status, macrohost::RuleResult::Fail);
    // Null is the point here: the support function has no result, not a failed one. The reason
    // stands once, in the summary of conformance.
    EXPECT_EQ(rule(report.results, "trim1"), nullptr);
    ASSERT_NE(rule(report.results, "conformance"), nullptr);
    EXPECT_NE(rule(report.results, "conformance")->summary.find("the loader cannot read"), std::string::npos);
}

// Whatever bytes a file's names hold, the reports stay printable: UTF-8
// passes as it is, control bytes, invalid sequences and characters that
// reorder text are escaped, and line breaks stay line breaks where the
// format has them.
TEST(CheckRules, ReportsEscapeTheBytesOfNames)
{
    macrohost::CheckReport r;
    r.path = "odd\n\xc3\xa9.so";
    // Mixes an escape character, a line break, two bytes that are invalid UTF-8, a valid accented
    // letter and two characters that differ in their last byte: e2 80 a6, an ellipsis that must
    // pass, and e2 80 ae, the right-to-left override that must be escaped. A hex escape in a
    // literal runs on as long as hex digits follow, so the character after each one must not be a
    // hex digit, like the 'g' after \xae.
    r.results.push_back({macrohost::RuleResult::Fail, macrohost::Rule::Exports,
                         "exports \x1b[31mred\nline\xff\x80 caf\xc3\xa9\xe2\x80\xa6 \xe2\x80\xaegnp",
                         {"detail \"quoted\" \\ \x01"}});
    std::string text = macrohost::formatText(r);
    // The four line breaks are the text format's own. Those inside the path and the summary must
    // appear escaped, or the count would be higher.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_NE(text.find("exports \\x1b[31mred\\x0aline\\xff\\x80 caf\xc3\xa9\xe2\x80\xa6 \\xe2\\x80\\xaegnp"),
              std::string::npos)
        << text;
    macrohost::RunSummary run;
    run.version = "1.0.0";
    run.seeded = true;
    run.seed = 42;
    std::string json = macrohost::formatJson({r}, run), junit = macrohost::formatJunit({r}, run),
                sarif = macrohost::formatSarif({r}, run);
    for (const std::string &doc : {json, junit, sarif}) {
        // unsigned char matters: as a signed char, each byte of a UTF-8 sequence would be negative
        // and fail the comparison with 0x20.
        for (unsigned char c : doc)
            ASSERT_TRUE(c >= 0x20 || c == '\n') << "byte " << int(c) << " in\n" << doc;
        EXPECT_NE(doc.find("caf\xc3\xa9\xe2\x80\xa6"), std::string::npos) << doc;
        EXPECT_EQ(doc.find("\xe2\x80\xae"), std::string::npos) << doc;
    }
    // Two layers of escaping show here. The control byte first becomes the four characters \x01,
    // then JSON doubles that backslash, as it does the one already in the detail.
    EXPECT_NE(json.find("\"detail \\\"quoted\\\" \\\\ \\\\x01\""), std::string::npos) << json;
    EXPECT_NE(json.find("red\\nline"), std::string::npos) << json;
    // The break is a character reference because an XML parser turns a raw line break in an
    // attribute into a space.
    EXPECT_NE(junit.find("message=\"exports \\x1b[31mred&#10;line"), std::string::npos) << junit;
    EXPECT_NE(junit.find("<property name=\"seed\" value=\"42\"/>"), std::string::npos) << junit;
    EXPECT_NE(sarif.find("\"$schema\": \"https://docs.oasis-open.org/sarif/"), std::string::npos) << sarif;
    // In a URI the path's line break and both bytes of the accented letter are percent-encoded,
    // one by one.
    EXPECT_NE(sarif.find("\"uri\": \"odd%0A%C3%A9.so\""), std::string::npos) << sarif;
}

// The file offset of the program header of this type, or 0.
std::size_t programHeader(const std::string &bytes, const macrohost::ElfFile &f, std::uint32_t type)
{
    // The cast is needed only because Fields holds a non-const reference; this function calls
    // get() alone, so bytes stays unchanged.
    Fields x{const_cast<std::string &>(bytes), f.is64};
    std::uint64_t phoff = x.get(kHeaderAt(f.is64, e_phoff), x.word());
    unsigned phentsize = static_cast<unsigned>(x.get(kHeaderAt(f.is64, e_phentsize), 2));
    for (std::size_t i = 0; i < f.segments.size(); ++i)
        if (f.segments[i].type == type)
            return static_cast<std::size_t>(phoff + i * phentsize);
    // 0 cannot be mistaken for a match, since the ELF header occupies the start of the file.
    return 0;
}

// One entry that no plug-in needs, to rewrite: the relative relocations'
// count.
std::int64_t spareTag(const macrohost::ElfFile &f)
{
    // The tag depends on the relocation format, RELA in the 64-bit files and REL in the 32-bit
    // ones. Rewriting an existing entry keeps the size of the section and every offset in the file
    // as they were.
    return f.is64 ? DT_RELACOUNT : DT_RELCOUNT;
}

// Files whose dynamic section or program headers the loader would read
// other than a reader of first copies, or with an effect no rule weighs:
// each fails the loader's view, naming what it is.
TEST(CheckRules, FailsWhatTheLoaderWouldReadOtherwise)
{
    // edit changes bytes in place, while f describes the file before the edit. The edits keep the
    // file's length, so offsets taken from f stay right.
    struct Case {
        const char *what;
        void (*edit)(std::string &bytes, const macrohost::ElfFile &f);
        const char *want; // in the loader's view's lines
    };
    const Case cases[] = {
        {"a second DT_STRTAB",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::size_t spare = x.dynamicEntry(f, spareTag(f));
             x.set(spare, x.word(), DT_STRTAB);
             // The value is copied from the first DT_STRTAB, so both entries name the same table
             // and the repetition alone is what has to fail.
             x.set(spare + x.word(), x.word(), x.get(x.dynamicEntry(f, DT_STRTAB) + x.word(), x.word()));
         },
         "DT_STRTAB appears more than once"},
        {"DT_AUXILIARY",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::size_t spare = x.dynamicEntry(f, spareTag(f));
             x.set(spare, x.word(), DT_AUXILIARY);
             // The value of DT_AUXILIARY is an offset into the string table. Borrowing the one
             // from DT_SONAME makes the entry point to a proper name.
             x.set(spare + x.word(), x.word(), x.get(x.dynamicEntry(f, DT_SONAME) + x.word(), x.word()));
         },
         "PT_DYNAMIC holds DT_AUXILIARY: the loader looks the plug-in's symbols up in another library first"},
        {"DT_FILTER",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             x.set(x.dynamicEntry(f, spareTag(f)), x.word(), DT_FILTER);
         },
         "PT_DYNAMIC holds DT_FILTER"},
        {"DT_AUDIT",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             x.set(x.dynamicEntry(f, spareTag(f)), x.word(), DT_AUDIT);
         },
         "PT_DYNAMIC holds DT_AUDIT"},
        {"an unknown tag",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             x.set(x.dynamicEntry(f, spareTag(f)), x.word(), 0x6fff0042);
         },
         "PT_DYNAMIC holds tag 0x6fff0042"},
        {"DT_FLAGS_1 with PIE",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::size_t flags = x.dynamicEntry(f, DT_FLAGS_1) + x.word();
             // The bit is added to the flags already set, so the plug-in's own flags stay and only
             // PIE is new.
             x.set(flags, x.word(), x.get(flags, x.word()) | DF_1_PIE);
         },
         "DT_FLAGS_1 sets PIE"},
        {"DT_FLAGS with an unknown bit",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::size_t flags = x.dynamicEntry(f, DT_FLAGS) + x.word();
             x.set(flags, x.word(), x.get(flags, x.word()) | 0x100);
         },
         "DT_FLAGS sets 0x100"},
        {"a second PT_GNU_STACK",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             // The type is the first four bytes of a program header in both classes. Turning the
             // PT_NOTE header into a second PT_GNU_STACK leaves the number of headers unchanged.
             x.set(programHeader(b, f, PT_NOTE), 4, PT_GNU_STACK);
         },
         "PT_GNU_STACK appears more than once"},
        {"an unknown program header",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             x.set(programHeader(b, f, PT_NOTE), 4, 0x60000042);
         },
         "a program header of type 0x60000042"},
        {"a second trim1",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::uint64_t symtab = *f.offsetOf(x.get(x.dynamicEntry(f, DT_SYMTAB) + x.word(), x.word()), 1);
             std::uint64_t entsize = f.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
             // Indexes into the file's symbol table. The table starts with a null symbol that
             // f.dynamicSymbols does not hold, so position i there is entry i + 1 here, and 0
             // means not found.
             std::uint64_t trim = 0, other = 0;
             for (std::size_t i = 0; i < f.dynamicSymbols.size(); ++i) {
                 if (f.dynamicSymbols[i].name == "trim1")
                     trim = i + 1;
                 if (f.dynamicSymbols[i].name == "DrawPiex")
                     other = i + 1;
             }
             // The name's offset is the first four bytes of a symbol in both classes. After the
             // copy DrawPiex's entry also reads trim1 but keeps its own address, so a lookup by
             // name has two candidates.
             x.set(symtab + other * entsize, 4, x.get(symtab + trim * entsize, 4));
         },
         "trim1 is defined twice"},
        {"a DT_HASH that finds nothing",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::uint64_t hash = *f.offsetOf(x.get(x.dynamicEntry(f, DT_HASH) + x.word(), x.word()), 8);
             // The table starts with the bucket count and the chain count, four bytes each, so the
             // buckets begin at offset 8. A bucket of 0 means an empty chain, and a lookup of any
             // name ends at once. The writes start behind the count, so reading it again in each
             // round gives the same number.
             for (std::uint64_t k = 0; k < x.get(hash, 4); ++k)
                 x.set(hash + 8 + 4 * k, 4, 0);
         },
         "DT_HASH does not find"},
        {"a relocation outside every segment",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::uint64_t rel = *f.offsetOf(x.get(x.dynamicEntry(f, f.is64 ? DT_RELA : DT_REL) + x.word(), x.word()), 1);
             // The address to be written is the first field of a relocation, with or without an
             // addend.
             x.set(rel, x.word(), 0x7ffffff0);
         },
         "a relocation writes at 0x7ffffff0, outside every loaded segment"},
        {"a relocation of a type no plug-in has",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::uint64_t rel = *f.offsetOf(x.get(x.dynamicEntry(f, f.is64 ? DT_RELA : DT_REL) + x.word(), x.word()), 1);
             // The type sits in the low bits of the field after the address, so in a little-endian
             // file its lowest byte comes first. Replacing that single byte keeps the symbol
             // index. Copy relocations belong in executables, not in shared objects.
             x.set(rel + x.word(), 1, f.is64 ? R_X86_64_COPY : R_ARM_COPY);
         },
         "a relocation of type "},
        {"the soname cut by DT_STRSZ",
         [](std::string &b, const macrohost::ElfFile &f) {
             Fields x{b, f.is64};
             std::uint64_t soname = x.get(x.dynamicEntry(f, DT_SONAME) + x.word(), x.word());
             // Ends the table three characters into the soname: of "rowshift.so" only "row" lies
             // inside, and the terminator is outside.
             x.set(x.dynamicEntry(f, DT_STRSZ) + x.word(), x.word(), soname + 3);
         },
         "a name runs to the end of DT_STRTAB (DT_STRSZ) without its NUL"},
    };
    std::string pristine = rowshiftBytes();
    macrohost::ElfFile f = parsed(pristine);
    for (const Case &c : cases) {
        // Each case starts from the unedited bytes, so edits do not add up and a failure belongs
        // to one case alone.
        std::string bytes = pristine;
        c.edit(bytes, f);
        std::vector<macrohost::RuleResult> r = macrohost::checkStatic(parsed(bytes), "rowshift.so", false);
        const macrohost::RuleResult *view = rule(r, "loader-view");
        ASSERT_NE(view, nullptr) << c.what;
        EXPECT_EQ(view->status, macrohost::RuleResult::Fail) << c.what << ": " << all(view);
        EXPECT_NE(all(view).find(c.want), std::string::npos) << c.what << ": " << all(view) << "\nwant: " << c.want;
    }
}

// The writable memory a plug-in keeps is what the loader maps writable,
// whatever its sections and symbols say: more than trim1's buffer, the
// start-up code's and the alignment padding is state.
TEST(CheckRules, JudgesStaticStateFromTheSegments)
{
    // rule is the id of the rule that must fail, and want is a part of its text. A larger size is
    // static state as long as it can be mapped; a size that cannot be mapped is a matter for the
    // loader's view.
    struct Case {
        const char *what;
        std::uint64_t more; // added to the writable PT_LOAD's p_memsz; 0: p_memsz past the address space
        const char *rule, *want;
    };
    const Case cases[] = {
        {"96 bytes more, beyond the padding", 96, "static-state", "bytes stay writable after loading"},
        {"512 MiB more", 512u << 20, "static-state", "bytes stay writable after loading"},
        {"past the address space", 0, "loader-view", "which no process of its target can map"},
    };
    std::string pristine = rowshiftBytes();
    macrohost::ElfFile f = parsed(pristine);
    for (const Case &c : cases) {
        std::string bytes = pristine;
        Fields x{bytes, f.is64};
        std::uint64_t phoff = x.get(kHeaderAt(f.is64, e_phoff), x.word());
        unsigned phentsize = static_cast<unsigned>(x.get(kHeaderAt(f.is64, e_phentsize), 2));
        for (std::size_t i = 0; i < f.segments.size(); ++i) {
            const macrohost::ElfSegment &s = f.segments[i];
            // For the case with 0 the size is 16 less than the whole address space: 2^64 - 16 in a
            // 64-bit file, 0xFFFFFFF0 in a 32-bit one. A segment that starts at address 16 or
            // above then runs past the end.
            std::uint64_t memsz = c.more != 0 ? s.memsz + c.more : f.is64 ? ~std::uint64_t{0} - 0xF : 0xFFFFFFF0u;
            // Only the writable PT_LOAD grows, and only its size in memory. The size in the file
            // stays, so the added bytes are zero-filled memory that no section or symbol
            // describes.
            if (s.type == PT_LOAD && (s.flags & PF_W))
                x.set(phoff + i * phentsize + (f.is64 ? offsetof(Elf64_Phdr, p_memsz) : offsetof(Elf32_Phdr, p_memsz)), x.word(), memsz);
        }
        std::vector<macrohost::RuleResult> r = macrohost::checkStatic(parsed(bytes), "rowshift.so", false);
        ASSERT_NE(rule(r, c.rule), nullptr) << c.what;
        EXPECT_EQ(rule(r, c.rule)->status, macrohost::RuleResult::Fail) << c.what << ": " << all(rule(r, c.rule));
        EXPECT_NE(all(rule(r, c.rule)).find(c.want), std::string::npos) << c.what << ": " << all(rule(r, c.rule));
    }
    // A sanitizer build's plug-ins carry its runtime's data.
    std::vector<macrohost::RuleResult> r = macrohost::checkStatic(f, "rowshift.so", false);
    // The counterpart to the cases above: the unedited plug-in must pass, which shows that the
    // added bytes caused the failures.
    if (!macrohost::kSanitizedBuild) {
        EXPECT_EQ(rule(r, "static-state")->status, macrohost::RuleResult::Ok) << all(rule(r, "static-state"));
    }
}

// ARM code is told from its literal pools by following it from its entry
// points, decoded in the state it runs in: stripped of every symbol, a
// sound plug-in still passes, and one whose code makes a system call still
// fails.
TEST(CheckRules, FollowsArmCodeStrippedOrNot)
{
    macrohost::ElfFile sound = parsed(rowshiftBytes());
    if (sound.machine != EM_ARM)
        GTEST_SKIP() << "x86-64 code is searched byte by byte";
    std::ifstream in(std::string(MACRO_VALIDATOR_DIR) + "/fault_syscall.so", std::ios::binary);
    macrohost::ElfFile faulty = parsed(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    // Four runs, each file with and without its static symbols. The verdict must depend on the
    // code alone, so the sound file passes twice and the faulty one fails twice.
    for (bool stripped : {false, true}) {
        for (macrohost::ElfFile *f : {&sound, &faulty}) {
            // A copy, because clearing the symbols in place would change the file for a later run.
            macrohost::ElfFile file = *f;
            if (stripped)
                file.staticSymbols.clear();
            // Both files are checked under the same file name. Only the system-calls result is
            // examined, so it does not matter what the other rules say about the name.
            std::vector<macrohost::RuleResult> r = macrohost::checkStatic(file, "rowshift.so", false);
            const macrohost::RuleResult *calls = rule(r, "system-calls");
            ASSERT_NE(calls, nullptr);
            bool wantFail = f == &faulty;
            EXPECT_EQ(calls->status, wantFail ? macrohost::RuleResult::Fail : macrohost::RuleResult::Ok)
                << (wantFail ? "fault_syscall.so" : "rowshift.so") << (stripped ? ", stripped: " : ": ") << all(calls);
            if (wantFail) {
                EXPECT_NE(all(calls).find("an svc instruction at 0x"), std::string::npos) << all(calls);
            }
        }
    }
}

// glibc checks every version that DT_VERNEED names, whether a symbol uses
// it or not: one newer than the oldest ARM devices' fails.
TEST(CheckRules, WeighsEveryVersionTheFileNeeds)
{
    std::string bytes = rowshiftBytes();
    macrohost::ElfFile f = parsed(bytes);
    if (f.machine != EM_ARM)
        GTEST_SKIP() << "the version floor is the ARM devices'";
    Fields x{bytes, f.is64};
    std::uint64_t strtab = *f.offsetOf(x.get(x.dynamicEntry(f, DT_STRTAB) + x.word(), x.word()), 1);
    std::uint64_t need = *f.offsetOf(x.get(x.dynamicEntry(f, DT_VERNEED) + x.word(), x.word()), 16);
    bool found = false;
    // Two nested linked lists: one record per needed library, and in each a chain of versions. The
    // next fields are distances from their own record, and 0 marks the last one. That is why both
    // loops have no condition and test for 0 at the end of the body, before the step would add it.
    for (std::uint64_t n = need;; n += x.get(n + offsetof(Elf32_Verneed, vn_next), 4)) {
        // vn_aux counts from the start of its library record too, so it is added to n and not to
        // the start of the table.
        for (std::uint64_t a = n + x.get(n + offsetof(Elf32_Verneed, vn_aux), 4);; a += x.get(a + offsetof(Elf32_Vernaux, vna_next), 4)) {
            std::uint64_t name = strtab + x.get(a + offsetof(Elf32_Vernaux, vna_name), 4);
            // Compares ten bytes, the nine of the name and its terminator, so a longer version
            // that begins the same does not match. The explicit length keeps the terminator in the
            // std::string, which would otherwise stop before it.
            if (bytes.compare(name, 10, std::string("GLIBC_2.4\0", 10)) == 0) {
                // Position 8 is the digit after the dot. The new name has the same length, so the
                // strings that follow it in the table stay where they are.
                bytes[name + 8] = '9';    // GLIBC_2.9
                x.set(a + offsetof(Elf32_Vernaux, vna_other), 2, 0x7ff0); // an index no symbol has
                found = true;
            }
            if (x.get(a + offsetof(Elf32_Vernaux, vna_next), 4) == 0)
                break;
        }
        if (x.get(n + offsetof(Elf32_Verneed, vn_next), 4) == 0)
            break;
    }
    // Without this, a plug-in that no longer needs that version would go through the check
    // unedited, and the failure below would point to the wrong cause.
    ASSERT_TRUE(found) << "rowshift.so needs no GLIBC_2.4";
    std::vector<macrohost::RuleResult> r = macrohost::checkStatic(parsed(bytes), "rowshift.so", false);
    EXPECT_EQ(rule(r, "symbol-versions")->status, macrohost::RuleResult::Fail) << all(rule(r, "symbol-versions"));
    EXPECT_NE(all(rule(r, "symbol-versions")).find("DT_VERNEED names GLIBC_2.9, which no symbol uses"),
              std::string::npos)
        << all(rule(r, "symbol-versions"));
}

TEST(CheckRules, AnotherMachineFailsTheFileRule)
{
    // The file is an ELF header and nothing else. The reader must still accept it, so that the
    // refusal comes from the file rule, with the machine's name in it.
    std::string path = write("i386.so", testing_support::elfHeaderOnly(EM_386));
    std::string error;
    std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
    ASSERT_TRUE(elf) << error;
    std::vector<macrohost::RuleResult> r = macrohost::checkStatic(*elf, path, false);
    // Fatal on purpose, as the next lines read r[0].
    ASSERT_EQ(r.size(), 1u) << "nothing else is checked on a file of another machine";
    EXPECT_EQ(r[0].status, macrohost::RuleResult::Fail);
    EXPECT_NE(r[0].summary.find("32-bit x86"), std::string::npos) << r[0].summary;
}

// A plug-in cut short or with bytes damaged gives an error or a report,
// never a crash, whatever the bytes.
TEST(CheckRules, DamagedFilesNeverCrashTheReader)
{
    std::ifstream in(std::string(MACRO_PLUGIN_DIR) + "/rowshift.so", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(good.size(), 1000u);
    int errors = 0;
    // Starts with an empty file. The step is odd, so the cuts fall at shifting places within the
    // 4-byte and 8-byte fields.
    for (std::size_t cut = 0; cut < good.size(); cut += 97) {
        std::string path = write("cut.so", good.substr(0, cut));
        std::string error;
        std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
        if (elf) {
            // The result is dropped: returning at all is what is tested. A cut may leave enough
            // for the reader to accept the file, and then the rules must cope with the rest.
            macrohost::checkStatic(*elf, path, false);
        } else {
            EXPECT_FALSE(error.empty());
            ++errors;
        }
    }
    // A fixed start value makes the damage the same in every run, so a crash can be reproduced.
    std::uint32_t x = 12345;
    for (int round = 0; round < 300; ++round) {
        std::string bad = good;
        for (int k = 0; k < 8; ++k) {
            // Unsigned arithmetic wraps at 2^32, which serves as the generator's modulus.
            x = x * 1103515245u + 12345u;
            // The position comes from bit 8 upwards because the lowest bits of such a generator
            // repeat after few steps. The remainder keeps it inside the file, and the new byte is
            // the top eight bits.
            bad[(x >> 8) % bad.size()] = static_cast<char>(x >> 24);
        }
        std::string path = write("bad.so", bad);
        std::string error;
        // Both outcomes are fine here, since damage may hit bytes the reader does not look at.
        // Only a file that was accepted goes on to the rules.
        if (std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error))
            macrohost::checkStatic(*elf, path, false);
    }
    // Guards the first loop: if every cut had been accepted, its check for an error text would not
    // have run once.
    EXPECT_GT(errors, 0) << "a file cut short must be reported as damaged";
}

} // namespace

// The manual of check names every rule there is: each rule of the file in
// the first column of its table, each other one in its text.
TEST(CheckRules, TheManualNamesEveryRule)
{
    std::ifstream in(std::string(MACRO_DOCS_DIR) + "/macrohost.md");
    ASSERT_TRUE(in) << MACRO_DOCS_DIR "/macrohost.md";
    // text holds the whole manual, firstColumns only the first cells of the table of file rules.
    std::string text, firstColumns;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        text += line + "\n";
        // rfind with position 0 is a test for a prefix. The header line switches collecting on and
        // is not collected itself; the first later line that does not start with a bar switches it
        // off, so other tables in the manual do not count.
        if (line.rfind("| Rule | What it holds the file to |", 0) == 0)
            inTable = true;
        else if (inTable && line.rfind("|", 0) != 0)
            inTable = false;
        else if (inTable)
            firstColumns += line.substr(0, line.find(" |", 1)) + "\n";
    }
    for (const macrohost::RuleInfo &r : macrohost::allRules()) {
        std::string id = r.id;
        // Rules that apply only to ARM files are listed in the same table, so they are held to it
        // as well.
        bool ofTheFile = r.part == macrohost::RulePart::File || r.part == macrohost::RulePart::ArmFile;
        if (ofTheFile)
            EXPECT_NE(firstColumns.find("`" + id + "`"), std::string::npos) << "the table of file rules lacks " << id;
        else
            EXPECT_NE(text.find(id), std::string::npos) << "docs/macrohost.md does not name the rule " << id;
    }
}
