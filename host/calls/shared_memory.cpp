/*
 * Owns one anonymous mapping that stays shared across a fork; a move hands it over and leaves null
 * behind, so it is unmapped once.
 */
#include "shared_memory.h"

#include <sys/mman.h>

namespace macrohost {

// mmap refuses a length of 0, so an empty request maps one byte and size() gives 1.
SharedMemory::SharedMemory(std::size_t bytes) : size_(bytes == 0 ? 1 : bytes)
{
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    data_ = p;
}

SharedMemory::~SharedMemory()
{
    if (data_ != nullptr)
        munmap(data_, size_);
}

SharedMemory::SharedMemory(SharedMemory &&other) noexcept : data_(other.data_), size_(other.size_)
{
    other.data_ = nullptr;
    other.size_ = 0;
}

SharedMemory &SharedMemory::operator=(SharedMemory &&other) noexcept
{
    // Without this test a self-move would unmap its own memory.
    if (this != &other) {
        if (data_ != nullptr)
            munmap(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

} // namespace macrohost
