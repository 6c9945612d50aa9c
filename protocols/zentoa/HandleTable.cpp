/*
 * Keeps the set of live session handles: listed ones in the exported safe_p2p_handles array, and
 * peer-closed ones and vcon handles in two sets, all changed under lock_. A call finds a handle by
 * its value before it treats it as a P2PSession, then counts a reference in the session's refs
 * field; Release drops that reference and signals changed_. A close runs BeginClose, which marks
 * the session closing and takes a reference, then Retire. Retire removes the handle from the array
 * and both sets, then waits on changed_ until the closer's own reference is the last.
 */
#include "HandleTable.h"

#include <stdint.h>

#include <chrono>

// 256 slots, where a zero slot is free. The array is not static, so code outside this file can
// read it by name; writes here go through setSlot under lock_.
uintptr_t safe_p2p_handles[256];

namespace zentoa {

namespace {

// Derived from the array, so kSlots is 256 and follows any change to the array's size.
const int kSlots = sizeof safe_p2p_handles / sizeof safe_p2p_handles[0];

// Acquire load pairing with the release store in setSlot, so a reader that does not hold lock_
// still sees a whole value.
uintptr_t slot(int i) { return __atomic_load_n(&safe_p2p_handles[i], __ATOMIC_ACQUIRE); }
void setSlot(int i, uintptr_t v) { __atomic_store_n(&safe_p2p_handles[i], v, __ATOMIC_RELEASE); }

}  // namespace

HandleTable &HandleTable::Get()
{
    static HandleTable *table = new HandleTable();  // never destroyed: host threads may call at exit
    return *table;
}

// Linear scan of all slots, comparing values only; the pointer is never followed. Every caller in
// this file holds lock_.
bool HandleTable::listed(const void *handle) const
{
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    for (int i = 0; i < kSlots; ++i)
        if (slot(i) == v) return true;
    return false;
}

int HandleTable::Add(P2PSession *session)
{
    // Null is rejected before the lock is taken.
    if (session == nullptr) return -2;
    // Every slot write happens under lock_, so two Adds cannot claim the same free slot.
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < kSlots; ++i) {
        if (slot(i) == 0) {
            setSlot(i, reinterpret_cast<uintptr_t>(session));
            return 0;
        }
    }
    // All 256 slots are taken, and the session is in none of them.
    return -1;
}

P2PSession *HandleTable::Acquire(const void *handle, Scope scope)
{
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    // kListed accepts only values in the array; kListedOrPeerClosed also accepts those moved out
    // by MovePeerClosed.
    bool known = listed(handle) || (scope == kListedOrPeerClosed && peerClosed_.count(handle) != 0);
    if (!known) return nullptr;
    // The cast is done only once the value was found, so an unknown or retired pointer is never
    // dereferenced.
    P2PSession *s = static_cast<P2PSession *>(const_cast<void *>(handle));
    if (s->closing) return nullptr;  // on its way out: refused like a released one
    // Each successful Acquire must be matched by exactly one Release.
    ++s->refs;
    return s;
}

void HandleTable::Release(P2PSession *session)
{
    std::lock_guard<std::mutex> hold(lock_);
    --session->refs;
    // Wakes Retire, which waits for refs to fall to 1, and any AwaitCloseEnd.
    changed_.notify_all();
}

HandleTable::CloseStart HandleTable::BeginClose(const void *handle, P2PSession **session)
{
    if (handle == nullptr) return kNotFound;
    std::lock_guard<std::mutex> hold(lock_);
    bool isListed = listed(handle);
    if (!isListed && peerClosed_.count(handle) == 0) return kNotFound;
    P2PSession *s = static_cast<P2PSession *>(const_cast<void *>(handle));
    // A second close of the same handle gets kBusy and leaves refs unchanged.
    if (s->closing) return kBusy;
    s->closing = true;
    // This is the reference Retire waits to see as the last one.
    ++s->refs;
    *session = s;
    return isListed ? kListedClose : kPeerClosedClose;
}

