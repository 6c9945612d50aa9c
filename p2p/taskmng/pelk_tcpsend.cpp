// Stream sends that did not go out at once, finished by the manager in 20 ms steps.

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "pelk_taskmng_internal.h"

// Predicate handed to Mng_PurgeTree so the purge picks the entries DeleteTcp has marked.
int TCP_IsDeleted(const void *entry) { return static_cast<const TCPEntry *>(entry)->deleted; }

namespace {

// Longest message accepted. A longer one is refused with -1 before the lock is taken and before
// any byte is sent.
constexpr int kMaxTcpSend = 1446;

// Answers the entry for `fd` even when it is marked deleted, or null when the tree holds no node
// for `fd`.
TCPEntry *FindTcp(int fd)
{
    BstNode **link = pelk_bst_search(&pelk_Mng().tcp_root, Fd_Compare, fd);
    return *link ? static_cast<TCPEntry *>((*link)->entry) : nullptr;
}

// Marks the entry and frees its buffer but leaves the node in the tree for a later purge. The
// early return keeps a second call from counting the entry twice in tcp_deleted.
void DeleteTcp(TCPEntry *e)
{
    if (e->deleted) return;
    e->deleted = true;
    free(e->buffer);
    e->buffer = nullptr;
    ++pelk_Mng().tcp_deleted;
}

ssize_t SendSome(int fd, const void *data, size_t len)
{
    // Both kinds go to a connected peer; the manager must never block or die of SIGPIPE.
    return send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Mode 1 ends every entry, mode 2 retries each due send, and mode 3 adds each entry to the wait
// and queue counts. Marked entries are skipped in all modes.
int TCP_RootAction(BstNode *node, int mode)
{
    TCPEntry *e = static_cast<TCPEntry *>(node->entry);
    if (e->deleted) return 0;
    switch (mode) {
    case 1: DeleteTcp(e); break;
    case 2: {
        uint32_t now = pelk_platform_NowMs();
        // The clock went back: the period restarts from now instead of the unsigned difference
        // being read as a huge wait.
        if (now < e->last_attempt) {
            e->last_attempt = now;
            break;
        }
        // With last_attempt 1000 and a period of 20, the send is retried at 1021 but not at 1020.
        if (now - e->last_attempt <= e->period) break;
        // A failed send leaves `sent` as it was, so the entry stays and is tried again a period
        // later. No error ends it.
        ssize_t n = SendSome(e->fd, e->buffer + e->sent, static_cast<size_t>(e->total - e->sent));
        if (n >= 0) e->sent += static_cast<int32_t>(n);
        if (e->sent >= e->total)
            DeleteTcp(e);
        else
            e->last_attempt = now;
        break;
    }
    case 3: {
        // The next attempt comes once more than the period has passed.
        const uint32_t at = e->last_attempt + e->period + 1;
        PelkMngState &m = pelk_Mng();
        // The signed difference keeps this right across wraparound. For example, at 1021 and
        // wait_now 1010 give 11, and wait_now 1030 gives 0.
        const uint32_t w = (int32_t)(at - m.wait_now) > 0 ? at - m.wait_now : 0;
        // -1 means no entry has been seen yet. Otherwise the smallest wait is kept.
        if (m.tcp_wait_ms < 0 || w < (uint32_t)m.tcp_wait_ms) m.tcp_wait_ms = (int)w;
        ++m.tcp_queued;
        break;
    }
    default: break;
    }
    return 0;
}

}  // namespace

// The lock is taken here and again inside TCP_RunAction. The answer is -1 when no live entry
// exists.
int TCP_NextWaitMs(uint32_t now)
{
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    m.tcp_wait_ms = -1;
    m.wait_now = now;
    m.tcp_queued = 0;
    TCP_RunAction(3);
    return m.tcp_wait_ms;
}

// Counts the live entries by running the mode-3 walk.
int pelk_TaskMng_SendsQueued(void)
{
    PelkLockGuard lock(*pelk_Mng().lock.load());
    TCP_NextWaitMs(pelk_platform_NowMs());
    return pelk_Mng().tcp_queued;
}

// tcp_walk stays raised for the length of the walk, and Mng_PurgeTree is given it.
int TCP_RunAction(int mode)
{
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    ++m.tcp_walk;
    int n = pelk_bst_walkpre(m.tcp_root, TCP_RootAction, mode);
    --m.tcp_walk;
    return n;
}

// Only marks the entry. Its node goes at the next purge.
void TCP_DeleteFd(int fd)
{
    TCPEntry *e = FindTcp(fd);
    if (e) DeleteTcp(e);
}

void TCP_PurgeFd(void)
{
    PelkMngState &m = pelk_Mng();
    Mng_PurgeTree(m.tcp_root, m.tcp_walk, m.tcp_deleted, TCP_IsDeleted);
}

// Sends at once what the socket takes and keeps the rest for the manager's retries.
int pelk_SockMng_TcpSend(int fd, uint32_t send_kind, const void *data, int length)
{
    if (length > kMaxTcpSend) return -1;
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    // Purging first usually frees a marked entry, so FindTcp then answers null.
    TCP_PurgeFd();
    TCPEntry *pending = FindTcp(fd);
    if (pending && !pending->deleted) return -1;  // one pending send per descriptor
    // send_kind may only be 0 or 1.
    if (data == nullptr || length < 1 || send_kind > 1) return -1;

    ssize_t n = SendSome(fd, data, static_cast<size_t>(length));
    // A failed send, such as a full socket, queues nothing.
    if (n < 0) return -1;
    if (n == length) return length;

    // For a length of 1000 with 600 bytes sent, 400 bytes are copied from data+600 into a 401-byte
    // buffer.
    int32_t rest = length - static_cast<int32_t>(n);
    uint8_t *buffer = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(rest) + 1));
    if (buffer == nullptr) return -1;
    memcpy(buffer, static_cast<const uint8_t *>(data) + n, static_cast<size_t>(rest));

    // A non-null `pending` here is always a marked entry, because live ones were refused above.
    TCPEntry *e = pending;
    if (e) {
        // A marked entry not purged yet (a walk runs): reuse it in place.
        if (m.tcp_deleted > 0) --m.tcp_deleted;
    } else {
        e = static_cast<TCPEntry *>(calloc(1, sizeof(TCPEntry)));
        if (e) e->fd = fd;
        // If the allocation or the insert fails, both allocations are freed and nothing stays in
        // the tree.
        if (e == nullptr || pelk_bst_insert(&m.tcp_root, Fd_Compare, e) == nullptr) {
            free(e);
            free(buffer);
            return -1;
        }
    }
    e->fd = fd;
    e->deleted = false;
    e->buffer = buffer;
    e->total = rest;
    e->sent = 0;
    // With 0, the first mode-2 walk finds more than a period passed and retries at once.
    e->last_attempt = 0;
    e->period = kTcpSendPeriodMs;
    e->send_kind = send_kind;
    pelk_SockTaskMng_Wake();
    return -1;
}
