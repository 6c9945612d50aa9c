// Socket registry of the manager: interest, callbacks, and the per-pass actions.

#include <errno.h>
#include <stdlib.h>

#include "pelk_taskmng_internal.h"

BstNode *FdRoot = nullptr;
int32_t g_nFdWalk = 0;
int32_t g_nFdDeleted = 0;
int32_t g_nAllReadCBCounter = 0;
// Never destroyed: the manager thread may still poll while the process exits
// (the service never deinitialises the library).
std::vector<struct pollfd> &g_PollFds = *new std::vector<struct pollfd>();

int Fd_Compare(const void *entry, int32_t key)
{
    int32_t k = BstKey(entry);
    return key < k ? -1 : (key > k ? 1 : 0);
}

int Fd_IsDeleted(const void *entry)
{
    const FdEntry *e = static_cast<const FdEntry *>(entry);
    return e->read_cb == nullptr && e->write_cb == nullptr;
}

namespace {

FdEntry *FindFd(int fd)
{
    BstNode **link = pelk_bst_search(&FdRoot, Fd_Compare, fd);
    return *link ? static_cast<FdEntry *>((*link)->entry) : nullptr;
}

void DeleteWhole(FdEntry *e)
{
    bool was_live = !Fd_IsDeleted(e);
    e->read_cb = e->write_cb = nullptr;
    e->read_arg = e->write_arg = nullptr;
    e->flags = 0;
    if (was_live) ++g_nFdDeleted;
    TCP_DeleteFd(e->fd);
}

// Where the last poll put this entry, and what it reported.
short Revents(const FdEntry *e, short *events)
{
    *events = 0;
    if (e->poll_slot < 0 || static_cast<size_t>(e->poll_slot) >= g_PollFds.size()) return 0;
    const struct pollfd &p = g_PollFds[e->poll_slot];
    if (p.fd != e->fd) return 0;
    *events = p.events;
    return p.revents;
}

int Fd_RootAction(BstNode *node, int mode)
{
    FdEntry *e = static_cast<FdEntry *>(node->entry);
    switch (mode) {
    case 1: {  // build the set
        e->poll_slot = -1;
        short events = 0;
        if (e->flags & PELK_FD_READ) events |= POLLIN;
        if (e->flags & (PELK_FD_WRITE | PELK_FD_CONNECT)) events |= POLLOUT | POLLPRI;
        if (events == 0 || e->fd < 0) break;
        e->poll_slot = static_cast<int>(g_PollFds.size());
        g_PollFds.push_back(pollfd{e->fd, events, 0});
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
        if (e->read_cb && readable) {
            e->read_cb(e->fd, e->kind, 0, e->read_arg);
            ++e->read_count;
            ++g_nAllReadCBCounter;
        } else if (e->write_cb && writable) {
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
    if (e->write_cb == nullptr) return 0;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        // Without the socket's error the connect cannot be trusted: report it failed.
        err = errno != 0 ? errno : -1;
    }
    int fd = e->fd;
    int r = e->write_cb(fd, e->kind, err, e->write_arg);
    pelk_SockMng_Remove(fd, PELK_FD_CONNECT);
    return r;
}

int pelk_SockMng_AddToCBFunc(int fd, uint32_t kind, uint32_t what, PelkSockCallback cb, void *arg)
{
    PelkLockGuard lock(*g_MngLock.load());
    FdEntry *e = FindFd(fd);
    if (e == nullptr) {
        e = static_cast<FdEntry *>(calloc(1, sizeof(FdEntry)));
        if (e == nullptr) return 0;
        e->fd = fd;
        e->poll_slot = -1;
        if (pelk_bst_insert(&FdRoot, Fd_Compare, e) == nullptr) {
            free(e);
            return 0;
        }
    } else if (Fd_IsDeleted(e)) {
        // Marked but not purged yet: it comes back to life with fresh state.
        if (g_nFdDeleted > 0) --g_nFdDeleted;
        e->flags = 0;
        e->read_count = 0;
        e->poll_slot = -1;
    }
    e->kind = kind;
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

int pelk_SockMng_Remove(int fd, uint32_t what)
{
    PelkLockGuard lock(*g_MngLock.load());
    FdEntry *e = FindFd(fd);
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
    pelk_SockMng_Purge();
    return 0;
}

int pelk_SockMng_ActFdRecv(int fd)
{
    PelkLockGuard lock(*g_MngLock.load());
    FdEntry *e = FindFd(fd);
    if (e == nullptr || e->read_cb == nullptr) return 0;
    return e->read_cb(fd, e->kind, 0, e->read_arg);
}

int pelk_SockMng_ActFdSend(int fd)
{
    PelkLockGuard lock(*g_MngLock.load());
    FdEntry *e = FindFd(fd);
    if (e == nullptr || e->write_cb == nullptr) return 0;
    if (e->flags & PELK_FD_CONNECT) return FuncCnntCB(e);
    return e->write_cb(fd, e->kind, 1, e->write_arg);
}

void pelk_SockMng_Purge(void)
{
    if (pthread_mutex_trylock(g_MngLock.load()) != 0) return;
    if (g_nFdWalk <= 0 && g_nFdDeleted >= 1) {
        if (pelk_bst_walk_purge(&FdRoot, Fd_IsDeleted) > 0) g_nFdDeleted = 0;
    }
    pthread_mutex_unlock(g_MngLock.load());
}

int Fd_RunAction(int mode)
{
    int n;
    {
        PelkLockGuard lock(*g_MngLock.load());
        if (mode == 1) {
            g_PollFds.clear();
            if (g_WakeFd >= 0) g_PollFds.push_back(pollfd{g_WakeFd, POLLIN, 0});
        }
        ++g_nFdWalk;
        n = pelk_bst_walkpre(FdRoot, Fd_RootAction, mode);
        --g_nFdWalk;
    }
    pelk_SockMng_Purge();
    return n;
}
