#ifndef ORVANE_TEST_GUARDED_BUFFER_H
#define ORVANE_TEST_GUARDED_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace orvane_test {

// A host buffer that ends right before an inaccessible page: a write one
// byte past its end kills the test, in the plain build too.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *mem_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t size_ = 0, total_ = 0;
};

}  // namespace orvane_test

#endif