void HandleTable::Retire(P2PSession *session)
{
    std::unique_lock<std::mutex> hold(lock_);
    uintptr_t v = reinterpret_cast<uintptr_t>(session);
    // Clears every slot holding the value, so a duplicate listing goes too.
    for (int i = 0; i < kSlots; ++i)
        if (slot(i) == v) setSlot(i, 0);
    peerClosed_.erase(session);
    // Drops this session's vcon handles from vcons_, so AcquireByVcon refuses them. The handle
    // objects themselves stay in the session's slots.
    for (auto it = vcons_.begin(); it != vcons_.end();) {
        const _tagVconHandle *vh = static_cast<const _tagVconHandle *>(*it);
        it = vh->session == session ? vcons_.erase(it) : std::next(it);
    }
    // Waits with lock_ released. For example, with refs at 3, two other calls are still inside;
    // each Release wakes this wait until refs is 1.
    changed_.wait(hold, [session] { return session->refs == 1; });
    // Lets AwaitCloseEnd callers see that a close has finished.
    changed_.notify_all();
}

bool HandleTable::MovePeerClosed(P2PSession *session)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Refused while a close runs, so the close wins. Also refused when the session is not listed,
    // because it was already moved or never added.
    if (session->closing || !listed(session)) return false;
    uintptr_t v = reinterpret_cast<uintptr_t>(session);
    for (int i = 0; i < kSlots; ++i)
        if (slot(i) == v) setSlot(i, 0);
    peerClosed_.insert(session);
    return true;
}

bool HandleTable::Relist(P2PSession *session)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (session->closing) return false;
    // Not peer-closed, so there is nothing to move; the answer is true only if the session is
    // already in the array.
    if (peerClosed_.count(session) == 0) return listed(session);
    for (int i = 0; i < kSlots; ++i) {
        if (slot(i) == 0) {
            setSlot(i, reinterpret_cast<uintptr_t>(session));
            peerClosed_.erase(session);
            return true;
        }
    }
    // The array is full. The session stays in peerClosed_ and can still be reached with
    // kListedOrPeerClosed.
    return false;
}

// Slots are scanned before the peer-closed set. The session is returned without a reference, so
// the caller has to go through BeginClose, which can still answer kBusy or kNotFound.
P2PSession *HandleTable::NextToClose(bool *others)
{
    std::lock_guard<std::mutex> hold(lock_);
    *others = false;
    for (int i = 0; i < kSlots; ++i) {
        P2PSession *s = reinterpret_cast<P2PSession *>(slot(i));
        if (s == nullptr) continue;
        if (!s->closing) return s;
        *others = true;
    }
    for (const void *h : peerClosed_) {
        P2PSession *s = static_cast<P2PSession *>(const_cast<void *>(h));
        if (!s->closing) return s;
        *others = true;
    }
    return nullptr;
}

void HandleTable::AwaitCloseEnd(int ms)
{
    std::unique_lock<std::mutex> hold(lock_);
    // There is no predicate. The wait ends on any notify of changed_ (a Release or a finished
    // Retire), on a spurious wake, or after ms.
    changed_.wait_for(hold, std::chrono::milliseconds(ms));
}

void HandleTable::AddVcon(_tagVconHandle *vcon)
{
    std::lock_guard<std::mutex> hold(lock_);
    vcons_.insert(vcon);
}

void HandleTable::RemoveVcon(_tagVconHandle *vcon)
{
    std::lock_guard<std::mutex> hold(lock_);
    vcons_.erase(vcon);
}

P2PSession *HandleTable::AcquireByVcon(const _tagVconHandle *vcon, int *id)
{
    if (vcon == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    // Only vcons added with AddVcon, and not since removed by RemoveVcon or Retire, are followed.
    if (vcons_.count(vcon) == 0) return nullptr;
    P2PSession *s = static_cast<P2PSession *>(vcon->session);
    if (s == nullptr || s->closing) return nullptr;
    ++s->refs;
    *id = vcon->id;
    return s;
}

}  // namespace zentoa
