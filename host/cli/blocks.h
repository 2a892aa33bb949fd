// The memory blocks of --mem: laid against inaccessible pages, shared with
// the sandboxed child, printed afterwards.
#ifndef MACROHOST_BLOCKS_H
#define MACROHOST_BLOCKS_H

#include "guarded_block.h"
#include "parse.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace macrohost {

struct Block {
    BlockDef def;
    GuardedBlock memory;

    // Element i, in the target's byte order.
    unsigned long long element(std::size_t i) const;
};

// The --mem texts; a name given twice is BadInput.
std::vector<BlockDef> parseBlocks(const std::vector<std::string> &texts);
// The --read-only names; one that names no block is BadInput.
std::set<std::string> readOnlyNames(const std::vector<std::string> &names, const std::vector<BlockDef> &defs);

// The blocks laid flush against `edge`, their values in, the read-only ones
// protected.
std::vector<Block> layBlocks(const std::vector<BlockDef> &defs, Edge edge, const std::set<std::string> &readOnly = {});

BlockLookup lookupIn(const std::vector<Block> &blocks);

// "NAME: 1 2 3", at most `show` values (0: all) and how many more.
std::string blockLine(const Block &block, const char *prefix, std::size_t show);

// Where an address lies among the blocks, or "".
std::string whereInBlocks(const std::vector<Block> &blocks, std::uintptr_t addr);

// Whether count pairs of 32-bit words at `at` (at least one) lie in one block.
bool pointsInBlock(const std::vector<Block> &blocks, std::uintptr_t at, std::int32_t count);

} // namespace macrohost

#endif
