/*
 * Holds the channel table's shared state and moves each record's outbox to the session layer. The
 * engine, running under the table lock, appends packets through Record::Output; Drain swaps the
 * outbox out, writes it with the lock released through WritePackets and WriteOut, and hands a
 * failed send-list item back to the engine. Attach and Detach install and clear RDT's session
 * callbacks under the session lock, and FreeRecord returns a record, keeping the peer's index as
 * leftover memory.
 */
#include "rdt_table.h"

#include <atomic>
#include <chrono>

namespace rdt {

namespace {

// Atomic, so SetSessionPort and the threads calling Port need no table lock.
std::atomic<const SessionPort *> gPort{nullptr};

// Sends one packet and treats an answer of 0 as "try again": up to kZeroRetries more attempts,
// each after waitWritable when the port has it, otherwise at once. A byte count or a negative
// error ends the loop; after the last 0 no wait is made and 0 is returned.
int WriteOut(const SessionPort *port, int sid, const uint8_t *p, uint32_t n, uint8_t channel)
{
    int rc = 0;
    for (int i = 0; i <= kZeroRetries; ++i) {
        rc = port->write(sid, p, n, channel);
        if (rc != 0) break;
        if (i < kZeroRetries && port->waitWritable) port->waitWritable(sid, kZeroRetryWaitUs);
    }
    return rc;
}

}  // namespace

void SetSessionPort(const SessionPort *port) { gPort.store(port); }
const SessionPort *Port() { return gPort.load(); }

Globals &G()
{
    // Never destroyed: a process may end with channels (and their threads) open.
    static Globals *g = new Globals;
    return *g;
}

uint64_t NowUs()
{
    using namespace std::chrono;
    // Adds 1, so the result is at least 1 even at the clock's epoch.
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) + 1;
}

void Record::Output(const uint8_t *packet, size_t size, bool item)
{
    outBytes.insert(outBytes.end(), packet, packet + size);
    // Bytes lie back to back, so the lengths alone mark packet boundaries; e.g. a 20-byte packet
    // then a 1300-byte item give outLens {20, 0x80000514}.
    outLens.push_back(static_cast<uint32_t>(size) | (item ? kItemBit : 0));
}

Record *RecordOf(int id)
{
    Globals &g = G();
    if (id < 0 || static_cast<size_t>(id) >= g.records.size()) return nullptr;
    Record *r = g.records[id].get();
    return r && r->inUse ? r : nullptr;
}

Record *FindChannel(int sid, uint8_t channel)
{
    for (auto &r : G().records)
        if (r && r->inUse && r->sid == sid && r->channel == channel) return r.get();
    return nullptr;
}

namespace {

// Writes a record's packets in order: many per call where the session layer
// can, a packet that did not go is tried alone (with its retries of a 0).
// Answers the first error of a send-list item, or 0.
int WritePackets(const SessionPort *port, int sid, uint8_t channel, const uint8_t *bytes,
                 const std::vector<uint32_t> &lens)
{
    // p walks the packed bytes in step with i; each batch gathers up to 64 packets.
    const int kMany = 64;
    int failed = 0;
    size_t i = 0;
    const uint8_t *p = bytes;
    while (i < lens.size()) {
        const uint8_t *ptrs[kMany];
        uint32_t sizes[kMany];
        int n = 0;
        for (const uint8_t *q = p; n < kMany && i + n < lens.size(); ++n) {
            ptrs[n] = q;
            sizes[n] = lens[i + n] & ~kItemBit;
            q += sizes[n];
        }
        // writeMany is tried only for two or more packets; otherwise rc stays 0 and the first
        // packet goes alone.
        int rc = port && port->writeMany && n > 1 ? port->writeMany(sid, ptrs, sizes, n, channel) : 0;
        // A negative answer counts the whole batch as done: its error is kept for the first
        // send-list item in the batch, if none failed before, and nothing in it is retried.
        if (rc < 0) {
            for (int k = 0; k < n; ++k)
                if ((lens[i + k] & kItemBit) && failed == 0) failed = rc;
            rc = n;
        } else if (rc == 0) {
            // The lone packet counts as one consumed whatever WriteOut answers; only a negative
            // answer for an item is recorded.
            rc = port ? WriteOut(port, sid, ptrs[0], sizes[0], channel) : -14;
            if (rc < 0 && (lens[i] & kItemBit) && failed == 0) failed = rc;
            rc = 1;
        }
        // E.g. 64 gathered and writeMany answering 10: p moves past 10 sizes and the other 54 are
        // gathered again next round.
        for (int k = 0; k < rc; ++k) p += sizes[k];
        i += (size_t)rc;
    }
    return failed;
}

}  // namespace

