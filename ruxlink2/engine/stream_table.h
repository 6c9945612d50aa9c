#ifndef RUXLINK2_ENGINE_STREAM_TABLE_H
#define RUXLINK2_ENGINE_STREAM_TABLE_H

// The stream table of an engine: 277 locked buckets of streams keyed by their
// 16-bit id; a stream lives in bucket (id / 277). Every stream in the table is
// held by one reference of the table. Loop() drives the engine's periodic
// per-stream calls with the bucket lock held, so its sink only queues work.

#include <stdint.h>

#include <atomic>
#include <map>

#include "linux/rux_lock.h"

namespace RUX2 {

template <typename Tcp>
class CRuxTcpListSinkT {
public:
    virtual void invoke(int n, Tcp *stream) { (void)n, (void)stream; }

protected:
    ~CRuxTcpListSinkT() {}
};

template <typename Tcp>
class CRuxTcpListT : public CLockBase {
public:
    CRuxTcpListT() : CLockBase(1) {}
    ~CRuxTcpListT() override { Clear(); }

    int AddRuxTcp(Tcp *t)
    {
        CSubLock g(*this);
        auto r = map_.emplace(t->GetStreamID(), t);
        if (!r.second) return 0;
        t->AddRef();
        ++count_;
        return 1;
    }
    int RemoveRuxTcp(Tcp *t)
    {
        Tcp *out = nullptr;
        {
            CSubLock g(*this);
            auto it = map_.find(t->GetStreamID());
            if (it == map_.end()) return 0;
            out = it->second;
            map_.erase(it);
            --count_;
        }
        out->Release();
        return 1;
    }
    Tcp *GetRuxTcp(uint16_t id)
    {
        CSubLock g(*this);
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        it->second->AddRef();
        return it->second;
    }
    void Loop(int n)
    {
        // Most buckets are empty and the timer walks all of them every tick:
        // an empty one is passed without its lock. A stream added meanwhile
        // gets its call on the next tick, as it would had the lock come later.
        if (sink_ == nullptr || count_.load(std::memory_order_relaxed) == 0) return;
        CSubLock g(*this);
        for (auto &e : map_) sink_->invoke(n, e.second);
    }
    // Removes every stream that reports itself dropped; the releases run
    // outside the lock, since a last release hands the stream to its pool.
    template <typename LogFn>
    void DropTimeouts(LogFn log)
    {
        std::map<uint16_t, Tcp *> out;
        {
            CSubLock g(*this);
            for (auto it = map_.begin(); it != map_.end();) {
                if (it->second->IsDropped() != 0) {
                    out.emplace(it->first, it->second);
                    it = map_.erase(it);
                    --count_;
                } else {
                    ++it;
                }
            }
        }
        for (auto &e : out) {
            Tcp *t = e.second;
            log(t->GetStreamID(), t->GetDesStreamID(), static_cast<int>(t->GetRef() - 1));
            t->Release();
        }
    }
    void CleanTcpBuffs()
    {
        CSubLock g(*this);
        for (auto &e : map_) e.second->InternalClose();
    }
    void Close()
    {
        CSubLock g(*this);
        for (auto &e : map_) e.second->Close();
    }
    void Clear()
    {
        std::map<uint16_t, Tcp *> out;
        {
            CSubLock g(*this);
            out.swap(map_);
            count_.store(0, std::memory_order_relaxed);
        }
        for (auto &e : out) {
            e.second->Close();
            e.second->Release();
        }
    }
    int GetCount()
    {
        CSubLock g(*this);
        return count_.load(std::memory_order_relaxed);
    }
    void SetSink(CRuxTcpListSinkT<Tcp> *s) { sink_ = s; }

private:
    std::map<uint16_t, Tcp *> map_;
    CRuxTcpListSinkT<Tcp> *sink_ = nullptr;
    std::atomic<int> count_{0};
};

template <typename Tcp>
class CMultMapRuxTcpListT {
public:
    static constexpr int kBuckets = 277;
    static int BucketOf(uint16_t id) { return id / kBuckets; }

    int AddRuxTcp(Tcp *t) { return lists_[BucketOf(t->GetStreamID())].AddRuxTcp(t); }
    int RemoveRuxTcp(Tcp *t) { return lists_[BucketOf(t->GetStreamID())].RemoveRuxTcp(t); }
    Tcp *GetRuxTcp(uint16_t id) { return lists_[BucketOf(id)].GetRuxTcp(id); }
    void Loop(int n)
    {
        for (auto &l : lists_) l.Loop(n);
    }
    template <typename LogFn>
    void DropTimeouts(LogFn log)
    {
        for (auto &l : lists_) l.DropTimeouts(log);
    }
    void CleanTcpBuffs()
    {
        for (auto &l : lists_) l.CleanTcpBuffs();
    }
    void Close()
    {
        for (auto &l : lists_) l.Close();
    }
    void Clear()
    {
        for (auto &l : lists_) l.Clear();
    }
    void SetSink(CRuxTcpListSinkT<Tcp> *s)
    {
        for (auto &l : lists_) l.SetSink(s);
    }
    int GetCount()
    {
        int n = 0;
        for (auto &l : lists_) n += l.GetCount();
        return n;
    }
    CRuxTcpListT<Tcp> &Bucket(int i) { return lists_[i]; }

private:
    CRuxTcpListT<Tcp> lists_[kBuckets];
};

}  // namespace RUX2

#endif
