/*
 * Turns the --mem texts into block definitions, lays these out as guarded memory holding their
 * values, and answers questions about that memory by name, index or address. Names are checked
 * while parsing, before layBlocks makes any memory. The vector it returns is what the lookup, the
 * printing and the address searches read afterwards.
 */
#include "blocks.h"

namespace macrohost {

unsigned long long Block::element(std::size_t i) const
{
    unsigned long long v = 0;
    // From the highest byte down, so the byte at the lowest address ends up least significant: 34
    // 12 gives 0x12, then 0x1234.
    for (std::size_t b = def.elementSize; b-- > 0;)
        v = v << 8 | memory.data()[i * def.elementSize + b];
    return v;
}

std::vector<BlockDef> parseBlocks(const std::vector<std::string> &texts)
{
    std::vector<BlockDef> defs;
    for (const std::string &text : texts) {
        BlockDef def = parseBlock(text);
        for (const BlockDef &other : defs)
            if (other.name == def.name)
                throw BadInput("--mem gives block '" + def.name + "' twice");
        defs.push_back(std::move(def));
    }
    return defs;
}

std::set<std::string> readOnlyNames(const std::vector<std::string> &names, const std::vector<BlockDef> &defs)
{
    std::set<std::string> out;
    for (const std::string &n : names) {
        bool known = false;
        for (const BlockDef &d : defs)
            known = known || d.name == n;
        if (!known)
            throw BadInput("--read-only '" + n + "' names no --mem block");
        out.insert(n);
    }
    return out;
}

std::vector<Block> layBlocks(const std::vector<BlockDef> &defs, Edge edge, const std::set<std::string> &readOnly)
{
    std::vector<Block> blocks;
    for (const BlockDef &def : defs) {
        Block b{def, GuardedBlock(def.bytes(), edge, def.name)};
        // Least significant byte first, the reverse of element(): 0x1234 in two bytes is stored as
        // 34 12.
        for (std::size_t i = 0; i < def.values.size(); ++i)
            for (std::size_t k = 0; k < def.elementSize; ++k)
                b.memory.data()[i * def.elementSize + k] = static_cast<unsigned char>(def.values[i] >> (8 * k));
        // Only after the values are in, since the loop above writes to the same memory.
        if (readOnly.count(def.name))
            b.memory.makeReadOnly();
        blocks.push_back(std::move(b));
    }
    return blocks;
}

BlockLookup lookupIn(const std::vector<Block> &blocks)
{
    // Holds a reference to the vector, not a copy: the blocks must outlive the lookup.
    return [&blocks](const std::string &name) -> std::optional<BlockPlace> {
        for (const Block &b : blocks)
            if (b.def.name == name)
                return BlockPlace{b.memory.address(), b.memory.size()};
        return std::nullopt;
    };
}

std::string blockLine(const Block &block, const char *prefix, std::size_t show)
{
    std::size_t count = block.def.values.size();
    std::size_t shown = show == 0 || show > count ? count : show;
    std::string line = prefix + block.def.name + ":";
    // Read from the memory and not from def.values, so what a call wrote there is shown.
    for (std::size_t i = 0; i < shown; ++i)
        line += " " + std::to_string(block.element(i));
    if (shown < count)
        line += " ... (" + std::to_string(count - shown) + " more; --show 0 prints all)";
    return line + "\n";
}

std::string whereInBlocks(const std::vector<Block> &blocks, std::uintptr_t addr)
{
    for (const Block &b : blocks) {
        std::string where = b.memory.whereIs(addr);
        if (!where.empty())
            return where;
    }
    return "";
}

bool pointsInBlock(const std::vector<Block> &blocks, std::uintptr_t at, std::int32_t count)
{
    // Widened before multiplying, so the largest count cannot overflow; zero or a negative count
    // is taken as one pair.
    std::uint64_t bytes = std::uint64_t(count < 1 ? 1 : count) * 8;
    for (const Block &b : blocks) {
        std::uintptr_t start = b.memory.address();
        // Compares what is left of the block instead of adding to `at`, which could wrap. In a
        // 32-byte block, 16 bytes in, two pairs fit and three do not.
        if (at >= start && at - start <= b.memory.size() && bytes <= b.memory.size() - (at - start))
            return true;
    }
    return false;
}

} // namespace macrohost
