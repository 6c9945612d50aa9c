/*
 * Owns one malloc'd block holding len_ used bytes out of cap_, and each allocation adds kSpare
 * bytes beyond the length and zeroes the last one. ChangePoint sizes the block without keeping its
 * contents, AppendBuff grows it while keeping them, and Pop drops bytes from the front.
 */
#include "smart_buff.h"

#include <stdlib.h>
#include <string.h>

namespace RUX2 {

CSmartBuff::~CSmartBuff() { free(data_); }

unsigned char *CSmartBuff::ChangePoint(int len)
{
    if (len < 0) len = 0;
    // Growing discards the old contents, while a block that is already large enough is reused as
    // it is, so ChangePoint(0) keeps the storage.
    if (cap_ < len + kSpare) {
        free(data_);
        data_ = static_cast<unsigned char *>(malloc(static_cast<size_t>(len) + kSpare));
        cap_ = len + kSpare;
        data_[cap_ - 1] = 0;
    }
    len_ = len;
    return data_;
}

void CSmartBuff::Zero()
{
    if (data_ != nullptr && len_ > 0) memset(data_, 0, static_cast<size_t>(len_));
}

void CSmartBuff::FreeMem()
{
    free(data_);
    data_ = nullptr;
    len_ = 0;
    cap_ = 0;
}

void CSmartBuff::Bind(unsigned char *data, int len)
{
    if (len < 0) len = 0;
    ChangePoint(len);
    if (len > 0) memcpy(data_, data, static_cast<size_t>(len));
}

int CSmartBuff::Pop(unsigned char *out, int len)
{
    // Asking for more than is held returns 0 and changes nothing, and a null out just discards the
    // bytes.
    if (len < 0 || len_ < len) return 0;
    if (len > 0) {
        if (out != nullptr) memcpy(out, data_, static_cast<size_t>(len));
        memmove(data_, data_ + len, static_cast<size_t>(len_ - len));
    }
    len_ -= len;
    return 1;
}

void CSmartBuff::AppendBuff(unsigned char *data, int len)
{
    if (len < 1) return;
    int old = len_;
    if (cap_ < old + len + kSpare) {
        // Grow with room to spare so that a run of appends stays linear.
        size_t want = static_cast<size_t>(old) + static_cast<size_t>(len) + kSpare;
        // Doubling example: with cap_ 109 holding 100 bytes, appending 10 needs 119, so the block
        // becomes 218.
        size_t grown = static_cast<size_t>(cap_) * 2;
        size_t cap = grown > want ? grown : want;
        unsigned char *n = static_cast<unsigned char *>(malloc(cap));
        if (old > 0) memcpy(n, data_, static_cast<size_t>(old));
        n[cap - 1] = 0;
        free(data_);
        data_ = n;
        cap_ = static_cast<int>(cap);
    }
    memcpy(data_ + old, data, static_cast<size_t>(len));
    len_ = old + len;
}

}  // namespace RUX2
