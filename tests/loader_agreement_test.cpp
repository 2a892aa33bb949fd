// check against the real loader: every file of the tree's fixtures that
// check's static rules pass is loaded by glibc in a child, and nothing the
// rules forbid may happen there: no library mapped beyond libc and libm, no
// executable stack or writable code, no code of the plug-in's run, no
// crash; and every symbol the loader binds for the file, by its own
// account, is one that check read there, from the library check expects.
#include "check_report.h"
#include "elf_doctor.h"
#include "macrolib_lists.def"
#include "elf_file.h"
#include "plugin_fixture.h"
#include "sanitized.h"
#include "static_rules.h"
#include "format.h"

#include <dirent.h>
#include <signal.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define MACROHOST_TESTS_KNOW_VALGRIND 1
#endif
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <sstream>

namespace {

std::vector<std::string> sharedObjects(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

// The mapped files of this process, those of them mapped both writable
// and executable, whether its stack is executable, and its executable
// ranges.
struct Mappings {
    std::set<std::string> files, writableCode;
    bool executableStack = false;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;

    bool inCode(const void *p) const
    {
        std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
        for (const auto &[from, to] : code)
            if (at >= from && at < to)
                return true;
        return false;
    }
};

Mappings mappings()
{
    Mappings m;
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        if (path == "[stack]")
            m.executableStack = perms.find('x') != std::string::npos;
        else if (!path.empty() && path[0] == '/')
            m.files.insert(path);
        if (perms.find('w') != std::string::npos && perms.find('x') != std::string::npos)
            m.writableCode.insert(path);
        if (perms.find('x') != std::string::npos) {
            std::size_t dash = range.find('-');
            m.code.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                                std::stoull(range.substr(dash + 1), nullptr, 16));
        }
    }
    return m;
}

