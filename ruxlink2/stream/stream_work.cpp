#include "stream_work.h"

#include <algorithm>

namespace RUX2 {

static bool ValidKind(int k) { return k >= 0 && k < kWorkKinds; }

bool CStreamWork::Hand(int kind, CRuxBuff *b)
{
    if (!ValidKind(kind) || b == nullptr) return false;
    b->AddRef();
    return HandTaken(kind, &b, 1);
}

bool CStreamWork::HandTaken(int kind, CRuxBuff *const *items, int n)
{
    if (!ValidKind(kind) || n <= 0) return false;
    std::lock_guard<std::mutex> g(fifo_[kind].m);
    std::deque<CRuxBuff *> &q = fifo_[kind].q;
    const bool wasEmpty = q.empty();
    // Appended one by one: a range inserted into an empty deque goes in at
    // its front, which needs a fresh node whenever the last pop left the
    // front at a node's start, and that node is freed again by the pop of
    // its one item (a round trip's every hand-over allocated and freed one).
    for (int i = 0; i < n; ++i) q.push_back(items[i]);
    return wasEmpty;
}

CRuxBuff *CStreamWork::Pop(int kind)
{
    if (!ValidKind(kind)) return nullptr;
    std::lock_guard<std::mutex> g(fifo_[kind].m);
    if (fifo_[kind].q.empty()) return nullptr;
    CRuxBuff *b = fifo_[kind].q.front();
    fifo_[kind].q.pop_front();
    return b;
}

int CStreamWork::PopSome(int kind, CRuxBuff **out, int max)
{
    if (!ValidKind(kind) || max <= 0) return 0;
    std::lock_guard<std::mutex> g(fifo_[kind].m);
    std::deque<CRuxBuff *> &q = fifo_[kind].q;
    int n = q.size() > 1 ? static_cast<int>(std::min<size_t>(q.size() - 1, static_cast<size_t>(max)))
                         : static_cast<int>(q.size());
    for (int i = 0; i < n; ++i) {
        out[i] = q.front();
        q.pop_front();
    }
    return n;
}

void CStreamWork::Clear(int kind)
{
    if (!ValidKind(kind)) return;
    std::deque<CRuxBuff *> out;
    {
        std::lock_guard<std::mutex> g(fifo_[kind].m);
        out.swap(fifo_[kind].q);
    }
    for (CRuxBuff *b : out) b->Release();  // outside the lock: a release may return it to a pool
}

void CStreamWork::ClearAll()
{
    for (int k = 0; k < kWorkKinds; ++k) Clear(k);
}

int CStreamWork::Count(int kind)
{
    if (!ValidKind(kind)) return 0;
    std::lock_guard<std::mutex> g(fifo_[kind].m);
    return static_cast<int>(fifo_[kind].q.size());
}

bool CStreamWork::TryBegin(int kind, int queue)
{
    if (!ValidKind(kind)) return false;
    CSafeBool &f = busy_[kind];
    f.Lock();
    bool mine = f.value == 0;
    if (mine) {
        f.value = 1;
        holder_[kind].store(queue, std::memory_order_relaxed);
    }
    f.Unlock();
    return mine;
}

void CStreamWork::End(int kind)
{
    if (!ValidKind(kind)) return;
    CSafeBool &f = busy_[kind];
    f.Lock();
    f.value = 0;
    holder_[kind].store(-1, std::memory_order_relaxed);
    f.Unlock();
}

int CStreamWork::Holder(int kind) const { return ValidKind(kind) ? holder_[kind].load(std::memory_order_relaxed) : -1; }

void CStreamWork::ResetBusy()
{
    for (int k = 0; k < kWorkKinds; ++k) {
        End(k);
        reposted_[k].store(-1);
    }
}

bool CStreamWork::NeedsRepost(int kind, int queue)
{
    return ValidKind(kind) && reposted_[kind].exchange(queue) != queue;
}

void CStreamWork::RepostTaken(int kind, int queue)
{
    if (ValidKind(kind)) reposted_[kind].compare_exchange_strong(queue, -1);
}

}  // namespace RUX2
