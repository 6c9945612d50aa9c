#ifndef ZENTOA_HANDLE_TABLE_H
#define ZENTOA_HANDLE_TABLE_H

// The live handles of the interface. Every call that takes a handle (or a
// vcon handle) finds it here by its value, never by following it, and holds
// a reference for the call; the close releases the session only when it holds
// the last one. A handle the peer closed leaves the exported table but stays
// known here until a qv_p2p_close releases it.

#include <condition_variable>
#include <mutex>
#include <set>

#include "P2PSession.h"

namespace zentoa {

// False (logged with the call's name) before qv_p2p_init.
bool InterfaceInitialised(const char *call);

class HandleTable {
public:
    static HandleTable &Get();

    enum Scope { kListed, kListedOrPeerClosed };
    enum CloseStart { kNotFound, kBusy, kListedClose, kPeerClosedClose };

    // 0 listed, -1 the table is full, -2 null.
    int Add(P2PSession *session);
    // The session behind the handle with a reference taken, or null (also
    // while a close of it runs).
    P2PSession *Acquire(const void *handle, Scope scope);
    void Release(P2PSession *session);
    // Marks the handle closing and takes a reference; kBusy when another
    // close runs, kNotFound when the handle is unknown.
    CloseStart BeginClose(const void *handle, P2PSession **session);
    // Forgets the handle (and its vcon handles), then waits until the caller
    // holds the only reference.
    void Retire(P2PSession *session);
    // The peer closed it: out of the exported table unless a close runs.
    bool MovePeerClosed(P2PSession *session);
    // Back into the exported table after a new connect.
    bool Relist(P2PSession *session);
    // A handle no close has taken yet, or null; *others tells whether closes
    // by other threads still run.
    P2PSession *NextToClose(bool *others);
    // Waits (bounded) until a close ends somewhere.
    void AwaitCloseEnd(int ms);

    void AddVcon(_tagVconHandle *vcon);
    void RemoveVcon(_tagVconHandle *vcon);
    // The session of a listed vcon handle with a reference taken, and its id.
    P2PSession *AcquireByVcon(const _tagVconHandle *vcon, int *id);

private:
    HandleTable() = default;
    bool listed(const void *handle) const;

    std::mutex lock_;
    std::condition_variable changed_;
    std::set<const void *> peerClosed_;
    std::set<const void *> vcons_;
};

}  // namespace zentoa

#endif
