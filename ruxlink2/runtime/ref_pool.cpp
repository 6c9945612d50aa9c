/*
 * Implements counted release and the fixed-ring free lists behind pooled objects. Drop does the
 * count arithmetic. Release and CReleaseBatch then route a dead object to its pool's ReleaseRefs,
 * which a proxy may redirect, or delete it when it has no pool. A pool keeps idle objects
 * oldest-first in a ring of kMaxFree slots, reuses the newest and trims the oldest down to the
 * low-water mark idleThrough_.
 */
#include "ref_pool.h"

namespace RUX2 {

bool CRef::Drop(long *left)
{
    // Checked before the decrement: releasing an object that has no references is reported.
    if (count_.GetT() < 1) RUX_REPORT();
    long n = count_.Decrease();
    *left = n < 0 ? 0 : n;
    if (n != 0) return false;  // below 0: a release too many, reported above, nothing left to free
    Reset();
    FinalRelease();
    return true;
}

long CRef::Release()
{
    long left = 0;
    if (!Drop(&left)) return left;
    // A pooled object goes back through its pool, which may hand it to a proxy; an object without
    // a pool is deleted.
    if (pool_ != nullptr) {
        pool_->ReleaseRef(this);
    } else {
        delete this;
    }
    return 0;
}

void CReleaseBatch::Release(CRef *obj)
{
    CReleaseBatch *b = Current();
    if (b == nullptr) {
        obj->Release();
        return;
    }
    long left = 0;
    if (!obj->Drop(&left)) return;
    IRefPool *pool = obj->pool_;
    if (pool == nullptr) {
        delete obj;
        return;
    }
    // Flushes when the batch is full or the pool is of another group, so one ReleaseRefs call only
    // gets objects its group takes. pool_ is the last pool seen.
    if (b->count_ == kMax || (b->count_ > 0 && pool->Group() != b->pool_->Group())) b->Flush();
    b->pool_ = pool;
    b->objs_[b->count_++] = obj;
}

void CReleaseBatch::Flush()
{
    if (count_ > 0) pool_->ReleaseRefs(objs_, count_);
    count_ = 0;
}

void CRef::Delete()
{
    if (count_.GetT() != 0) RUX_REPORT();
    delete this;
}

CRef *CRefPool::PopFront()
{
    if (freeCount_ == 0) return nullptr;
    CRef *obj = free_[head_];
    free_[head_] = nullptr;
    head_ = (head_ + 1) % kMaxFree;
    --freeCount_;
    return obj;
}

CRef *CRefPool::PopBack()
{
    if (freeCount_ == 0) return nullptr;
    --freeCount_;
    // Lowers the low-water mark: objects below it stayed idle since the last trim.
    if (freeCount_ < idleThrough_) idleThrough_ = freeCount_;
    int at = (head_ + freeCount_) % kMaxFree;
    CRef *obj = free_[at];
    free_[at] = nullptr;
    return obj;
}

CRef *CRefPool::GetNewRef()
{
    CRef *obj;
    GetNewRefs(&obj, 1);
    return obj;
}

void CRefPool::GetNewRefs(CRef **out, int n) { Ready(out, TakeIdle(out, n), n); }

int CRefPool::TakeIdle(CRef **out, int n)
{
    int idle = 0;
    Lock();
    while (idle < n && freeCount_ > 0) out[idle++] = PopBack();
    Unlock();
    return idle;
}

void CRefPool::Ready(CRef **out, int idle, int n)
{
    // Another thread released them last: fetch them all before the first is
    // reset, so that their misses overlap instead of coming one by one.
    for (int i = 0; i < idle; ++i) __builtin_prefetch(out[i], 1);
    for (int i = 0; i < n; ++i) {
        CRef *obj = out[i];
        if (i >= idle) {
            // New objects are bound to this sub-pool, even when a template pool asked for them.
            obj = creator_ != nullptr ? creator_->CreateInstance() : new CRef();
            obj->SetPool(this);
            out[i] = obj;
        }
        // Each object leaves with exactly one reference, the caller's.
        obj->Reset();
        obj->AddRef();
    }
}

void CRefPool::ReleaseRef(CRef *obj) { ReleaseRefs(&obj, 1); }

void CRefPool::ReleaseRefs(CRef **objs, int n)
{
    if (proxy_ != nullptr) {
        proxy_->ReleaseRefs(objs, n);
    } else {
        InternalReleaseRefs(objs, n);
    }
}

void CRefPool::InternalReleaseRefs(CRef **objs, int n)
{
    int kept = 0;
    Lock();
    for (; kept < n && freeCount_ < kMaxFree; ++kept) {
        free_[(head_ + freeCount_) % kMaxFree] = objs[kept];
        ++freeCount_;
    }
    Unlock();
    // Objects beyond kMaxFree idle ones are deleted, outside the lock.
    for (int i = kept; i < n; ++i) objs[i]->Delete();
}

void CRefPool::InternalReleaseRef(CRef *obj) { InternalReleaseRefs(&obj, 1); }

void CRefPool::CheckPool()
{
    CRef *out[kTrimStep];
    int n = 0;
    Lock();
    while (n < kTrimStep && n < idleThrough_ && freeCount_ > 0) out[n++] = PopFront();
    idleThrough_ = freeCount_;
    Unlock();
    for (int i = 0; i < n; ++i) out[i]->Delete();
}

void CRefPool::Clear()
{
    // freeCount_ never exceeds kMaxFree, so the array holds every idle object.
    CRef *out[kMaxFree];
    int n = 0;
    Lock();
    while (freeCount_ > 0) out[n++] = PopFront();
    head_ = 0;
    idleThrough_ = 0;
    Unlock();
    for (int i = 0; i < n; ++i) out[i]->Delete();
}

int CRefPool::FreeCount()
{
    Lock();
    int n = freeCount_;
    Unlock();
    return n;
}

}  // namespace RUX2
