#include "fifo_array.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "rux_library.h"

namespace RUX2 {

int CFifoArray::__AddBuff(CRuxBuff *b)
{
    b->AddRef();
    list_.push_back(b);
    total_.fetch_add(static_cast<unsigned long long>(b->GetLen()), std::memory_order_relaxed);
    return count_.fetch_add(1) + 1;
}

// Trims the front buffer by the bytes already copied out of it.
void CFifoArray::Settle()
{
    if (frontOff_ == 0) return;
    if (!list_.empty()) list_.front()->Pop(nullptr, frontOff_);
    frontOff_ = 0;
}

int CFifoArray::__AddBuff2(CRuxBuff *b)
{
    Settle();
    b->AddRef();
    list_.push_front(b);
    total_.fetch_add(static_cast<unsigned long long>(b->GetLen()), std::memory_order_relaxed);
    return count_.fetch_add(1) + 1;
}

int CFifoArray::AddBuff(CRuxBuff *b)
{
    Lock();
    int n = __AddBuff(b);
    Unlock();
    TrigEvent(1);
    return n;
}

int CFifoArray::AddBuffs(CRuxBuff *const *b, int n)
{
    int count = 0;
    Lock();
    for (int i = 0; i < n; ++i) count = __AddBuff(b[i]);
    Unlock();
    if (n > 0) TrigEvent(1);
    return count;
}

int CFifoArray::AddBuff2(CRuxBuff *b)
{
    Lock();
    int n = __AddBuff2(b);
    Unlock();
    TrigEvent(1);
    return n;
}

CRuxBuff *CFifoArray::NewCopy(const unsigned char *data, int len)
{
    CRuxBuff *b = lib_->GetEmptyRuxBuff(0);
    b->Bind(const_cast<unsigned char *>(data), len);
    return b;
}

int CFifoArray::__AddBuff(const unsigned char *data, int len)
{
    CRuxBuff *b = NewCopy(data, len);
    int n = __AddBuff(b);
    b->Release();
    return n;
}

int CFifoArray::AddBuff(const unsigned char *data, int len, int chunk) { return AddBuff(nullptr, 0, data, len, chunk); }

int CFifoArray::AddBuff(const unsigned char *head, int headLen, const unsigned char *data, int len, int chunk)
{
    if (len < 0 || headLen < 0) return 0;
    int total = headLen + len;
    const bool onePiece = chunk <= 0;  // an empty add then still queues one empty piece
    if (onePiece) chunk = total > 0 ? total : 1;
    // Copies are made before taking the lock; only the hand-over is locked.
    // The list of pieces is the calling thread's own, kept between calls.
    static thread_local std::vector<CRuxBuff *> pieces;
    pieces.clear();
    for (int off = 0; off < total || (total == 0 && onePiece && pieces.empty()); off += chunk) {
        int n = total - off < chunk ? total - off : chunk;
        // A piece larger than a packet stages a record: the family of record buffers.
        CRuxBuff *b = lib_->GetEmptyRuxBuff(n > kPacketRoom ? 1 : 0);
        unsigned char *p = b->ChangePoint(n);
        for (int i = 0; i < n;) {
            int at = off + i;
            int k;
            if (at < headLen) {
                k = std::min(n - i, headLen - at);
                memcpy(p + i, head + at, static_cast<size_t>(k));
            } else {
                k = n - i;
                memcpy(p + i, data + (at - headLen), static_cast<size_t>(k));
            }
            i += k;
        }
        pieces.push_back(b);
        if (total == 0) break;
    }
    Lock();
    for (CRuxBuff *b : pieces) __AddBuff(b);
    Unlock();
    for (CRuxBuff *b : pieces) b->Release();
    TrigEvent(1);
    return total;
}

CRuxBuff *CFifoArray::GetBuff()
{
    if (count_.load() == 0) return nullptr;
    Lock();
    CRuxBuff *b = nullptr;
    Settle();
    if (!list_.empty()) {
        b = list_.front();
        list_.pop_front();
        total_.fetch_sub(static_cast<unsigned long long>(b->GetLen()), std::memory_order_relaxed);
        count_.fetch_sub(1, std::memory_order_relaxed);
    }
    Unlock();
    return b;
}

int CFifoArray::GetBuffs(CRuxBuff **out, int max)
{
    if (count_.load() == 0 || max <= 0) return 0;
    int n = 0;
    Lock();
    Settle();
    while (n < max && !list_.empty()) {
        CRuxBuff *b = list_.front();
        list_.pop_front();
        total_.fetch_sub(static_cast<unsigned long long>(b->GetLen()), std::memory_order_relaxed);
        count_.fetch_sub(1, std::memory_order_relaxed);
        out[n++] = b;
    }
    Unlock();
    return n;
}

int CFifoArray::GetBuff(unsigned char *out, int cap, int whole)
{
    if (count_.load() == 0 || cap <= 0) return 0;
    int copied = 0;
    Lock();
    while (copied < cap && !list_.empty()) {
        CRuxBuff *b = list_.front();
        int len = b->GetLen() - frontOff_;
        if (len <= cap - copied) {
            list_.pop_front();
            count_.fetch_sub(1, std::memory_order_relaxed);
            total_.fetch_sub(static_cast<unsigned long long>(len), std::memory_order_relaxed);
            if (len > 0) memcpy(out + copied, b->GetBuff() + frontOff_, static_cast<size_t>(len));
            frontOff_ = 0;
            copied += len;
            b->Release();
            continue;
        }
        if (whole != 0) break;
        int take = cap - copied;
        memcpy(out + copied, b->GetBuff() + frontOff_, static_cast<size_t>(take));
        frontOff_ += take;
        total_.fetch_sub(static_cast<unsigned long long>(take), std::memory_order_relaxed);
        copied = cap;
        break;
    }
    Unlock();
    return copied;
}

void CFifoArray::Clear()
{
    std::deque<CRuxBuff *> out;
    Lock();
    out.swap(list_);
    frontOff_ = 0;
    total_.store(0, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    Unlock();
    for (CRuxBuff *b : out) b->Release();
}

void CFifoArray::TrigEvent(int on)
{
    if (event_ == nullptr) return;
    if (on != 0) {
        if (wakeOne_) {
            event_->SetEvent2();
        } else {
            event_->SetEvent();
        }
    } else {
        event_->ResetEvent();
    }
}

int CFifoArray::WaitForData(unsigned long ms)
{
    if (event_ == nullptr) return GetCount() > 0 ? 1 : 0;
    return event_->WaitUnless([this] { return count_.load() > 0; }, ms);
}

CRuxFifoList::~CRuxFifoList()
{
    fifo_.Clear();
    if (ownEvent_) delete event_;
}

int CRuxFifoList::AddBuff(IRuxBuff *buff)
{
    if (buff == nullptr) return 0;
    CRuxBuff *b = static_cast<CRuxBuff *>(buff);
    int n = fifo_.AddBuff(b);
    b->Release();  // the queue takes over the caller's reference
    return n;
}

IRuxBuff *CRuxFifoList::GetBuff() { return fifo_.GetBuff(); }

int CRuxFifoList::AddBuff(unsigned char *data, int len)
{
    if (data == nullptr && len > 0) return 0;
    return fifo_.AddBuff(data, len, 0);
}

int CRuxFifoList::GetBuff(unsigned char **out, int &len)
{
    CRuxBuff *b = fifo_.GetBuff();
    if (b == nullptr) {
        *out = nullptr;
        len = 0;
        return 0;
    }
    len = b->GetLen();
    *out = new unsigned char[len > 0 ? len : 1];
    if (len > 0) memcpy(*out, b->GetBuff(), static_cast<size_t>(len));
    b->Release();
    return len;
}

void CRuxFifoList::EnableEvent(int)
{
    if (event_ == nullptr) {
        event_ = new CRuxInterEvent();
        ownEvent_ = true;
    }
    fifo_.BindEvent(event_);
}

int CRuxFifoList::Wait(int ms)
{
    if (event_ == nullptr) return 0;
    return event_->Wait(static_cast<unsigned long>(ms < 0 ? 0 : ms));
}

void CRuxFifoList::SetWaitEvent(IRuxEvent *ev)
{
    if (ev == nullptr) {
        if (!ownEvent_) event_ = nullptr;
        return;
    }
    if (ownEvent_) {
        fifo_.BindEvent(nullptr);
        delete event_;
        ownEvent_ = false;
    }
    event_ = static_cast<CRuxEvent *>(ev)->Inner();
    fifo_.BindEvent(event_);
}

}  // namespace RUX2
