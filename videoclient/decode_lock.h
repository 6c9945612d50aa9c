#ifndef ORVANE_DECODE_LOCK_H
#define ORVANE_DECODE_LOCK_H

// Who may touch a stream's output buffer: the host, while it reads the
// picture (OrvaneLockDec .. OrvaneUnLockDec), or the client thread, while it
// writes one. The client only tries and skips its write when the host holds
// the buffer; the host waits for a write in progress to finish, so once
// HostLock returns nothing writes into the buffer until HostUnlock.

#include <condition_variable>
#include <mutex>

namespace orvane {

class DecodeLock {
public:
    void HostLock();
    void HostUnlock();
    // Clears a hold the host left from an earlier stream.
    void Reset();

    bool TryClientLock();
    void ClientUnlock();

private:
    enum Holder { kFree, kHost, kClient };
    std::mutex mu_;
    std::condition_variable cv_;
    Holder holder_ = kFree;
};

}  // namespace orvane

#endif
