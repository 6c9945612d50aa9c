// The manager object and its handler thread.

#include "tconn_manager.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "ozk_error.h"
#include "zolt_library_state.h"
#include "ozk_misc.h"
#include "pelk_platform.h"

namespace {

// One entry in the manager's list, holding the manager's own reference to its connection. A
// removed entry stays in the list until the handler thread's next collect frees it.
struct Item {
    int state;  // 1 active, 2 to be removed
    TConnection *c;
};
enum { ITEM_ACTIVE = 1, ITEM_REMOVE = 2 };

int mgrIncRef(TObject *o) { return TObject_incRef(o); }
int mgrDecRef(TObject *o) { return TObject_decRef(o); }

// Reading the eventfd resets its counter to zero, so the next poll does not return at once. The
// descriptor is nonblocking, so reading an empty counter does not block.
void drainWake(int fd)
{
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

// One polled descriptor: its connection's item and which socket it is.
struct Slot {
    Item *item;
    bool is_accepted;
};

// Drops items marked for removal and lists what to poll (under the mutex).
void collect(TConnManager *m, std::vector<pollfd> &fds, std::vector<Slot> &slots)
{
    fds.clear();
    slots.clear();
    fds.push_back({m->wake_fd, POLLIN, 0});
    slots.push_back({nullptr, false});
    pthread_mutex_lock(&m->mutex);
    for (TListNode *n = tlistHead(m->items); n;) {
        TListNode *next = n->next;
        Item *it = static_cast<Item *>(n->data);
        TConnection *c = it->c;
        if (it->state == ITEM_REMOVE) {
            c->want_read = c->want_write = c->accepted_read = false;
            tlistRemoveNode(m->items, n);
            free(it);
            TObject_decRef(&c->base);  // the manager's reference: closes the sockets
        } else {
            short ev = (short)((c->want_read ? POLLIN : 0) | (c->want_write ? POLLOUT : 0));
            int fd = c->sock.load();
            if (fd >= 0 && ev) {
                fds.push_back({fd, ev, 0});
                slots.push_back({it, false});
            }
            int afd = c->accepted.load();
            if (afd >= 0 && c->accepted_read) {
                fds.push_back({afd, POLLIN, 0});
                slots.push_back({it, true});
            }
        }
        n = next;
    }
    pthread_mutex_unlock(&m->mutex);
}

// The state is checked under the mutex because an item may be marked for removal after collect
// listed it. The item itself stays allocated until this thread's next collect.
bool itemActive(TConnManager *m, Item *it)
{
    pthread_mutex_lock(&m->mutex);
    bool active = it->state == ITEM_ACTIVE;
    pthread_mutex_unlock(&m->mutex);
    return active;
}

// A descriptor that poll calls invalid leaves the sets; the rest of the
// library goes on (its owner finds the connection dead on its next send).
void dropInvalid(TConnManager *m, const Slot &s, int fd)
{
    pthread_mutex_lock(&m->mutex);
    if (s.is_accepted)
        s.item->c->accepted_read = false;
    else
        s.item->c->want_read = s.item->c->want_write = false;
    pthread_mutex_unlock(&m->mutex);
    m->dropped_fds.fetch_add(1);
    pelk_platform_Log(0, "[zolt_conn_hdlr] invalid descriptor %d dropped from the wait\n", fd);
}

// On POLLNVAL the descriptor is dropped. An accepted socket has its message read. For a connecting
// socket that reports write-ready, error or hangup, the nonblocking connect result is read through
// SO_ERROR, or from errno if that call fails. Any other readiness goes to accept, datagram receive
// or stream receive, chosen by protocol and role.
void serve(TConnManager *m, const Slot &s, const pollfd &p)
{
    TConnection *c = s.item->c;
    if (p.revents & POLLNVAL) {
        dropInvalid(m, s, p.fd);
        return;
    }
    if (!itemActive(m, s.item)) return;
    if (s.is_accepted) {
        LinuxTConnection_receivingMsg(c, p.fd);
        return;
    }
    const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
    if (c->status.load() == TCONN_STATUS_CONNECTING && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            pthread_mutex_lock(&m->mutex);
            // Cleared so the failed socket is not polled for write again.
            c->want_write = false;
            pthread_mutex_unlock(&m->mutex);
            LinuxTConnection_SetupFails(c, convertErrorToConnErr(err));
        } else {
            LinuxTConnection_connectedReadyToSend(c);
        }
        return;
    }
    if (!readable) return;
    if (c->protocol == TCONN_PROTOCOL_TCP && c->role == TCONN_ROLE_BOUND)
        LinuxTConnection_acceptTCPconnection(c);
    else if (c->protocol == TCONN_PROTOCOL_UDP)
        LinuxTConnection_receiveDatagrams(c, p.fd);
    else
        LinuxTConnection_receivingMsg(c, p.fd);
}

// Each pass rebuilds the poll set, so changes made under the mutex take effect on the next wake or
// timeout. Stop is checked again after poll so that serving does not delay destroy. EINTR retries;
// any other poll error ends the thread.
void *handlerThread(void *arg)
{
    TConnManager *m = static_cast<TConnManager *>(arg);
    pelk_platform_set_thread_name("zolt_conn_hdlr");
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    while (!m->stop.load()) {
        collect(m, fds, slots);
        int n = poll(fds.data(), fds.size(), (int)m->wait_ms.load());
        if (m->stop.load()) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            pelk_platform_Log(0, "[zolt_conn_hdlr] poll failed: %d\n", errno);
            break;
        }
        if (n == 0) {
            pthread_mutex_lock(&m->mutex);
            // The callback and user are read together under the mutex and called without it.
            TConnBreakTimeCb cb = m->break_cb;
            void *user = m->break_user;
            pthread_mutex_unlock(&m->mutex);
            if (cb) cb(m, user);
            continue;
        }
        if (fds[0].revents & POLLIN) drainWake(m->wake_fd);
        // The loop starts at 1 because index 0 is the wake descriptor, which was already drained.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) serve(m, slots[i], fds[i]);
    }
    return nullptr;
}

}  // namespace

