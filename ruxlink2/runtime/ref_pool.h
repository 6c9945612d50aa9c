#ifndef RUXLINK2_RUNTIME_REF_POOL_H
#define RUXLINK2_RUNTIME_REF_POOL_H

// Reference counting and object pools. An object from a pool comes with one
// reference owned by the caller; every queue, job or table that stores a
// pointer holds a reference of its own. At count 0 a pooled object is reset
// and parked in a free list (at most 40 per sub-pool) instead of deleted.

#include <stdio.h>

#include <atomic>
#include <functional>
#include <type_traits>

#include "linux/rux_lock.h"

namespace RUX2 {

class CRef;

class IRefPool {
public:
    virtual CRef *GetNewRef() = 0;
    virtual void ReleaseRef(CRef *obj) = 0;
    // n objects of this pool's group whose last references are gone, each reset.
    virtual void ReleaseRefs(CRef **objs, int n) = 0;
    // Pools of one group (the sub-pools of one pool) take each other's objects.
    virtual const void *Group() const = 0;

protected:
    ~IRefPool() {}
};

class ICreator {
public:
    virtual CRef *CreateInstance() = 0;

protected:
    ~ICreator() {}
};

class ITempRefProxy {
public:
    virtual void ReleaseRef(CRef *obj) = 0;
    virtual void ReleaseRefs(CRef **objs, int n) = 0;

protected:
    ~ITempRefProxy() {}
};

// Internal-consistency report of the library: printed, then the library carries on.
void RuxReportLine(const char *file, int line);
#define RUX_REPORT() ::RUX2::RuxReportLine(__FILE__, __LINE__)

class CRef : public IRef {
public:
    CRef() {}
    explicit CRef(int addRef)
    {
        if (addRef != 0) AddRef();
    }
    long AddRef() override { return count_.Increase(); }
    long Release() override;
    void Reset() override {}
    void Delete() override;
    long GetRef() override { return count_.GetT(); }
    void FinalRelease() override {}
    virtual ~CRef() {}

    void SetPool(IRefPool *pool) { pool_ = pool; }
    IRefPool *GetPool() const { return pool_; }

private:
    friend class CReleaseBatch;
    // Drops one reference; true when it was the last and the object is reset,
    // to be handed to its pool (or deleted) by the caller.
    bool Drop(long *left);

    IRefPool *pool_ = nullptr;
    CSafeLong count_;
};

// Gathers the objects whose last references a thread drops while it is
// current (the packets one acknowledgement retires, those a run of received
// packets completes) and hands them to their pool a few under one lock
// instead of one lock each. Scoped to the thread that builds it; nested
// batches stack. Without one, Release frees as it always does.
class CReleaseBatch : public CThreadScope<CReleaseBatch> {
public:
    ~CReleaseBatch() { Flush(); }
    // Releases obj into the thread's current batch, or at once without one.
    static void Release(CRef *obj);
    void Flush();

private:
    static constexpr int kMax = 64;
    CRef *objs_[kMax];
    IRefPool *pool_ = nullptr;
    int count_ = 0;
};

class CRefPool : public CLockBase, public IRefPool {
public:
    CRefPool() : CLockBase(1) {}
    ~CRefPool() override { Clear(); }

    CRef *GetNewRef() override;
    // n objects as GetNewRef gives them, the idle ones taken under one lock.
    void GetNewRefs(CRef **out, int n);
    // Up to n idle objects, not reset yet; answers how many it took.
    int TakeIdle(CRef **out, int n);
    // Readies out[0..idle) and fills out[idle..n) with new objects.
    void Ready(CRef **out, int idle, int n);
    void ReleaseRef(CRef *obj) override;
    void ReleaseRefs(CRef **objs, int n) override;
    const void *Group() const override { return proxy_ != nullptr ? static_cast<const void *>(proxy_) : this; }
    void SetCreator(ICreator *creator) { creator_ = creator; }
    void SetProxy(ITempRefProxy *proxy) { proxy_ = proxy; }
    void InternalReleaseRef(CRef *obj);
    void InternalReleaseRefs(CRef **objs, int n);
    // Deletes up to kTrimStep of the objects that stayed idle since the call
    // before, the oldest first: a pool that serves a round trip's few objects
    // keeps them, while what a burst left behind drains.
    void CheckPool();
    void Clear();
    int FreeCount();

