// Socket registry of the manager: interest, callbacks, and the per-pass actions.

#include <errno.h>
#include <stdlib.h>

#include "pelk_taskmng_internal.h"

// Returns the sign of key minus the key BstKey takes from the entry.
int Fd_Compare(const void *entry, int32_t key)
{
    int32_t k = BstKey(entry);
    return key < k ? -1 : (key > k ? 1 : 0);
}

// An entry with neither callback counts as deleted. It stays in the tree until a purge, so lookups
// must check for it.
int Fd_IsDeleted(const void *entry)
{
    const FdEntry *e = static_cast<const FdEntry *>(entry);
    return e->read_cb == nullptr && e->write_cb == nullptr;
}

namespace {

// A marked entry is returned too; callers test Fd_IsDeleted themselves.
FdEntry *FindFd(int fd)
{
    BstNode **link = pelk_bst_search(&pelk_Mng().fd_root, Fd_Compare, fd);
    return *link ? static_cast<FdEntry *>((*link)->entry) : nullptr;
}

// The entry is counted in fd_deleted only the first time it is deleted. Any queued TCP send for
// the descriptor is marked deleted as well.
void DeleteWhole(FdEntry *e)
{
    bool was_live = !Fd_IsDeleted(e);
    e->read_cb = e->write_cb = nullptr;
    e->read_arg = e->write_arg = nullptr;
    e->flags = 0;
    if (was_live) ++pelk_Mng().fd_deleted;
    TCP_DeleteFd(e->fd);
}

// Where the last poll put this entry, and what it reported.
short Revents(const FdEntry *e, short *events)
{
    *events = 0;
    const std::vector<struct pollfd> &fds = pelk_Mng().poll_fds;
    // The slot is checked against poll_fds and its fd, because the set may have been rebuilt or
    // the entry recreated since the poll; a mismatch reads as no events.
    if (e->poll_slot < 0 || static_cast<size_t>(e->poll_slot) >= fds.size()) return 0;
    const struct pollfd &p = fds[e->poll_slot];
    if (p.fd != e->fd) return 0;
    *events = p.events;
    return p.revents;
}

// Per-entry work of a tree walk: mode 1 builds the poll set, 2 removes every live entry, 3
// dispatches poll results, and 4 sends the idle notice. It returns 0 so the walk goes on.
int Fd_RootAction(BstNode *node, int mode)
{
    FdEntry *e = static_cast<FdEntry *>(node->entry);
    switch (mode) {
    case 1: {  // build the set
        e->poll_slot = -1;
        short events = 0;
        if (e->flags & PELK_FD_READ) events |= POLLIN;
        // Write and connect interest both wait for POLLOUT; POLLPRI is asked for so that an
        // exceptional condition reaches the connect completion.
        if (e->flags & (PELK_FD_WRITE | PELK_FD_CONNECT)) events |= POLLOUT | POLLPRI;
        // An entry with no interest, or with a negative fd, keeps poll_slot -1 and is not polled.
        if (events == 0 || e->fd < 0) break;
        std::vector<struct pollfd> &fds = pelk_Mng().poll_fds;
        // The slot is recorded so that mode 3 can find this entry's revents; slot 0 already holds
        // wake_fd from Fd_RunAction.
        e->poll_slot = static_cast<int>(fds.size());
        fds.push_back(pollfd{e->fd, events, 0});
        break;
    }
    case 2:
        if (!Fd_IsDeleted(e)) pelk_SockMng_Remove(e->fd, PELK_FD_REMOVE_ALL);
        break;
    case 3: {
        short events;
        short rev = Revents(e, &events);
        if (rev == 0) break;
        // poll's readiness read the way select's three sets would show it.
        bool readable = (events & POLLIN) && (rev & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
        bool writable = (events & POLLOUT) && (rev & (POLLOUT | POLLHUP | POLLERR));
        bool exception = (events & POLLOUT) && (rev & (POLLPRI | POLLNVAL));
        // Only one callback runs per pass. If the socket is both readable and writable, the read
        // callback runs and the write waits for a later pass.
        if (e->read_cb && readable) {
            e->read_cb(e->fd, e->kind, 0, e->read_arg);
            ++e->read_count;
            ++pelk_Mng().all_read_cb_counter;
        } else if (e->write_cb && writable) {
            // A pending connect goes through FuncCnntCB, which hands over SO_ERROR and then drops
            // the connect interest.
            if (e->flags & PELK_FD_CONNECT)
                FuncCnntCB(e);
            else
                e->write_cb(e->fd, e->kind, 0, e->write_arg);
        } else if (exception) {
            FuncCnntCB(e);
        }
        break;
    }
    case 4:  // idle notice after reads
        // read_count counts reads since the last notice; status -1 tells the read callback that
        // the sockets have been quiet.
        if (e->read_cb && e->read_count >= 1) {
            e->read_count = 0;
            e->read_cb(e->fd, e->kind, -1, e->read_arg);
        }
        break;
    default: break;
    }
    return 0;
}

}  // namespace

int FuncCnntCB(FdEntry *e)
{
    // With no write callback there is nothing to report, and the connect interest stays.
    if (e->write_cb == nullptr) return 0;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        // Without the socket's error the connect cannot be trusted: report it failed.
        err = errno != 0 ? errno : -1;
    }
    // fd is copied before the callback, which may remove the entry; the removal after it uses only
    // the copy.
    int fd = e->fd;
    int r = e->write_cb(fd, e->kind, err, e->write_arg);
    // Connect interest ends after reporting; if no other flag remains, the entry is deleted.
    pelk_SockMng_Remove(fd, PELK_FD_CONNECT);
    return r;
}

