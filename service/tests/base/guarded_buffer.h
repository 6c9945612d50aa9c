#ifndef MIRELO_BASE_GUARDED_BUFFER_H
#define MIRELO_BASE_GUARDED_BUFFER_H

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// A copy of some bytes that ends right before an inaccessible page: reading
// one byte past the end crashes the test, in the plain build too.
class GuardedBuffer {
public:
    GuardedBuffer(const void *data, size_t size)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        total_ = (size + page - 1) / page * page + page;
        void *mem = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            mem_ = nullptr;
            return;
        }
        mem_ = static_cast<uint8_t *>(mem);
        mprotect(mem_ + total_ - page, page, PROT_NONE);
        data_ = mem_ + total_ - page - size;
        if (size) memcpy(data_, data, size);
    }
    ~GuardedBuffer()
    {
        if (mem_) munmap(mem_, total_);
    }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    const uint8_t *data() const { return data_; }
    bool ok() const { return mem_ != nullptr; }

private:
    uint8_t *mem_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t total_ = 0;
};

#endif
