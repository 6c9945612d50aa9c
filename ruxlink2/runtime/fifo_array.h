#ifndef RUXLINK2_RUNTIME_FIFO_ARRAY_H
#define RUXLINK2_RUNTIME_FIFO_ARRAY_H

// Locked FIFO of packet buffers with a byte total, an optional wake-up event
// and an optional byte limit; and the FIFO object the library hands out.

#include <atomic>
#include <deque>
#include <mutex>

#include "linux/rux_lock.h"
#include "rux_buff.h"

namespace RUX2 {

class RuxLibrary;

class CFifoArray : public CLockBase {
public:
    explicit CFifoArray(RuxLibrary *lib, int enable = 1) : CLockBase(enable), lib_(lib) {}
    ~CFifoArray() override { Clear(); }

    int AddBuff(CRuxBuff *b);
    int AddBuff2(CRuxBuff *b);
    // Queues n buffers (each with a reference of its own) under one lock.
    int AddBuffs(CRuxBuff *const *b, int n);
    int __AddBuff(CRuxBuff *b);
    int __AddBuff2(CRuxBuff *b);
    int __AddBuff(const unsigned char *data, int len);
    // Queues copies of the bytes: pieces of `chunk` bytes (one piece when 0).
    int AddBuff(const unsigned char *data, int len, int chunk);
    // The same for the bytes of head followed by those of data, without
    // joining them first; answers the bytes queued.
    int AddBuff(const unsigned char *head, int headLen, const unsigned char *data, int len, int chunk);
    // Queues the bytes of head then data as packets of up to `payload` bytes
    // behind room for a packet header (marked packed), with `share` topping
    // up the last one queued first if the sender has not taken it: the sender
    // sends them as they are instead of copying the bytes again. Answers the
    // bytes queued.
    int AddPacked(const unsigned char *head, int headLen, const unsigned char *data, int len, int payload, bool share);
    // Whether packets of `payload` bytes fit a packet buffer behind its
    // header room, as AddPacked needs.
    static bool Packs(int payload) { return payload > 0 && payload + static_cast<int>(kHeadLen) <= kPacketRoom; }
    // Takes up to max packed buffers from the front, stopping at any other.
    int TakePacked(CRuxBuff **out, int max);
    // Hands out the front buffer whole (a packed one as the packet it is).
    CRuxBuff *GetBuff();
    // Takes up to max buffers from the front under one lock (with their references).
    int GetBuffs(CRuxBuff **out, int max);
    // Copies up to cap queued bytes out (of a packed buffer, those behind its
    // header room); with whole set only whole buffers.
    int GetBuff(unsigned char *out, int cap, int whole);
    // The same for up to `count` buffers of `cap` bytes under one lock, each
    // filled in turn until the data runs out; answers how many got bytes
    // (their lengths in lens).
    int GetBuffs(unsigned char *const *outs, int cap, int whole, int *lens, int count);
    void Clear();

    unsigned long long GetTotalBuffLength() const { return total_.load(std::memory_order_relaxed); }
    int GetCount() const { return count_.load(); }
    void SetMaxBuffSize(unsigned long n) { limit_.store(n); }
    int IsOverLimited() const { return limit_.load() != 0 && GetTotalBuffLength() >= limit_.load() ? 1 : 0; }
    void BindEvent(CRuxInterEvent *ev, bool wakeOne = false)
    {
        event_ = ev;
        wakeOne_ = wakeOne;
    }
    void TrigEvent(int on);
    // Waits on the bound event until a buffer is queued or ms pass; 1 when one is there.
    int WaitForData(unsigned long ms);
    RuxLibrary *Library() const { return lib_; }

private:
    CRuxBuff *NewCopy(const unsigned char *data, int len);
    void Settle();

    RuxLibrary *lib_;
    // Packing writes one at a time: each tops up what the one before left.
    std::mutex packing_;
    std::deque<CRuxBuff *> list_;
    // Bytes already copied out of the front buffer: a partial copy only moves
    // this mark, and the buffer is trimmed when it is handed out whole.
    int frontOff_ = 0;
    std::atomic<unsigned long long> total_{0};
    std::atomic<int> count_{0};
    CRuxInterEvent *event_ = nullptr;
    bool wakeOne_ = false;
    std::atomic<unsigned long long> limit_{0};
};

class CRuxFifoList : public IRuxFifoList {
public:
    explicit CRuxFifoList(RuxLibrary *lib) : fifo_(lib) {}
    virtual ~CRuxFifoList();

    int AddBuff(IRuxBuff *buff) override;
    IRuxBuff *GetBuff() override;
    int AddBuff(unsigned char *data, int len) override;
    int GetBuff(unsigned char **out, int &len) override;
    void FreeBuff(unsigned char *data) override { delete[] data; }
    int GetBuff(unsigned char *out, int cap) override { return fifo_.GetBuff(out, cap, 0); }
    long long GetBuffSize() override { return static_cast<long long>(fifo_.GetTotalBuffLength()); }
    int GetBuffCount() override { return fifo_.GetCount(); }
    void EnableEvent(int on) override;
    int Wait(int ms) override;
    void Clear() override { fifo_.Clear(); }
    void Destroy() override { delete this; }
    void SetWaitEvent(IRuxEvent *ev) override;

private:
    CFifoArray fifo_;
    CRuxInterEvent *event_ = nullptr;
    bool ownEvent_ = false;
};

}  // namespace RUX2

#endif
