// Memory that a sandboxed child and its parent both see: an anonymous
// shared mapping made before the fork.  What the child writes there is what
// the parent reads afterwards; nothing else crosses back.
#ifndef MACROHOST_SHARED_MEMORY_H
#define MACROHOST_SHARED_MEMORY_H

#include <cstddef>
#include <new>
#include <type_traits>

namespace macrohost {

class SharedMemory {
public:
    // `bytes` zero-filled bytes; throws std::bad_alloc when they cannot be mapped.
    explicit SharedMemory(std::size_t bytes);
    ~SharedMemory();
    SharedMemory(SharedMemory &&other) noexcept;
    SharedMemory &operator=(SharedMemory &&other) noexcept;
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;

    void *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void *data_ = nullptr;
    std::size_t size_ = 0;
};

// One object of a trivially copyable type in shared memory, zero-filled.
template <typename T> class Shared {
    static_assert(std::is_trivially_copyable_v<T>, "only plain data crosses between the processes");

public:
    Shared() : memory_(sizeof(T)) {}
    T *operator->() const { return static_cast<T *>(memory_.data()); }
    T &operator*() const { return *static_cast<T *>(memory_.data()); }
    T *get() const { return static_cast<T *>(memory_.data()); }

private:
    SharedMemory memory_;
};

// `count` objects of a trivially copyable type in shared memory, zero-filled.
template <typename T> class SharedArray {
    static_assert(std::is_trivially_copyable_v<T>, "only plain data crosses between the processes");

public:
    explicit SharedArray(std::size_t count) : memory_(count == 0 ? sizeof(T) : count * sizeof(T)), count_(count) {}
    T &operator[](std::size_t i) const { return static_cast<T *>(memory_.data())[i]; }
    T *data() const { return static_cast<T *>(memory_.data()); }
    std::size_t size() const { return count_; }

private:
    SharedMemory memory_;
    std::size_t count_;
};

} // namespace macrohost

#endif
