#ifndef CMS_NAL_BIT_READER_H
#define CMS_NAL_BIT_READER_H

// Most-significant-bit-first reader over a NAL unit for the picture-size
// parsers: u(n), ue(v) and se(v) of H.264 and H.265. With unescape set, the
// emulation-prevention bytes (the 03 of 00 00 03) are skipped as they are
// met; without it the bytes are read as they stand, and a reader may start at
// any bit. Every read past the end fails, and a failure sticks.

#include <stddef.h>
#include <stdint.h>

namespace cms {

class NalBitReader {
public:
    NalBitReader(const uint8_t *data, size_t size, bool unescape) : NalBitReader(data, size, unescape, 0) {}
    // Starts startBit bits into the data (without unescaping only).
    NalBitReader(const uint8_t *data, size_t size, bool unescape, uint64_t startBit)
        : p_(data), size_(data != nullptr ? size : 0), unescape_(unescape)
    {
        if (startBit == 0) return;
        if (unescape || startBit > static_cast<uint64_t>(size_) * 8) {
            ok_ = false;
            return;
        }
        pos_ = static_cast<size_t>(startBit / 8);
        const int into = static_cast<int>(startBit % 8);
        if (into != 0) {
            cur_ = p_[pos_++];
            bitsLeft_ = 8 - into;
        }
    }

    bool ok() const { return ok_; }
    // Bits consumed from the start of the data (without unescaping).
    uint64_t bitPos() const { return static_cast<uint64_t>(pos_) * 8 - static_cast<uint64_t>(bitsLeft_); }

    // n <= 32 bits.
    uint32_t u(int n)
    {
        if (n > 32) ok_ = false;
        uint32_t v = 0;
        for (int i = 0; i < n && ok_; ++i) v = (v << 1) | bit();
        return ok_ ? v : 0;
    }
    bool skip(unsigned n)
    {
        while (n-- > 0 && ok_) bit();
        return ok_;
    }
    // Exp-Golomb; more than 31 leading zeros is no valid 32-bit value.
    uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) ok_ = false;
        }
        if (!ok_) return 0;
        const uint64_t v = (1ULL << zeros) - 1 + u(zeros);
        return ok_ ? static_cast<uint32_t>(v) : 0;
    }
    // 0, 1, -1, 2, -2, ... for ue(v) 0, 1, 2, 3, 4, ...
    int32_t se()
    {
        const uint32_t k = ue();
        if (k & 1) return static_cast<int32_t>((k >> 1) + 1);
        return -static_cast<int32_t>(k >> 1);
    }

private:
    uint32_t bit()
    {
        if (!ok_) return 0;
        if (bitsLeft_ == 0 && !nextByte()) return 0;
        --bitsLeft_;
        return (cur_ >> bitsLeft_) & 1;
    }
    bool nextByte()
    {
        if (unescape_ && pos_ < size_ && zeros_ >= 2 && p_[pos_] == 3) {
            ++pos_;
            zeros_ = 0;
        }
        if (pos_ >= size_) {
            ok_ = false;
            return false;
        }
        cur_ = p_[pos_++];
        zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
        bitsLeft_ = 8;
        return true;
    }

    const uint8_t *p_;
    size_t size_;
    bool unescape_;
    size_t pos_ = 0;
    int zeros_ = 0;
    uint8_t cur_ = 0;
    int bitsLeft_ = 0;
    bool ok_ = true;
};

}  // namespace cms

#endif