void Drain(std::unique_lock<std::mutex> &lk, Record *r)
{
    // A thread that finds another draining returns at once; that thread's loop picks up what was
    // added.
    if (r->draining || r->outLens.empty()) return;
    const SessionPort *port = Port();
    r->draining = true;
    // Taken before unlocking, since the record may be freed and retaken while writes run.
    const uint64_t inc = r->incarnation;
    const int sid = r->sid;
    const uint8_t channel = r->channel;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> lens;
    // Loops because the engine may append while the lock is released; the swap leaves an empty
    // outbox for those appends.
    while (!r->outLens.empty()) {
        bytes.swap(r->outBytes);
        lens.swap(r->outLens);
        lk.unlock();
        int failed = WritePackets(port, sid, channel, bytes.data(), lens);
        bytes.clear();
        lens.clear();
        lk.lock();
        // Only a record still in the same use hears of the failure; the send thread and callers
        // both wake to see the engine's new state.
        if (failed && r->inUse && r->incarnation == inc && r->engine) {
            r->engine->WriteFailed(failed);
            r->driverCv.notify_all();
            r->appCv.notify_all();
        }
    }
    r->draining = false;
    r->drainCv.notify_all();
}

void DrainAll(std::unique_lock<std::mutex> &lk, Record *r)
{
    Drain(lk, r);
    // Also waits for a writer on another thread, so on return every packet queued so far has
    // reached the session layer.
    r->drainCv.wait(lk, [r] { return !r->draining && r->outLens.empty(); });
}

int Attach(int sid, uint8_t channel)
{
    const SessionPort *port = Port();
    if (!port) return -14;
    port->lock();
    // Switching off first, then on; callbacks are set only if channelOn succeeded, and any
    // non-negative answer becomes 0.
    port->channelOff(sid, channel);
    int rc = port->channelOn(sid, channel);
    if (rc >= 0) {
        port->setRecvCallback(sid, channel, RecvCallback);
        port->setIdleCallback(sid, channel, IdleCallback);
        if (port->setCloseCallback) port->setCloseCallback(sid, channel, CloseCallback);
    }
    port->unlock();
    return rc < 0 ? rc : 0;
}

void Detach(int sid, uint8_t channel, bool switchOff)
{
    const SessionPort *port = Port();
    if (!port) return;
    port->lock();
    port->setRecvCallback(sid, channel, nullptr);
    port->setIdleCallback(sid, channel, nullptr);
    if (port->setCloseCallback) port->setCloseCallback(sid, channel, nullptr);
    // With switchOff false the channel stays on with no RDT callbacks.
    if (switchOff) port->channelOff(sid, channel);
    port->unlock();
}

void ShareWindowFloor()
{
    Globals &g = G();
    for (auto &r : g.records)
        if (r && r->inUse && r->engine) r->engine->SetChannelShare(g.inUse);
}

void FreeRecord(Record *r)
{
    Globals &g = G();
    // Leftover memory is overwritten only when the engine learned the peer's index; otherwise the
    // previous leftover stays.
    if (r->engine && r->engine->state().remoteIndexKnown) {
        r->leftoverValid = true;
        r->lastRemoteIndex = r->engine->state().remoteIndex;
        r->leftoverSid = r->sid;
        r->leftoverChannel = r->channel;
        r->leftoverTag = r->sessionTag;
    }
    r->engine.reset();
    r->outBytes.clear();
    r->outLens.clear();
    r->inUse = false;
    r->sid = -1;
    r->threadStarted = false;
    r->threadEnded = false;
    --g.inUse;
    // Remaining engines learn the smaller count, and waiters on appCv wake to find the record
    // gone.
    ShareWindowFloor();
    r->appCv.notify_all();
}

}  // namespace rdt
