// xReadLocal and xWriteLocal on arbitrary names and words: one call of the
// operation's own slot, with the row's code and kind, exactly when the
// trimmed name is in the table, and the words and result unchanged.
#include "fuzz_common.h"

#include <vector>

namespace {

struct Row {
    const char *name;
    std::int32_t code;
    std::int32_t kind;
};

// Row 7 is spelt "LW.B" for reading and "LW.b" for writing.
std::vector<Row> rows(bool write)
{
    const char *names[] = {"LW",   "LB",    "RW",    "RB",    "RWI", "RBI",
                           write ? "LW.b" : "LW.B",  "ERW0",  "ERW1", "ERW2",
                           "ERWI0", "ERWI1", "ERWI2", "FRW",   "FRB", "FRWI", "FRBI"};
    std::vector<Row> table;
    std::int32_t code = 255;
    for (const char *n : names) {
        std::string s = n;
        bool bit = s.find_first_of("Bb") != std::string::npos;
        table.push_back({n, code--, bit ? 0 : 2});
    }
    return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    bool write = in.take<std::uint8_t>() & 1;
    std::int32_t p[4];
    for (std::int32_t &w : p)
        w = in.take<std::int32_t>();
    std::int32_t hostResult = in.take<std::int32_t>();
    std::string name = in.rest();

    macrohost::RecordingHost host;
    host.setResult(hostResult);
    host.setDepths({16});
    const macrohost::PluginApi &lib = fuzz::lib();
    XLocalFn fn = write ? lib.xWriteLocal : lib.xReadLocal;
    std::int32_t result = fn(host.table(), name.c_str(), p[0], p[1], p[2], p[3]);

    static const std::vector<Row> readRows = rows(false), writeRows = rows(true);
    const Row *row = nullptr;
    std::string trimmed = fuzz::referenceTrim(name);
    for (const Row &r : write ? writeRows : readRows)
        if (row == nullptr && trimmed == r.name)
            row = &r;
    const char *op = write ? "xWriteLocal" : "xReadLocal";
    if (row == nullptr) {
        FUZZ_CHECK(host.calls().empty(), std::string(op) + " of an unknown name called " +
                                             macrohost::describe(host.calls()[0]));
        FUZZ_CHECK(result == 0, std::string(op) + " of an unknown name gave " + std::to_string(result));
        return 0;
    }
    FUZZ_CHECK(host.calls().size() == 1, std::string(op) + "(\"" + trimmed + "\") made " +
                                             std::to_string(host.calls().size()) + " host calls");
    const macrohost::HostCall &c = host.calls()[0];
    std::vector<std::int64_t> want = {row->code, row->kind, p[0], p[1], p[2], p[3]};
    FUZZ_CHECK(c.slot == (write ? macrohost::kWriteLocal : macrohost::kReadLocal),
               std::string(op) + " called " + macrohost::describe(c));
    FUZZ_CHECK(c.args == want, std::string(op) + "(\"" + trimmed + "\") sent " + macrohost::describe(c));
    FUZZ_CHECK(result == hostResult, std::string(op) + " gave " + std::to_string(result) +
                                         ", the host " + std::to_string(hostResult));
    return 0;
}