const TConnManagerMethods kTConnManagerMethods = {
    mgrIncRef,
    mgrDecRef,
    LinuxConnMgr_createNewConnection,
    LinuxConnMgr_destroyConnection,
    LinuxConnMgr_setTimeout,
    LinuxTConnection_registerBreakTimeCB,
};

// Adds 1 to the eventfd counter, which makes the handler's poll return.
void TConnManager_wake(TConnManager *m)
{
    if (!m || m->wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(m->wake_fd, &one, sizeof one);
    (void)r;
}

// One manager is shared. If the published one still accepts a reference, it is returned. Otherwise
// a new one is built, its thread is started last once every field is ready, and it is published
// only after that succeeds.
int TConnManager_create(TConnManager **out)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!out) return TERROR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> l(lib.gMgrLock);
    if (lib.gconnMgr && TObject_tryIncRef(&lib.gconnMgr->base)) {
        *out = lib.gconnMgr;
        return 0;
    }
    TConnManager *m = new (std::nothrow) TConnManager;
    if (!m) return TERROR_NO_MEMORY;
    TObject_init(&m->base, &kTConnManagerMethods, TConnManager_destroy);
    m->items = tlistNew();
    m->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!m->items || m->wake_fd < 0) {
        int err = m->wake_fd < 0 ? tos_convert_error(errno) : TERROR_NO_MEMORY;
        tlistDestroy(m->items);
        if (m->wake_fd >= 0) close(m->wake_fd);
        delete m;
        return err;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The mutex is recursive, so a thread already holding it can call functions that take it
    // again.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    int r = pthread_create(&m->thread, nullptr, handlerThread, m);
    if (r != 0) {
        pthread_mutex_destroy(&m->mutex);
        tlistDestroy(m->items);
        close(m->wake_fd);
        delete m;
        return tos_convert_error(r);
    }
    lib.gconnMgr = m;
    *out = m;
    return 0;
}

// Returns the manager with a reference the caller must drop, or null when none is published or it
// cannot take one.
TConnManager *TConnManager_get(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gMgrLock);
    return (lib.gconnMgr && TObject_tryIncRef(&lib.gconnMgr->base)) ? lib.gconnMgr : nullptr;
}

