// Memory for a macro to work on, laid against inaccessible pages so that a
// stray access faults at its first byte.  The pages are shared mappings: a
// sandboxed child that writes the block writes what its parent then reads.
//
// A block lies flush against a PROT_NONE page on one edge, its `Edge`, and
// has a PROT_NONE page on the other side too.  The bytes between the block
// and that other page, which no page can cover, hold guard bytes: a write
// there shows in guardBytesChanged(), a read there goes unnoticed.  Lay the
// block once with each edge to catch both.
#ifndef MACROHOST_GUARDED_BLOCK_H
#define MACROHOST_GUARDED_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace macrohost {

enum class Edge {
    End,   // the byte after the block faults
    Start, // the byte before the block faults
};

class GuardedBlock {
public:
    // A block of `bytes` bytes (at least 1), zero-filled, named in reports
    // (unnamed: "a GuardedBlock of N bytes").  Throws std::bad_alloc when
    // the pages cannot be mapped.
    explicit GuardedBlock(std::size_t bytes, Edge edge = Edge::End, std::string name = "");
    ~GuardedBlock();
    GuardedBlock(GuardedBlock &&other) noexcept;
    GuardedBlock &operator=(GuardedBlock &&other) = delete;
    GuardedBlock(const GuardedBlock &) = delete;
    GuardedBlock &operator=(const GuardedBlock &) = delete;

    unsigned char *data() const { return data_; }
    std::size_t size() const { return size_; }
    std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(data_); }
    Edge edge() const { return edge_; }
    const std::string &name() const { return name_; }

    // From now on a write into the block faults; reading it still works.
    void makeReadOnly();
    bool readOnly() const { return readOnly_; }

    // The guard bytes beside the block that no longer hold their pattern.
    std::size_t guardBytesChanged() const;

    // Where addr lies, in words for a report: "inside block 't' (offset 4 of
    // 8 bytes)", "the first byte past the end of block 't' (...)", "2 bytes
    // past the end of ...", "3 bytes before the start of block 't'", or ""
    // when it is not within a page of the block.
    std::string whereIs(std::uintptr_t addr) const;
    // The same for whichever live block addr lies in or beside, or "".
    static std::string whereIsAny(std::uintptr_t addr);

private:
    unsigned char *map_ = nullptr; // the whole mapping, guard pages included
    std::size_t mapSize_ = 0;
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
    Edge edge_;
    // The guard bytes: [guard_, guard_ + guardSize_).
    unsigned char *guard_ = nullptr;
    std::size_t guardSize_ = 0;
    std::string name_;
    bool readOnly_ = false;
};

} // namespace macrohost

#endif
