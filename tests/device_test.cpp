/*
 * Calls a plug-in's read and write entry points by name and checks what reaches a recording host.
 * Each call goes through the Device fixture, mostly with an Operation that picks the entry point,
 * the host slot it must reach and the column of kRows that holds its names. A known name must lead
 * to one host call, with the row's code and kind ahead of the four words, and the host's result
 * must come back. An unknown name must give 0 and leave the host uncalled.
 */
#include "plugin_fixture.h"

#include <string>
#include <vector>

using macrohost::HostCall;
using macrohost::RecordingHost;
using testing_support::EveryPlugin;

namespace {

using Row = macrohost::rules::DeviceRow;
const auto &kRows = macrohost::rules::kDeviceRows;

struct Operation {
    const char *name;
    XLocalFn macrohost::PluginApi::*fn;
    int slot;
    // A row can have one spelling for reading and another for writing, so each operation points at
    // the column its lookups must match.
    const char *Row::*rowName;
};

const Operation kRead = {"xReadLocal", &macrohost::PluginApi::xReadLocal,
                         macrohost::kReadLocal, &Row::readName};
const Operation kWrite = {"xWriteLocal", &macrohost::PluginApi::xWriteLocal,
                          macrohost::kWriteLocal, &Row::writeName};

class Device : public EveryPlugin {
protected:
    // The default words all differ, so a swapped or repeated argument shows up in the recorded
    // call.
    std::int32_t call(const Operation &op, const std::string &name, std::int32_t p1 = 11,
                      std::int32_t p2 = 22, std::int32_t p3 = 33, std::int32_t p4 = 44)
    {
        return (lib().*op.fn)(host.table(), name.c_str(), p1, p2, p3, p4);
    }

    std::string calls() const
    {
        std::string all;
        for (const HostCall &c : host.calls())
            all += describe(c) + "\n";
        return all;
    }

    RecordingHost host;
};

TEST_P(Device, EveryRowIsFoundByItsOwnNameForEachOperation)
{
    for (const Operation *op : {&kRead, &kWrite}) {
        for (const Row &row : kRows) {
            host.clear();
            host.setResult(op->slot, row.code * 3);
            std::string name = row.*(op->rowName);
            EXPECT_EQ(call(*op, name), row.code * 3) << op->name << "(\"" << name << "\")";
            ASSERT_EQ(host.calls().size(), 1u) << op->name << "(\"" << name << "\")\n" << calls();
            const HostCall &c = host.calls()[0];
            EXPECT_EQ(c.slot, op->slot) << op->name << "(\"" << name << "\") called " << describe(c);
            EXPECT_EQ(c.args, (std::vector<std::int64_t>{row.code, row.kind, 11, 22, 33, 44}))
                << op->name << "(\"" << name << "\") called " << describe(c);
        }
    }
}

TEST_P(Device, SpacesAroundTheNameAreTrimmedAndTheWordsPassUnchanged)
{
    host.setResult(macrohost::kReadLocal, 77);
    EXPECT_EQ(call(kRead, "  LW  ", -1, INT32_MIN, INT32_MAX, 0), 77);
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(describe(host.calls()[0]),
              "ReadLocal(255, 2, -1, -2147483648, 2147483647, 0) -> 77");

    host.clear();
    EXPECT_EQ(call(kWrite, " LW.b ", 1, 2, 3, 4), 0);
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(describe(host.calls()[0]), "WriteLocal(249, 0, 1, 2, 3, 4) -> 0");
}

TEST_P(Device, RowSevenIsSpeltDifferentlyForReadingAndWriting)
{
    // Nonzero, so that a 0 below comes from a failed lookup and not from the host.
    host.setResult(5);
    EXPECT_EQ(call(kRead, "LW.B"), 5);
    EXPECT_EQ(call(kRead, "LW.b"), 0);
    EXPECT_EQ(call(kWrite, "LW.b"), 5);
    EXPECT_EQ(call(kWrite, "LW.B"), 0);
    ASSERT_EQ(host.calls().size(), 2u) << calls();
    EXPECT_EQ(host.calls()[0].slot, macrohost::kReadLocal);
    EXPECT_EQ(host.calls()[1].slot, macrohost::kWriteLocal);
}

TEST_P(Device, UnknownNamesGiveZeroAndCallNothing)
{
    host.setResult(99);
    std::vector<std::string> names(std::begin(macrohost::rules::kUnknownNames),
                                   std::end(macrohost::rules::kUnknownNames));
    // 4096 characters in all. A lookup that cut off the X and then trimmed the spaces would be
    // left with LW, a known name, and would call the host.
    names.push_back("LW" + std::string(4093, ' ') + "X");
    for (const Operation *op : {&kRead, &kWrite})
        for (const std::string &name : names)
            EXPECT_EQ(call(*op, name), 0) << op->name << "(\"" << name.substr(0, 20) << "\")";
    EXPECT_TRUE(host.calls().empty()) << calls();
}

TEST_P(Device, HostResultsComeBackUnchanged)
{
    for (std::int32_t result : {-1, 0, 1, INT32_MIN, INT32_MAX}) {
        host.setResult(result);
        EXPECT_EQ(call(kRead, "RB"), result);
        EXPECT_EQ(call(kWrite, "RB"), result);
    }
}

TEST_P(Device, TheLookupUsesTheTrimmedCopyInTheSharedBuffer)
{
    // trim1 returns a pointer into the buffer that later lookups write again, so line shows the
    // newest trimmed name without being assigned anew.
    char *line = lib().trim1("old");
    call(kWrite, "  FRBI ");
    EXPECT_STREQ(line, "FRBI");
    // A name that points into the buffer itself works as any other.
    lib().trim1("  RWI");
    EXPECT_EQ(lib().xReadLocal(host.table(), line, 1, 2, 3, 4), 0);
    ASSERT_EQ(host.calls().size(), 2u);
    // Call 0 was the FRBI write. The code 251 belongs to RWI, so the name survived being trimmed
    // from the buffer into itself.
    EXPECT_EQ(host.calls()[1].args[0], 251);
}

INSTANTIATE_FOR_EVERY_PLUGIN(Device);

} // namespace
