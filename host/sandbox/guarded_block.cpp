/*
 * Places a block of memory between two inaccessible pages, so that a access running over the
 * chosen edge faults at once. The slack left in the data pages is filled with a known pattern,
 * which shows writes past the other edge. Live blocks are kept in a process-wide list, through
 * which a fault address can be put into words.
 */
#include "guarded_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace macrohost {

namespace {

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The guard bytes follow no short period, so that a macro that moves them
// about (a shift running past the end) still changes some of them.
unsigned char guardByte(std::size_t i)
{
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 0x9E3779B9u;
    return static_cast<unsigned char>(x >> 24 ^ x >> 11);
}

// The blocks alive in this process, for reports of a fault's address.
std::vector<const GuardedBlock *> &liveBlocks()
{
    static std::vector<const GuardedBlock *> blocks;
    return blocks;
}

// Erasing by value does nothing if the block is not listed.
void forget(const GuardedBlock *b)
{
    std::vector<const GuardedBlock *> &live = liveBlocks();
    live.erase(std::remove(live.begin(), live.end(), b), live.end());
}

} // namespace

GuardedBlock::GuardedBlock(std::size_t bytes, Edge edge, std::string name)
    : size_(bytes), edge_(edge), name_(std::move(name))
{
    // An empty request becomes one byte, so there is always a data page to protect.
    if (bytes == 0)
        size_ = bytes = 1;
    std::size_t page = pageSize();
    // The data pages and the two guard pages must fit a size_t.
    if (bytes > SIZE_MAX - 3 * page)
        throw std::bad_alloc();
    // Rounds up to whole pages. With 4096-byte pages, 5000 bytes take 2 data pages and 4 in all,
    // leaving 3192 bytes of slack.
    std::size_t dataPages = (bytes + page - 1) / page;
    mapSize_ = (dataPages + 2) * page;
    // Everything starts inaccessible and only the middle is opened below, so the outer pages stay
    // as guards. MAP_SHARED lets a parent see what a forked child writes.
    void *p = mmap(nullptr, mapSize_, PROT_NONE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    map_ = static_cast<unsigned char *>(p);
    unsigned char *first = map_ + page;
    if (mprotect(first, dataPages * page, PROT_READ | PROT_WRITE) != 0) {
        munmap(map_, mapSize_);
        throw std::bad_alloc();
    }
    guardSize_ = dataPages * page - bytes;
    if (edge == Edge::End) {
        // Shifting the data by the slack puts its last byte right against the upper guard page.
        data_ = first + guardSize_;
        guard_ = first;
    } else {
        data_ = first;
        guard_ = first + bytes;
    }
    for (std::size_t i = 0; i < guardSize_; ++i)
        guard_[i] = guardByte(i);
    liveBlocks().push_back(this);
}

// The mapping itself stays where it is, so addresses already handed out remain valid.
GuardedBlock::GuardedBlock(GuardedBlock &&other) noexcept
    : map_(other.map_), mapSize_(other.mapSize_), data_(other.data_), size_(other.size_),
      edge_(other.edge_), guard_(other.guard_), guardSize_(other.guardSize_), name_(std::move(other.name_)),
      readOnly_(other.readOnly_)
{
    // A null map_ tells the other object's destructor to leave the mapping and the list alone.
    other.map_ = nullptr;
    other.mapSize_ = 0;
    std::replace(liveBlocks().begin(), liveBlocks().end(), static_cast<const GuardedBlock *>(&other),
                 static_cast<const GuardedBlock *>(this));
}

GuardedBlock::~GuardedBlock()
{
    if (map_ != nullptr) {
        munmap(map_, mapSize_);
        forget(this);
    }
}

void GuardedBlock::makeReadOnly()
{
    std::size_t page = pageSize();
    // Covers the data pages, slack included, but not the two guard pages.
    if (mprotect(map_ + page, mapSize_ - 2 * page, PROT_READ) != 0)
        throw std::bad_alloc();
    readOnly_ = true;
}

// The pattern is computed again from the index, so no copy is kept. A byte overwritten with its
// own value does not count.
std::size_t GuardedBlock::guardBytesChanged() const
{
    std::size_t changed = 0;
    for (std::size_t i = 0; i < guardSize_; ++i)
        changed += guard_[i] != guardByte(i);
    return changed;
}

std::string GuardedBlock::whereIs(std::uintptr_t addr) const
{
    std::uintptr_t start = address();
    std::uintptr_t end = start + size_;
    // The slack plus one guard page is the furthest distance still put down to this block.
    std::uintptr_t reach = pageSize() + guardSize_;
    std::string block = name_.empty() ? "a GuardedBlock of " + std::to_string(size_) + " bytes" : "block '" + name_ + "'";
    std::string of = " (offset " + std::to_string(static_cast<std::intptr_t>(addr - start)) + " of " +
                     std::to_string(size_) + " bytes)";
    if (addr >= start && addr < end)
        return "inside " + block + of + (readOnly_ ? ", which is read-only" : "");
    if (addr == end)
        return "the first byte past the end of " + block + of;
    if (addr > end && addr - end < reach)
        return std::to_string(addr - end) + " bytes past the end of " + block + of;
    // The bound is inclusive here because the guard page's first byte lies exactly that far before
    // an end-aligned block.
    if (addr < start && start - addr <= reach)
        return std::to_string(start - addr) + (start - addr == 1 ? " byte" : " bytes") +
               " before the start of " + block;
    return "";
}

// Returns the first live block's answer, or empty text if none is near.
std::string GuardedBlock::whereIsAny(std::uintptr_t addr)
{
    for (const GuardedBlock *b : liveBlocks()) {
        std::string where = b->whereIs(addr);
        if (!where.empty())
            return where;
    }
    return "";
}

} // namespace macrohost