// The manager is unpublished first, so get and create no longer hand it out. It is then stopped
// and woken so that poll returns.
void TConnManager_destroy(TObject *object)
{
    Zolt2Library &lib = zolt2_Lib();
    TConnManager *m = reinterpret_cast<TConnManager *>(object);
    {
        std::lock_guard<std::mutex> l(lib.gMgrLock);
        if (lib.gconnMgr == m) lib.gconnMgr = nullptr;
    }
    m->stop.store(true);
    TConnManager_wake(m);
    // A thread joining itself would never return, so on the handler thread the thread is detached
    // instead.
    if (pthread_equal(m->thread, pthread_self()))
        pthread_detach(m->thread);  // the last reference went inside a callback
    else
        pthread_join(m->thread, nullptr);
    pthread_mutex_lock(&m->mutex);
    // The reference of every remaining item, including removed ones not yet collected, is dropped.
    for (TListNode *n = tlistHead(m->items); n; n = n->next) {
        Item *it = static_cast<Item *>(n->data);
        TObject_decRef(&it->c->base);
        free(it);
    }
    tlistDestroy(m->items);
    m->items = nullptr;
    pthread_mutex_unlock(&m->mutex);
    pthread_mutex_destroy(&m->mutex);
    close(m->wake_fd);
    delete m;
}

// Only active items count toward TCONN_MAX_CONNECTIONS, so items waiting for collect do not block
// a new one. On success the connection holds two references: the caller's and the item's.
int LinuxConnMgr_createNewConnection(TConnManager *m, int protocol, int role, TConnection **out)
{
    if (!m || !out) return TERROR_INVALID_ARGUMENT;
    if (protocol != TCONN_PROTOCOL_TCP && protocol != TCONN_PROTOCOL_UDP) return TERROR_BAD_PROTOCOL;
    pthread_mutex_lock(&m->mutex);
    int active = 0;
    for (TListNode *n = tlistHead(m->items); n; n = n->next)
        active += static_cast<Item *>(n->data)->state == ITEM_ACTIVE;
    if (active >= TCONN_MAX_CONNECTIONS) {
        pthread_mutex_unlock(&m->mutex);
        return TERROR_TOO_MANY_CONNECTIONS;
    }
    Item *it = static_cast<Item *>(calloc(1, sizeof(Item)));
    TConnection *c = nullptr;
    int r = it ? TConnection_new(protocol, role, &c) : TERROR_NO_MEMORY;
    if (r == 0 && tlistAppend(m->items, it) != 0) r = TERROR_NO_MEMORY;
    if (r != 0) {
        pthread_mutex_unlock(&m->mutex);
        free(it);
        if (c) TObject_decRef(&c->base);
        return r;
    }
    c->manager = m;
    TObject_incRef(&c->base);  // the item's
    it->state = ITEM_ACTIVE;
    it->c = c;
    pthread_mutex_unlock(&m->mutex);
    *out = c;
    return 0;
}

// Only an active item is marked, so a second call for the same connection returns
// TERROR_NOT_FOUND. On its next collect, which the wake here triggers, the handler thread unlinks
// the item and drops its reference.
int LinuxConnMgr_destroyConnection(TConnManager *m, TConnection *c)
{
    if (!m || !c) return TERROR_INVALID_ARGUMENT;
    pthread_mutex_lock(&m->mutex);
    bool found = false;
    for (TListNode *n = tlistHead(m->items); n; n = n->next) {
        Item *it = static_cast<Item *>(n->data);
        if (it->c == c && it->state == ITEM_ACTIVE) {
            it->state = ITEM_REMOVE;
            c->removed.store(true, std::memory_order_release);
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&m->mutex);
    if (!found) return TERROR_NOT_FOUND;
    TObject_decRef(&c->base);  // the caller's
    TConnManager_wake(m);
    return 0;
}

int LinuxConnMgr_setTimeout(TConnManager *m, uint32_t ms)
{
    if (!m) return TERROR_INVALID_ARGUMENT;
    // A shorter wait must take effect now, not after the current one.
    uint32_t old = m->wait_ms.exchange(ms);
    // For example, a change from 1000 to 500 wakes the thread, while a change from 500 to 1000
    // waits for the current poll to end.
    if (ms < old) TConnManager_wake(m);
    return 0;
}

int LinuxTConnection_registerBreakTimeCB(TConnManager *m, TConnBreakTimeCb cb, void *user)
{
    if (!m) return TERROR_INVALID_ARGUMENT;
    // Set under the mutex so the handler always reads a matching callback and user.
    pthread_mutex_lock(&m->mutex);
    m->break_cb = cb;
    m->break_user = user;
    pthread_mutex_unlock(&m->mutex);
    return 0;
}