// What the loader did with the file, in a child: "" when it did nothing the
// rules forbid, else what.
// `canary`, when not 0, is the address in the file of a byte that any of
// the plug-in's code sets when it runs (tests/validator/canary.c).
std::string loadInChild(const std::string &path, const std::string &marker, std::uint64_t canary = 0)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "cannot make a pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("MACRO_MARKER", marker.c_str(), 1);
        setenv("MACRO_AT_LOAD", "open", 1);
        alarm(3);
        Mappings before = mappings();
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        std::string said;
        if (h == nullptr) {
            said = std::string("dlopen failed: ") + dlerror() + "; ";
        } else {
            Mappings after = mappings();
            char real[4096];
            std::string self = realpath(path.c_str(), real) ? real : path;
            for (const std::string &f : after.files)
                if (!before.files.count(f) && f != self)
                    said += "mapped " + f + "; ";
            if (after.executableStack && !before.executableStack)
                said += "made the stack executable; ";
            if (after.writableCode.count(self))
                said += "mapped the file writable and executable; ";
            // The names a host looks up: each must be the file's own code.
#define MACRO_LOOK_UP(name, type)                                                                              \
    {                                                                                                          \
        void *at = dlsym(h, #name);                                                                            \
        Dl_info info;                                                                                          \
        if (at != nullptr && (dladdr(at, &info) == 0 || info.dli_fname == nullptr ||                           \
                              std::string(info.dli_fname) != path))                                            \
            said += #name " resolves outside the file; ";                                                      \
        else if (at != nullptr && !after.inCode(at))                                                           \
            said += #name " resolves to memory that is not code; ";                                            \
        else if (at == nullptr && std::string(#name) == "macro_main")                                          \
            said += #name " is not found; ";                                                                   \
    }
            MACROLIB_DOCUMENTED_NAMES(MACRO_LOOK_UP)
#undef MACRO_LOOK_UP
            struct link_map *map = nullptr;
            if (canary != 0 && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 &&
                *reinterpret_cast<volatile char *>(map->l_addr + canary) != 0)
                said += "code of the plug-in ran at load (its canary); ";
            dlclose(h);
        }
        ssize_t ignored = write(fds[1], said.data(), said.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        said += "the loader went on for 3 s; ";
    else if (WIFSIGNALED(status))
        said += "the loader crashed with signal " + std::to_string(WTERMSIG(status)) + "; ";
    else if (WEXITSTATUS(status) != 0)
        said += "the load ended the process with status " + std::to_string(WEXITSTATUS(status)) + "; ";
    if (access(marker.c_str(), F_OK) == 0)
        said += "code of the plug-in ran at load or unload; ";
    std::remove(marker.c_str());
    return said;
}

std::string baseName(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One line of the loader's LD_DEBUG=bindings account: "binding file F [0]
// to T [0]: normal symbol `NAME' [VERSION]".
struct Binding {
    std::string file, to, name, version;
};

std::optional<Binding> parseBinding(const std::string &line)
{
    std::size_t at = line.find("binding file ");
    std::size_t to = line.find(" to ", at);
    std::size_t colon = line.find(": ", to);
    std::size_t open = line.find('`', colon);
    std::size_t close = line.find('\'', open);
    if (at == std::string::npos || to == std::string::npos || colon == std::string::npos ||
        open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    auto object = [](std::string s) { return s.substr(0, s.rfind(" [")); };
    Binding b;
    b.file = object(line.substr(at + 13, to - at - 13));
    b.to = object(line.substr(to + 4, colon - to - 4));
    b.name = line.substr(open + 1, close - open - 1);
    std::size_t v = line.find(" [", close);
    if (v != std::string::npos && line.back() == ']')
        b.version = line.substr(v + 2, line.size() - v - 3);
    return b;
}

// The symbols glibc binds for the file when a host loads it and looks up
// the documented names, as the loader itself writes them; empty when the
// probe could not run (error says why).
std::vector<Binding> bindingsOf(const std::string &path, std::string &error)
{
    std::string dir = testing_support::privateTempDir() + "/bindings";
    mkdir(dir.c_str(), 0700);
    std::string output = dir + "/load";
    std::vector<std::string> argv;
    std::istringstream emulator(MACRO_LOAD_EMULATOR);
    for (std::string word; emulator >> word;)
        argv.push_back(word);
    bool emulated = !argv.empty();
    if (emulated) {
        // The emulator's own loader reads its environment too: give the
        // settings to the guest alone.
        argv.insert(argv.end(), {"-E", "LD_DEBUG=bindings", "-E", "LD_DEBUG_OUTPUT=" + output});
    }
    argv.push_back(MACRO_LOAD_PROBE);
    argv.push_back(path);
#define MACRO_NAME_ARG(name, type) argv.push_back(#name);
    MACROLIB_DOCUMENTED_NAMES(MACRO_NAME_ARG)
#undef MACRO_NAME_ARG
    pid_t pid = fork();
    if (pid == 0) {
        if (!emulated) {
            setenv("LD_DEBUG", "bindings", 1);
            setenv("LD_DEBUG_OUTPUT", output.c_str(), 1);
        }
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The loader writes to OUTPUT.PID, the pid being the probe's (or the
    // emulator's, which is the same process).
    std::string written = output + "." + std::to_string(pid);
    std::vector<Binding> out;
    std::ifstream in(written);
    for (std::string line; std::getline(in, line);)
        if (std::optional<Binding> b = parseBinding(line))
            out.push_back(*b);
    std::remove(written.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        error = "the probe ended with status " + std::to_string(status);
    else if (out.empty())
        error = "the loader wrote no bindings to " + written;
    return out;
}

// What the loader bound for the file that check did not read there: ""
// when every binding agrees with check's reading of the file.
std::string bindingsCheckDidNotSee(const macrohost::ElfFile &elf, const std::string &path)
{
    std::string error;
    std::vector<Binding> bindings = bindingsOf(path, error);
    if (!error.empty())
        return error;
    std::map<std::string, const macrohost::ElfSymbol *> imports, defined;
    for (const macrohost::ElfSymbol &s : elf.dynamicSymbols)
        (s.defined ? defined : imports)[s.name] = &s;
    std::string said;
    std::set<std::string> documented;
    for (const Binding &b : bindings) {
        if (b.file != path)
            continue;
        std::string to = baseName(b.to);
        if (b.to == path) {
            documented.insert(b.name);
            if (!defined.count(b.name))
                said += "bound `" + b.name + "' to a definition check did not read; ";
            continue;
        }
        auto import = imports.find(b.name);
        if (to != "libc.so.6" && to != "libm.so.6")
            said += "bound `" + b.name + "' to " + b.to + "; ";
        else if (import == imports.end())
            said += "bound `" + b.name + "' from " + to + ", which check did not read as an import; ";
        else if (!b.version.empty() && !import->second->version.empty() &&
                 b.version != import->second->version)
            said += "bound `" + b.name + "' at " + b.version + ", where check read " +
                    import->second->version + "; ";
    }
#define MACRO_EXPECT_OWN(name, type)                                           \
    if (!documented.count(#name))                                              \
        said += "found " #name " elsewhere than in the file; ";
    MACROLIB_DOCUMENTED_NAMES(MACRO_EXPECT_OWN)
#undef MACRO_EXPECT_OWN
    return said;
}

TEST(LoaderAgreement, CheckNeverPassesWhatTheLoaderDoesOtherwise)
{
    std::vector<std::string> files = sharedObjects(MACRO_PLUGIN_DIR);
    for (const char *dir : {MACRO_TESTS_DIR, MACRO_VALIDATOR_DIR, MACRO_ELF_CORPUS_DIR})
        for (const std::string &f : sharedObjects(dir))
            files.push_back(f);
    std::string marker = testing_support::privateTempDir() + "/ran";
    int loaded = 0;
    for (const std::string &path : files) {
        std::string error;
        std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
        if (!elf || macrohost::targetOf(*elf) != macrohost::hostTarget())
            continue;
        bool passes = true;
        for (const macrohost::RuleResult &r : macrohost::checkStatic(*elf, path, false))
            passes = passes && r.status != macrohost::RuleResult::Fail;
        if (!passes)
            continue;
        ++loaded;
        std::string did = loadInChild(path, marker);
        EXPECT_EQ(did, "") << "check passes " << path << ", but the loader: " << did;
        std::string bound = bindingsCheckDidNotSee(*elf, path);
        EXPECT_EQ(bound, "") << "check passes " << path << ", but the loader: " << bound;
    }
    // A sanitizer build's plug-ins need its runtime, which check refuses.
    if (!macrohost::kSanitizedBuild) {
        EXPECT_GT(loaded, 2) << "the plug-ins themselves pass check";
    }
}

// Files that no linker makes, each read by the loader otherwise than its
// tables seem to say: check refuses each with its line, and what glibc's
// loader does with it in a child (with canaries in the plug-in's code) is
// recorded beside it.
TEST(LoaderAgreement, CheckRefusesWhatTheLoaderReadsOtherwise)
{
    // A sanitizer build's plug-ins are laid out by their runtime's flags,
    // not as a plug-in ships.
    if (macrohost::kSanitizedBuild)
        GTEST_SKIP() << "a sanitizer build's plug-ins are not what ships";
    using doctor::Kind;
    struct Case {
        Kind kind;
        const char *name;
        const char *plugin; // in MACRO_TESTS_DIR, or MACRO_PLUGIN_DIR for rowshift.so
        const char *function;
        const char *rule;
        const char *line;   // a regular expression of the rule's details
        const char *loader; // what glibc does, a regular expression, or "" where it is only recorded
    } cases[] = {
        {Kind::SegmentsOutOfOrder, "segments out of order", "rowshift.so", "", "loader-view",
         "comes after the one at 0x[0-9a-f]+: the loader maps segments out of their order", ""},
        {Kind::SegmentsOverlap, "overlapping segments", "rowshift.so", "", "loader-view", "share memory", ""},
        {Kind::HiddenWeakImport, "hidden weak import", "hostile_load.so", "atLoad", "loader-view",
         "the undefined symbol __gmon_start__ has the value", "code of the plug-in ran"},
        {Kind::SecondConstructor, "second constructor relocation", "hostile_load.so", "atLoad", "loader-view",
         "two relocations write at 0x[0-9a-f]+: the loader applies both", ""},
        {Kind::SecondDestructor, "second destructor relocation", "hostile_load.so", "atLoad", "loader-view",
         "two relocations write at 0x[0-9a-f]+: the loader applies both", ""},
        {Kind::RelocatedInit, "relocation into DT_INIT", "hostile_load.so", "atLoad", "loader-view",
         "inside PT_DYNAMIC: the table the loader has read is changed", ""},
        {Kind::RelativeCountOverBound, "relative count over bound slots", "rowshift.so", "", "loader-view",
         "which the loader applies as relative without reading their type", ""},
        {Kind::HashChainBeyond, "hash chain beyond the table", "rowshift.so", "", "loader-view",
         "DT_HASH leads to symbol [0-9]+, beyond", ""},
        {Kind::HashChainLoop, "hash chain loop", "rowshift.so", "", "loader-view",
         "DT_HASH's chains meet symbol [0-9]+ twice", ""},
        {Kind::VersionBeyond, "version index beyond", "rowshift.so", "", "loader-view",
         "version index 32752 lies beyond the [0-9]+ versions", ""},
        {Kind::RelocationsOverlap, "overlapping relocation writes", "rowshift.so", "", "loader-view",
         "two relocations write at 0x[0-9a-f]+ and 0x[0-9a-f]+", ""},
        {Kind::UniqueExport, "unique export", "rowshift.so", "", "exports", "exports macro_main as STB_GNU_UNIQUE", ""},
        {Kind::AbsoluteExport, "absolute export", "rowshift.so", "", "exports",
         "exports macro_main as an absolute value, 0x12345678", "macro_main resolves outside the file"},
        {Kind::HiddenVersionExport, "hidden version export", "rowshift.so", "", "exports",
         "exports macro_main at version index 1 marked hidden", ""},
        {Kind::RelroOverTheBss, "RELRO over the .bss", "rowshift.so", "", "loader-view",
         "makes the zero-filled data of a writable PT_LOAD [(]its [.]bss, from 0x[0-9a-f]+[)] read-only", ""},
        {Kind::DataExport, "data export", "hostile_load.so", "forever", "exports",
         "exports macro_main at 0x[0-9a-f]+, outside every executable segment", "macro_main resolves to memory that is not code"},
    };
    std::string marker = testing_support::privateTempDir() + "/doctored-ran";
    for (const Case &c : cases) {
        std::string dir = std::string(c.plugin) == "rowshift.so" ? MACRO_PLUGIN_DIR : MACRO_TESTS_DIR;
        std::ifstream in(dir + "/" + c.plugin, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string doctored;
        try {
            doctored = doctor::doctor(c.kind, bytes, c.function);
        } catch (const std::exception &e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        std::string path = testing_support::privateTempDir() + "/" + c.plugin;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << doctored;
        std::string error;
        std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
        ASSERT_TRUE(elf) << c.name << ": " << error;
        std::string details;
        for (const macrohost::RuleResult &r : macrohost::checkStatic(*elf, path, false))
            if (macrohost::ruleId(r.rule) == std::string(c.rule) && r.status == macrohost::RuleResult::Fail)
                for (const std::string &d : r.details)
                    details += d + "\n";
        EXPECT_TRUE(std::regex_search(details, std::regex(c.line)))
            << c.name << ": check's " << c.rule << " says:\n" << details << "want: " << c.line;
        std::string did = loadInChild(path, marker);
        RecordProperty(c.name, did.empty() ? "loads it, nothing else" : did);
        std::printf("%s: the loader: %s\n", c.name, did.empty() ? "loads it, nothing else" : did.c_str());
        if (*c.loader != '\0') {
            EXPECT_TRUE(std::regex_search(did, std::regex(c.loader))) << c.name << ": the loader: " << did;
        }
    }
}

// A small random number generator of a fixed seed: the same mutants on
// every run and target.
struct Mutator {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

struct Span {
    std::size_t at, size;
};

// The tables the loader reads, where the file holds them: the program
// headers, PT_DYNAMIC, and the symbol, string, hash, version and
// relocation tables it names.
std::vector<Span> loaderTables(const macrohost::ElfFile &f)
{
    std::vector<Span> out;
    const unsigned char *b = f.bytes.data();
    std::uint64_t phoff = 0, phsize = 0;
    if (f.is64) {
        Elf64_Ehdr h;
        std::memcpy(&h, b, sizeof h);
        phoff = h.e_phoff;
        phsize = std::uint64_t{h.e_phnum} * h.e_phentsize;
    } else {
        Elf32_Ehdr h;
        std::memcpy(&h, b, sizeof h);
        phoff = h.e_phoff;
        phsize = std::uint64_t{h.e_phnum} * h.e_phentsize;
    }
    out.push_back({static_cast<std::size_t>(phoff), static_cast<std::size_t>(phsize)});
    for (const macrohost::ElfSegment &s : f.segments)
        if (s.type == PT_DYNAMIC)
            out.push_back({static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.filesz)});
    auto tag = [&](std::int64_t t) -> std::optional<std::uint64_t> {
        for (const auto &[k, v] : f.dynamic)
            if (k == t)
                return v;
        return std::nullopt;
    };
    std::uint64_t symbols = (f.dynamicSymbols.size() + 1) * (f.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym));
    struct Table {
        std::int64_t at, size;
        std::uint64_t fixed;
    } tables[] = {
        {DT_SYMTAB, 0, symbols}, {DT_HASH, 0, 8 + 4 * (f.dynamicSymbols.size() + 64)}, {DT_GNU_HASH, 0, 64},
        {DT_VERSYM, 0, 2 * (f.dynamicSymbols.size() + 1)}, {DT_VERNEED, 0, 64}, {DT_REL, DT_RELSZ, 0},
        {DT_RELA, DT_RELASZ, 0}, {DT_JMPREL, DT_PLTRELSZ, 0}, {DT_STRTAB, DT_STRSZ, 0},
    };
    for (const Table &t : tables) {
        std::optional<std::uint64_t> addr = tag(t.at);
        std::uint64_t size = t.size != 0 ? tag(t.size).value_or(0) : t.fixed;
        if (!addr || size == 0)
            continue;
        for (std::uint64_t n = size; n > 0; n /= 2)
            if (std::optional<std::uint64_t> o = f.offsetOf(*addr, n)) {
                out.push_back({static_cast<std::size_t>(*o), static_cast<std::size_t>(n)});
                break;
            }
    }
    return out;
}

// The canary plug-in's tables mutated a few bytes at a time, from a fixed
// seed: every mutant that check's file rules pass is loaded by glibc in a
// child, which must do nothing they forbid: no code of the plug-in's run
// (its canary), no crash, no library or mapping beyond what they allow,
// every name the file's own code.  MACRO_MUTANTS sets how many (default
// 300); a mutant that disagrees is kept beside the test for a fixture.
TEST(LoaderAgreement, MutantsThatCheckPassesLoadAsItSays)
{
#if defined(MACROHOST_TESTS_KNOW_VALGRIND)
    // valgrind runs the loader's reads of a damaged table itself, and
    // reports them as the program's errors.
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "under valgrind the loader is not glibc's alone";
#endif
    std::string path = std::string(MACRO_VALIDATOR_DIR) + "/canary.so";
    std::string error;
    std::optional<macrohost::ElfFile> base = macrohost::readElfFile(path, error);
    if (!base)
        GTEST_SKIP() << error << " (sanitizer builds make no fixtures of the file's rules)";
    std::uint64_t canary = 0;
    for (const macrohost::ElfSymbol &s : base->staticSymbols)
        if (s.name == "macrotestCanaryLine")
            canary = s.value + 4095;
    ASSERT_NE(canary, 0u);
    std::vector<Span> spans = loaderTables(*base);
    ASSERT_GE(spans.size(), 6u);
    const char *wanted = std::getenv("MACRO_MUTANTS");
    int count = wanted != nullptr ? std::atoi(wanted) : 300;
    Mutator m{0x9e3779b97f4a7c15ull};
    std::string marker = testing_support::privateTempDir() + "/mutant-ran";
    std::string mutantPath = testing_support::privateTempDir() + "/canary.so";
    int passed = 0;
    for (int i = 0; i < count; ++i) {
        std::vector<unsigned char> bytes = base->bytes;
        std::string changes;
        for (std::size_t k = 0, n = 1 + m.below(3); k < n; ++k) {
            const Span &s = spans[m.below(spans.size())];
            std::size_t at = s.at + m.below(s.size);
            unsigned char was = bytes[at];
            switch (m.below(4)) {
            case 0: bytes[at] = static_cast<unsigned char>(m.next()); break;
            case 1: bytes[at] ^= static_cast<unsigned char>(1u << m.below(8)); break;
            case 2: bytes[at] = 0; break;
            default: bytes[at] = static_cast<unsigned char>(bytes[at] + 1); break;
            }
            changes += "byte " + macrohost::hex(at) + " " + macrohost::hex(was) + " -> " + macrohost::hex(bytes[at]) + "; ";
        }
        std::optional<macrohost::ElfFile> mutant = macrohost::parseElfFile(bytes, "canary.so", error);
        if (!mutant)
            continue;
        bool passes = true;
        for (const macrohost::RuleResult &r : macrohost::checkStatic(*mutant, "canary.so", false))
            passes = passes && r.status != macrohost::RuleResult::Fail;
        if (!passes)
            continue;
        ++passed;
        std::ofstream(mutantPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::string did = loadInChild(mutantPath, marker, canary);
        if (!did.empty()) {
            std::string kept = std::string(MACRO_TESTS_DIR) + "/mutant-" + std::to_string(i) + ".so";
            std::ofstream(kept, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            ADD_FAILURE() << "mutant " << i << " (" << changes << ") passes check, but the loader: " << did
                          << "; kept as " << kept;
        }
    }
    RecordProperty("mutants passing check", passed);
    std::printf("%d of %d mutants pass check's file rules; each loaded as they say\n", passed, count);
}

} // namespace
