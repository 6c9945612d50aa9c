#ifndef RUXLINK2_STREAM_STREAM_WORK_H
#define RUXLINK2_STREAM_STREAM_WORK_H

// The first generation's work model for one stream: five FIFOs (received
// acknowledgements, other incoming packets, received payload and the remote
// break behind it, retired sent payload, events) and one busy flag per kind of
// work. Any engine worker may run a kind of work; the busy flag keeps each
// kind on one thread at a time, a worker that finds it taken posts the job
// again, to the queue of the worker holding it. A job is posted only when its
// FIFO held at most one item after an append, so one job drains whatever
// arrived meanwhile; likewise one job waiting for the worker that holds a
// kind covers every job that finds the kind busy until it runs.

#include <atomic>
#include <deque>
#include <mutex>

#include "linux/rux_lock.h"
#include "runtime/rux_buff.h"

namespace RUX2 {

enum WorkKind : int {
    kWorkAck = 0,
    kWorkIncoming = 1,
    kWorkReceived = 2,
    kWorkWritten = 3,
    kWorkEvent = 4,
    kWorkKinds = 5
};

// Event kinds beyond the record events of rux_buff.h.
enum : uint8_t { kEvRemoteBroken = 5, kEvLocalClose = 6 };

class CStreamWork {
public:
    CStreamWork()
    {
        for (auto &h : holder_) h.store(-1, std::memory_order_relaxed);
        for (auto &r : reposted_) r.store(-1, std::memory_order_relaxed);
    }
    ~CStreamWork() { ClearAll(); }
    CStreamWork(const CStreamWork &) = delete;
    CStreamWork &operator=(const CStreamWork &) = delete;

    // Appends b (taking a reference); true when the caller must post the job.
    bool Hand(int kind, CRuxBuff *b);
    // Appends n items in order under one lock, taking over the caller's
    // references; true when the caller must post the job, as for n Hands.
    bool HandTaken(int kind, CRuxBuff *const *items, int n);
    // The oldest item (the caller owns its reference), or null.
    CRuxBuff *Pop(int kind);
    // Up to max of the oldest items into out (the caller owns their
    // references), one lock for them all; the number taken. While more than
    // one is queued the last stays, taken alone by the next call: an append
    // meanwhile finds the FIFO not empty and posts no job, as when items are
    // taken one at a time.
    int PopSome(int kind, CRuxBuff **out, int max);
    void Clear(int kind);
    void ClearAll();
    int Count(int kind);

    // true: the caller runs this kind now and must call End; false: it is
    // running on another worker. queue: the caller's worker queue (-1: none).
    bool TryBegin(int kind, int queue = -1);
    void End(int kind);
    // The worker queue of the thread running this kind, or -1.
    int Holder(int kind) const;
    void ResetBusy();

    // A job that found its kind held by the worker of queue: true when it must
    // be posted again there, false when a job posted there before has not yet
    // run. That one runs after the holder's turn, as this one would.
    bool NeedsRepost(int kind, int queue);
    // The job posted again to queue is running: later finds post again.
    void RepostTaken(int kind, int queue);

private:
    struct Fifo {
        std::mutex m;
        std::deque<CRuxBuff *> q;
    };
    Fifo fifo_[kWorkKinds];
    CSafeBool busy_[kWorkKinds];
    std::atomic<int> holder_[kWorkKinds];  // worker queue running each kind, -1 none
    // The queue where a job of the kind was last posted again and has not
    // yet run, -1 none.
    std::atomic<int> reposted_[kWorkKinds];
};

}  // namespace RUX2

#endif
