// xReadLocal and xWriteLocal on arbitrary names and words: one call of the
// operation's own slot, with the row's code and kind, exactly when the
// trimmed name is in the table, and the words and result unchanged.
#include "fuzz_common.h"

#include <vector>

namespace {

using macrohost::rules::DeviceRow;

// The row the call must have found: the one of the name as this SDK's
// library trims it (a name over the bound trims to "", which finds none).
std::vector<const DeviceRow *> allowedRows(const std::string &name, bool write)
{
    return {macrohost::rules::plainLookup(macrohost::rules::libraryTrim(name), write)};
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

    const char *op = write ? "xWriteLocal" : "xReadLocal";
    std::string trimmed = macrohost::rules::plainTrim(name);
    std::string what = std::string(op) + "(\"" + trimmed.substr(0, 40) + "\")";
    bool matched = false;
    for (const DeviceRow *row : allowedRows(name, write)) {
        if (row == nullptr) {
            matched = matched || (host.calls().empty() && result == 0);
            continue;
        }
        std::vector<std::int64_t> want = {row->code, row->kind, p[0], p[1], p[2], p[3]};
        matched = matched || (host.calls().size() == 1 &&
                              host.calls()[0].slot == (write ? macrohost::kWriteLocal : macrohost::kReadLocal) &&
                              host.calls()[0].args == want && result == hostResult);
    }
    std::string made;
    for (const macrohost::HostCall &c : host.calls())
        made += "\n    " + macrohost::describe(c);
    FUZZ_CHECK(matched, what + " gave " + std::to_string(result) + ", the host " + std::to_string(hostResult) +
                            ", and made " + std::to_string(host.calls().size()) + " host calls:" + made);
    return 0;
}
