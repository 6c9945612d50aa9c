/*
 * Gives the tests a buffer whose last byte sits right before an inaccessible page, so an overrun
 * faults at once.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "guarded_buffer.h"

namespace orvane_test {

GuardedBuffer::GuardedBuffer(size_t size) : size_(size)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages and size 100 this is 4096 + 4096 = 8192 bytes, so data_ is mem_ + 3996.
    total_ = (size + page - 1) / page * page + page;
    void *mem = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    mem_ = static_cast<uint8_t *>(mem);
    mprotect(mem_ + total_ - page, page, PROT_NONE);
    data_ = mem_ + total_ - page - size;
}

GuardedBuffer::~GuardedBuffer()
{
    if (mem_) munmap(mem_, total_);
}

}  // namespace orvane_test
