#ifndef RUXLINK2_RUNTIME_SMART_BUFF_H
#define RUXLINK2_RUNTIME_SMART_BUFF_H

// Growable, reference-counted byte buffer. The storage always has 9 spare
// bytes behind the length (room for a packet tail and a terminating zero), and
// a recycled buffer keeps its storage.

#include "ref_pool.h"

namespace RUX2 {

class CSmartBuff : public IRuxBuff, public CRef {
public:
    CSmartBuff() {}
    ~CSmartBuff() override;

    unsigned char *ChangePoint(int len) override;
    unsigned char *GetBuff() override { return data_; }
    int GetLen() override { return len_; }
    int GetMaxLen() override { return cap_; }
    void Zero() override;
    void FreeMem() override;
    void Reset() override {}
    void Bind(unsigned char *data, int len) override;
    int Pop(unsigned char *out, int len) override;
    void AppendBuff(unsigned char *data, int len) override;
    void Destroy() override { Release(); }
    long AddLife() override { return AddRef(); }

    const unsigned char *Data() const { return data_; }
    int Len() const { return len_; }

    static constexpr int kSpare = 9;

protected:
    unsigned char *data_ = nullptr;
    int len_ = 0;
    int cap_ = 0;
};

}  // namespace RUX2

#endif
