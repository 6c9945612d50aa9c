/*
 * Queues reference-counted packet buffers in a locked deque and keeps atomic byte and buffer
 * counts that readers check without the lock. Writers add whole buffers, copies of bytes cut into
 * pieces, or packed packets that keep header room ahead of the payload. Readers take whole buffers
 * or runs of packed ones, or copy bytes out. A partial copy only advances frontOff_, and Settle
 * trims the front buffer before it is handed out or displaced. Every add signals the bound event
 * after the lock is dropped. CRuxFifoList wraps one queue for the library's FIFO interface and
 * owns or borrows its event.
 */
#include "fifo_array.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "rux_library.h"

namespace RUX2 {

namespace {
// Where a queued buffer's bytes start.
int Skip(const CRuxBuff *b) { return b->packed != 0 ? static_cast<int>(kHeadLen) : 0; }

// Copies n bytes from offset off of head followed by data.
void CopyJoined(unsigned char *to, const unsigned char *head, int headLen, const unsigned char *data, int off, int n)
{
    // Each step copies the longest run that stays on one side of the head/data seam. Example:
    // headLen 3, off 2, n 4 copies head[2], then data[0..3).
    for (int i = 0; i < n;) {
        int at = off + i;
        int k = at < headLen ? std::min(n - i, headLen - at) : n - i;
        memcpy(to + i, at < headLen ? head + at : data + (at - headLen), static_cast<size_t>(k));
        i += k;
    }
}
}  // namespace

int CFifoArray::__AddBuff(CRuxBuff *b)
{
    b->AddRef();
    list_.push_back(b);
    // total_ counts only the bytes behind a packed buffer's header room.
    total_.fetch_add(static_cast<unsigned long long>(b->GetLen() - Skip(b)), std::memory_order_relaxed);
    // Answers the number of queued buffers including this one.
    return count_.fetch_add(1) + 1;
}

// Trims the front buffer by the bytes already copied out of it.
void CFifoArray::Settle()
{
    // Nothing was partly copied, so the front buffer is as it was queued.
    if (frontOff_ == 0) return;
    if (!list_.empty()) {
        CRuxBuff *b = list_.front();
        // A packed buffer keeps its header room: the rest of its payload is moved down to the
        // start of the data and the data length is cut to what remains.
        if (b->packed != 0) {
            unsigned char *d = b->GetDataPoint();
            int rest = b->GetDataLen() - frontOff_;
            memmove(d, d + frontOff_, static_cast<size_t>(rest));
            b->ChangeDataPoint(rest);
        } else {
            // Other buffers pop the copied-out bytes off their front without a destination.
            b->Pop(nullptr, frontOff_);
        }
    }
    frontOff_ = 0;
}

int CFifoArray::__AddBuff2(CRuxBuff *b)
{
    // Settle comes first because frontOff_ belongs to the current front, which stops being the
    // front here.
    Settle();
    b->AddRef();
    // Pushed to the front, so this buffer is the next one read.
    list_.push_front(b);
    total_.fetch_add(static_cast<unsigned long long>(b->GetLen() - Skip(b)), std::memory_order_relaxed);
    return count_.fetch_add(1) + 1;
}

int CFifoArray::AddBuff(CRuxBuff *b)
{
    Lock();
    int n = __AddBuff(b);
    Unlock();
    // Signals after the lock is released.
    TrigEvent(1);
    return n;
}

int CFifoArray::AddBuffs(CRuxBuff *const *b, int n)
{
    int count = 0;
    Lock();
    // Answers the count after the last buffer; with n of 0 nothing is queued and no event fires.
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
    // Binds the caller's bytes to a family-0 buffer from the library.
    b->Bind(const_cast<unsigned char *>(data), len);
    return b;
}

int CFifoArray::__AddBuff(const unsigned char *data, int len)
{
    CRuxBuff *b = NewCopy(data, len);
    int n = __AddBuff(b);
    // The queue holds its own reference, so the one GetEmptyRuxBuff gave is dropped.
    b->Release();
    return n;
}

int CFifoArray::AddBuff(const unsigned char *data, int len, int chunk) { return AddBuff(nullptr, 0, data, len, chunk); }

int CFifoArray::AddBuff(const unsigned char *head, int headLen, const unsigned char *data, int len, int chunk)
{
    // Negative lengths queue nothing and fire no event.
    if (len < 0 || headLen < 0) return 0;
    int total = headLen + len;
    const bool onePiece = chunk <= 0;  // an empty add then still queues one empty piece
    // With chunk 0 or less the whole payload is one piece. An empty add gets chunk 1 so the loop
    // below still makes one zero-byte piece.
    if (onePiece) chunk = total > 0 ? total : 1;
    // Copies are made before taking the lock; only the hand-over is locked.
    // The list of pieces is the calling thread's own, kept between calls.
    static thread_local std::vector<CRuxBuff *> pieces;
    pieces.clear();
    // Example: total 10 and chunk 4 give pieces of 4, 4 and 2 bytes. With a positive chunk and
    // total 0 no piece is made, though the event still fires.
    for (int off = 0; off < total || (total == 0 && onePiece && pieces.empty()); off += chunk) {
        int n = total - off < chunk ? total - off : chunk;
        // A piece larger than a packet stages a record: the family of record buffers.
        CRuxBuff *b = lib_->GetEmptyRuxBuff(n > kPacketRoom ? 1 : 0);
        // The n joined bytes are written where ChangePoint(n) points.
        CopyJoined(b->ChangePoint(n), head, headLen, data, off, n);
        pieces.push_back(b);
        if (total == 0) break;
    }
    Lock();
    for (CRuxBuff *b : pieces) __AddBuff(b);
    Unlock();
    // Each queued piece now holds its own reference from __AddBuff, so the creating references are
    // dropped outside the lock.
    for (CRuxBuff *b : pieces) b->Release();
    TrigEvent(1);
    return total;
}

int CFifoArray::AddPacked(const unsigned char *head, int headLen, const unsigned char *data, int len, int payload,
                          bool share)
{
    // Refuses payloads that would not fit behind the header room.
    if (len < 0 || headLen < 0 || !Packs(payload)) return 0;
    const int total = headLen + len;
    // Held for the whole write, the unlocked filling included, so another packed write cannot
    // queue between the top-up and the new packets.
    std::lock_guard<std::mutex> writer(packing_);
    int off = 0;
    Lock();
    // Only a packed tail with room left is topped up. This is done under Lock because a reader may
    // take that buffer as soon as the lock is free.
    if (share && !list_.empty() && list_.back()->packed != 0 && list_.back()->GetDataLen() < payload) {
        CRuxBuff *b = list_.back();
        int fill = b->GetDataLen();
        // Example: payload 1000, a tail holding 700 and total 500 put 300 bytes into the tail and
        // 200 into one new packet.
        off = std::min(payload - fill, total);
        b->ChangeDataPoint(fill + off);  // within the packet room: the bytes stay
        CopyJoined(b->GetDataPoint() + fill, head, headLen, data, 0, off);
        total_.fetch_add(static_cast<unsigned long long>(off), std::memory_order_relaxed);
    }
    Unlock();
    const int topped = off;
    // The rest into new packets, filled before the lock is taken again; the
    // writers' lock keeps another write from coming between.
    static thread_local std::vector<CRuxBuff *> made;
    made.clear();
    const int kBatch = 16;
    CRuxBuff *stock[kBatch];
    while (off < total) {
        // The remaining bytes over payload, rounded up, fetched at most 16 buffers per round.
        int want = std::min(kBatch, (total - off + payload - 1) / payload);
        lib_->GetEmptyRuxBuffs(0, stock, want);
        for (int i = 0; i < want; ++i) {
            int n = std::min(payload, total - off);
            CRuxBuff *b = stock[i];
            // The payload goes behind kHeadLen bytes of header room, with n set as the data length
            // as in the top-up above.
            CopyJoined(b->ChangeDataPoint(n) + kHeadLen, head, headLen, data, off, n);
            b->packed = 1;
            made.push_back(b);
            off += n;
        }
    }
    if (!made.empty()) {
        Lock();
        // No AddRef here: the references from GetEmptyRuxBuffs pass to the queue.
        for (CRuxBuff *b : made) list_.push_back(b);  // the queue takes our references
        count_.fetch_add(static_cast<int>(made.size()));
        // Adds only the bytes the top-up did not already count.
        total_.fetch_add(static_cast<unsigned long long>(total - topped), std::memory_order_relaxed);
        Unlock();
    }
    // Fires even when nothing new was queued.
    TrigEvent(1);
    return total;
}

CRuxBuff *CFifoArray::GetBuff()
{
    // An unlocked quick check; the list is checked again under the lock.
    if (count_.load() == 0) return nullptr;
    Lock();
    CRuxBuff *b = nullptr;
    // Trims a partly copied front buffer so it is handed out with only its unread bytes.
    Settle();
    if (!list_.empty()) {
        b = list_.front();
        list_.pop_front();
        // The caller gets the queue's reference.
        total_.fetch_sub(static_cast<unsigned long long>(b->GetLen() - Skip(b)), std::memory_order_relaxed);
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
        total_.fetch_sub(static_cast<unsigned long long>(b->GetLen() - Skip(b)), std::memory_order_relaxed);
        count_.fetch_sub(1, std::memory_order_relaxed);
        out[n++] = b;
    }
    Unlock();
    return n;
}

int CFifoArray::TakePacked(CRuxBuff **out, int max)
{
    if (count_.load() == 0 || max <= 0) return 0;
    int n = 0;
    unsigned long long bytes = 0;
    Lock();
    Settle();
    // Stops at the first buffer that is not packed, leaving it and everything behind it queued.
    while (n < max && !list_.empty() && list_.front()->packed != 0) {
        CRuxBuff *b = list_.front();
        list_.pop_front();
        // Packed buffers count their data length, the same bytes AddPacked added to total_.
        bytes += static_cast<unsigned long long>(b->GetDataLen());
        out[n++] = b;
    }
    count_.fetch_sub(n, std::memory_order_relaxed);
    total_.fetch_sub(bytes, std::memory_order_relaxed);
    Unlock();
    return n;
}

int CFifoArray::GetBuff(unsigned char *out, int cap, int whole)
{
    int len = 0;
    // One slot and one buffer: answers the length copied, or 0 when nothing was.
    return GetBuffs(&out, cap, whole, &len, 1) == 1 ? len : 0;
}

int CFifoArray::GetBuffs(unsigned char *const *outs, int cap, int whole, int *lens, int count)
{
    if (count_.load() == 0 || cap <= 0 || count <= 0) return 0;
    // The shared counters are settled once for the batch: the writer's
    // thread reads them on every add.
    unsigned long long taken = 0;
    int pieces = 0;
    int filled = 0;
    Lock();
    for (; filled < count; ++filled) {
        unsigned char *out = outs[filled];
        int copied = 0;
        while (copied < cap && !list_.empty()) {
            CRuxBuff *b = list_.front();
            // The unread bytes of the front buffer: behind its header room if packed, and past
            // what an earlier partial copy took.
            const unsigned char *from = b->GetBuff() + Skip(b) + frontOff_;
            int len = b->GetLen() - Skip(b) - frontOff_;
            // The whole rest fits: the buffer is dropped, its reference is released, and the slot
            // is filled further from the next buffer.
            if (len <= cap - copied) {
                list_.pop_front();
                ++pieces;
                taken += static_cast<unsigned long long>(len);
                if (len > 0) memcpy(out + copied, from, static_cast<size_t>(len));
                frontOff_ = 0;
                copied += len;
                b->Release();
                continue;
            }
            // With whole set, a buffer that does not fit the room left ends this slot.
            if (whole != 0) break;
            // Partial copy: the slot is filled, the buffer stays at the front and frontOff_ moves.
            // Example: cap 100 and a 250-byte buffer give slots of 100, then 100, then 50 plus
            // what the next buffer adds.
            int take = cap - copied;
            memcpy(out + copied, from, static_cast<size_t>(take));
            frontOff_ += take;
            taken += static_cast<unsigned long long>(take);
            copied = cap;
            break;
        }
        // A slot that got nothing ends the batch. An empty buffer popped on the way still counts
        // as a piece.
        if (copied == 0) break;
        lens[filled] = copied;
    }
    count_.fetch_sub(pieces, std::memory_order_relaxed);
    total_.fetch_sub(taken, std::memory_order_relaxed);
    Unlock();
    // filled counts only the slots that got bytes, and lens is set only for those.
    return filled;
}

void CFifoArray::Clear()
{
    std::deque<CRuxBuff *> out;
    Lock();
    // Swaps the deque out so the references are released after the lock is dropped.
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
        // wakeOne_, set by BindEvent, picks SetEvent2 over SetEvent.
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
    // Without an event there is no waiting: answers 1 if a buffer is queued now.
    if (event_ == nullptr) return GetCount() > 0 ? 1 : 0;
    // Waits up to ms with the queued-buffer check as the condition.
    return event_->WaitUnless([this] { return count_.load() > 0; }, ms);
}

CRuxFifoList::~CRuxFifoList()
{
    // Empties the queue before deleting an owned event that the queue may still be bound to.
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
    // Null data is refused only with a positive length; null with length 0 queues one empty piece.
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
    // Copies GetLen bytes from the start of the buffer. A zero-length buffer still gets a one-byte
    // allocation, which FreeBuff releases with delete[].
    len = b->GetLen();
    *out = new unsigned char[len > 0 ? len : 1];
    if (len > 0) memcpy(*out, b->GetBuff(), static_cast<size_t>(len));
    b->Release();
    return len;
}

void CRuxFifoList::EnableEvent(int)
{
    // The argument is ignored: an event is made once and then reused.
    if (event_ == nullptr) {
        event_ = new CRuxInterEvent();
        ownEvent_ = true;
    }
    fifo_.BindEvent(event_);
}

int CRuxFifoList::Wait(int ms)
{
    if (event_ == nullptr) return 0;
    // A negative ms waits 0.
    return event_->Wait(static_cast<unsigned long>(ms < 0 ? 0 : ms));
}

void CRuxFifoList::SetWaitEvent(IRuxEvent *ev)
{
    if (ev == nullptr) {
        // Null detaches only a borrowed event; an owned one stays.
        if (!ownEvent_) event_ = nullptr;
        return;
    }
    if (ownEvent_) {
        // Unbinds before deleting so the queue never points at a freed event.
        fifo_.BindEvent(nullptr);
        delete event_;
        ownEvent_ = false;
    }
    // The interface event's inner event is borrowed, so this object does not delete it.
    event_ = static_cast<CRuxEvent *>(ev)->Inner();
    fifo_.BindEvent(event_);
}

}  // namespace RUX2