// Under the manager lock, READ sets the read callback, WRITE or CONNECT sets the write callback,
// and any other value (for example 3) sets both.
int pelk_SockMng_AddToCBFunc(int fd, uint32_t kind, uint32_t what, PelkSockCallback cb, void *arg)
{
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    FdEntry *e = FindFd(fd);
    if (e == nullptr) {
        e = static_cast<FdEntry *>(calloc(1, sizeof(FdEntry)));
        if (e == nullptr) return 0;
        e->fd = fd;
        e->poll_slot = -1;
        if (pelk_bst_insert(&m.fd_root, Fd_Compare, e) == nullptr) {
            free(e);
            return 0;
        }
    } else if (Fd_IsDeleted(e)) {
        // Marked but not purged yet: it comes back to life with fresh state.
        if (m.fd_deleted > 0) --m.fd_deleted;
        e->flags = 0;
        e->read_count = 0;
        e->poll_slot = -1;
    }
    e->kind = kind;
    // Flags accumulate: READ and then WRITE leaves 3.
    e->flags |= what;
    if (what == PELK_FD_READ) {
        e->read_cb = cb;
        e->read_arg = arg;
    } else if (what == PELK_FD_WRITE || what == PELK_FD_CONNECT) {
        e->write_cb = cb;
        e->write_arg = arg;
    } else {
        e->read_cb = e->write_cb = cb;
        e->read_arg = e->write_arg = arg;
    }
    pelk_SockTaskMng_Wake();  // into the poll set of the next pass
    return 0;
}

// With a mask, only those bits and their callbacks are cleared, and the entry is deleted only when
// no flag remains. Example: flags 5 (READ|CONNECT) with CONNECT removed leaves 1 and returns -1.
int pelk_SockMng_Remove(int fd, uint32_t what)
{
    PelkLockGuard lock(*pelk_Mng().lock.load());
    FdEntry *e = FindFd(fd);
    // An unknown or already deleted descriptor gives -1.
    if (e == nullptr || Fd_IsDeleted(e)) return -1;
    if (what != PELK_FD_REMOVE_ALL) {
        e->flags &= ~what;
        if (what & PELK_FD_READ) {
            e->read_cb = nullptr;
            e->read_arg = nullptr;
        }
        if (what & 0xE) {
            e->write_cb = nullptr;
            e->write_arg = nullptr;
        }
        if (e->flags != 0) return -1;
    }
    DeleteWhole(e);
    // The entry is freed at once only when no walk runs and the lock is not held elsewhere;
    // otherwise a later purge frees it.
    pelk_SockMng_Purge();
    return 0;
}

// Runs the read callback directly with status 0, outside the poll; returns 0 when no read callback
// is registered.
int pelk_SockMng_ActFdRecv(int fd)
{
    PelkLockGuard lock(*pelk_Mng().lock.load());
    FdEntry *e = FindFd(fd);
    if (e == nullptr || e->read_cb == nullptr) return 0;
    return e->read_cb(fd, e->kind, 0, e->read_arg);
}

int pelk_SockMng_ActFdSend(int fd)
{
    PelkLockGuard lock(*pelk_Mng().lock.load());
    FdEntry *e = FindFd(fd);
    if (e == nullptr || e->write_cb == nullptr) return 0;
    // A plain write gets status 1 here, where the manager's pass gives 0.
    if (e->flags & PELK_FD_CONNECT) return FuncCnntCB(e);
    return e->write_cb(fd, e->kind, 1, e->write_arg);
}

void pelk_SockMng_Purge(void)
{
    PelkMngState &m = pelk_Mng();
    Mng_PurgeTree(m.fd_root, m.fd_walk, m.fd_deleted, Fd_IsDeleted);
}

// Walks every entry in pre-order with fd_walk raised, so removals made by callbacks only mark
// entries; the purge after the walk frees them.
int Fd_RunAction(int mode)
{
    PelkMngState &m = pelk_Mng();
    int n;
    {
        PelkLockGuard lock(*m.lock.load());
        if (mode == 1) {
            m.poll_fds.clear();
            // Mode 1 starts the set anew, with wake_fd in slot 0, which the manager thread checks
            // first.
            if (m.wake_fd >= 0) m.poll_fds.push_back(pollfd{m.wake_fd, POLLIN, 0});
        }
        ++m.fd_walk;
        n = pelk_bst_walkpre(m.fd_root, Fd_RootAction, mode);
        --m.fd_walk;
    }
    pelk_SockMng_Purge();
    return n;
}