    static constexpr int kMaxFree = 40;
    static constexpr int kTrimStep = 10;

private:
    CRef *PopFront();
    CRef *PopBack();

    ITempRefProxy *proxy_ = nullptr;
    ICreator *creator_ = nullptr;
    // Idle objects, oldest first, in a fixed ring: recycling allocates nothing.
    // The newest is reused first (still in a cache), the oldest trimmed first.
    CRef *free_[kMaxFree] = {};
    int head_ = 0;
    int freeCount_ = 0;
    // The fewest idle objects since the last trim: that many were not needed
    // meanwhile, and only they are trimmed.
    int idleThrough_ = 0;
};

template <typename T>
class CTemplRefPool : public ICreator, public ITempRefProxy {
public:
    CTemplRefPool() { Wire(); }
    explicit CTemplRefPool(std::function<T *()> maker) : maker_(std::move(maker)) { Wire(); }
    virtual ~CTemplRefPool() { Clear(); }
    CTemplRefPool(const CTemplRefPool &) = delete;
    CTemplRefPool &operator=(const CTemplRefPool &) = delete;

    CRef *CreateInstance() override
    {
        if (maker_) return maker_();
        if constexpr (std::is_default_constructible<T>::value) {
            return new T();
        } else {
            return nullptr;
        }
    }
    void ReleaseRef(CRef *obj) override { ReleaseRefs(&obj, 1); }
    // A few to each sub-pool in turn: one holds at most kMaxFree idle objects.
    void ReleaseRefs(CRef **objs, int n) override
    {
        for (int i = 0; i < n; i += 8) {
            pools_[release_.fetch_add(1, std::memory_order_relaxed) % 8].InternalReleaseRefs(objs + i,
                                                                                             n - i < 8 ? n - i : 8);
        }
    }

    // An idle object from any sub-pool before a new one: releases rotate over
    // the eight, and while few objects circulate (a round trip's) most of
    // them are empty; taking only from the next one in turn made a new object,
    // and touched fresh memory, for most gets.
    T *GetNewRef()
    {
        T *out;
        GetRefs(&out, 1, 1);
        return out;
    }
    void GetNewRefs(T **out, int n)
    {
        for (int done = 0; done < n;) {
            int k = n - done < 64 ? n - done : 64;
            GetRefs(out + done, k, k);
            done += k;
        }
    }
    // Up to n (at most 64) objects, of which no more than fresh are new:
    // how many it gave.
    int GetRefs(T **out, int n, int fresh)
    {
        CRef *refs[64];
        // Releases rotate over the eight sub-pools, so one holds about an
        // eighth of the idle objects: a batch takes them from each before it
        // makes new ones.
        int first = get_.fetch_add(1, std::memory_order_relaxed) % 8;
        int idle = 0;
        for (int j = 0; j < 8 && idle < n; ++j) idle += pools_[(first + j) % 8].TakeIdle(refs + idle, n - idle);
        const int k = idle + (n - idle < fresh ? n - idle : fresh);
        pools_[first].Ready(refs, idle, k);
        for (int i = 0; i < k; ++i) out[i] = static_cast<T *>(refs[i]);
        return k;
    }
    void CheckPool() { pools_[check_.fetch_add(1, std::memory_order_relaxed) % 8].CheckPool(); }
    void Clear()
    {
        for (auto &p : pools_) p.Clear();
    }
    CRefPool &SubPool(int i) { return pools_[i & 7]; }
    int FreeCount()
    {
        int n = 0;
        for (auto &p : pools_) n += p.FreeCount();
        return n;
    }

private:
    void Wire()
    {
        for (auto &p : pools_) {
            p.SetCreator(this);
            p.SetProxy(this);
        }
    }

    CRefPool pools_[8];
    std::atomic<uint8_t> get_{0};
    std::atomic<uint8_t> release_{125};
    std::atomic<uint8_t> check_{0};
    std::function<T *()> maker_;
};

class CRuxRef : public IRuxRef, public CRef {
public:
    long AddRef() override { return CRef::AddRef(); }
    long Release() override { return CRef::Release(); }
};

}  // namespace RUX2

#endif
