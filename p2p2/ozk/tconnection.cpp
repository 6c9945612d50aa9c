// Connections: set-up, sends, and the receive steps of the handler thread.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ozk_error.h"
#include "pelk_platform.h"
#include "tconn_manager.h"
#include "zolt_address.h"
#include "zolt_library_state.h"

namespace {

int incRef(TObject *o) { return TObject_incRef(o); }
int decRef(TObject *o) { return TObject_decRef(o); }

socklen_t lengthOf(const sockaddr_storage &a)
{
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// An IPv4 target for an IPv6 socket: its mapped form.
void mapForFamily(sockaddr_storage &a, int family)
{
    if (family != AF_INET6 || a.ss_family != AF_INET) return;
    sockaddr_in v4 = *reinterpret_cast<sockaddr_in *>(&a);
    sockaddr_in6 v6;
    memset(&v6, 0, sizeof v6);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    memcpy(v6.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
    memset(&a, 0, sizeof a);
    memcpy(&a, &v6, sizeof v6);
}

int familyOf(int fd)
{
    sockaddr_storage a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return AF_UNSPEC;
    return a.ss_family;
}

// Numeric text and port (network order) of an address, for the callbacks.
void textOf(const sockaddr_storage &a, char *text, size_t size, uint16_t *port_n)
{
    text[0] = '\0';
    *port_n = 0;
    if (a.ss_family == AF_INET) {
        const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, (socklen_t)size);
        *port_n = v4->sin_port;
    } else if (a.ss_family == AF_INET6) {
        const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, (socklen_t)size);
        *port_n = v6->sin6_port;
    }
}

// The socket address of a host text and port for a socket of `family`; the
// last one a thread sent to is kept, as sessions send to one peer in a row.
int targetOf(const char *host, uint16_t port_n, int family, sockaddr_storage *to)
{
    thread_local char lastHost[INET6_ADDRSTRLEN] = "";
    thread_local uint16_t lastPort = 0;
    thread_local int lastFamily = AF_UNSPEC;
    thread_local sockaddr_storage last;
    if (lastFamily != AF_UNSPEC && lastFamily == family && lastPort == port_n && strcmp(lastHost, host) == 0) {
        *to = last;
        return 0;
    }
    bool numeric = zolt_numeric_sockaddr(host, port_n, to, nullptr);
    if (!numeric) {
        int r = ozk_host_get_sockaddr(host, TCONN_PROTOCOL_UDP, port_n, to);
        if (r != 0) return r;
    }
    mapForFamily(*to, family);
    // Numeric hosts only, and no link-local scope (it may change).
    const bool scoped = to->ss_family == AF_INET6 && reinterpret_cast<sockaddr_in6 *>(to)->sin6_scope_id != 0;
    if (numeric && !scoped && strlen(host) < sizeof lastHost) {
        memcpy(lastHost, host, strlen(host) + 1);
        lastPort = port_n;
        lastFamily = family;
        last = *to;
    }
    return 0;
}

// The target of a UDP send, kept as the connection's remote address.
int udpTarget(TConnection *c, int fd, const char *host, uint16_t port_n, sockaddr_storage *to)
{
    int family = c->family.load();
    int r = targetOf(host, port_n, family != AF_UNSPEC ? family : familyOf(fd), to);
    if (r != 0) return r;
    std::lock_guard<std::mutex> l(c->addr_lock);
    c->remote = *to;
    return 0;
}

// The socket sends go out on: a TCP connection's accepted socket when it has one.
int sendSocket(TConnection *c)
{
    int afd = c->protocol == TCONN_PROTOCOL_TCP ? c->accepted.load() : -1;
    return afd >= 0 ? afd : c->sock.load();
}

void setInterest(TConnection *c, bool read, bool write)
{
    TConnManager *m = c->manager;
    if (!m) return;
    pthread_mutex_lock(&m->mutex);
    c->want_read = read;
    c->want_write = write;
    pthread_mutex_unlock(&m->mutex);
    TConnManager_wake(m);
}

// Sends every byte; a partial send is completed when room comes, and the
// send gives up when no byte could go for the bound. 0, or the converted error with *sent bytes gone.
int tcpSendAll(int fd, const uint8_t *p, int length, int *sent)
{
    *sent = 0;
    uint64_t start = 0;
    while (*sent < length) {
        ssize_t n = send(fd, p + *sent, (size_t)(length - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += (int)n;
            start = 0;  // progress: the bound counts from the next stall
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return tos_convert_error(errno);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
        const uint64_t bound = zolt2_Lib().gTConnTcpSendBoundMs.load();
        if (!start) start = now;
        if (now - start >= bound) return tos_convert_error(ETIMEDOUT);
        pollfd pf = {fd, POLLOUT, 0};
        poll(&pf, 1, (int)(bound - (now - start)));
    }
    return 0;
}

}  // namespace

const TConnectionMethods kTConnectionMethods = {
    incRef,
    decRef,
    LinuxTConnection_setup,
    LinuxTConnection_sendMessage,
    LinuxTConnection_sendMessageTo,
    LinuxTConnection_registerRecvMsgCb,
    LinuxTConnection_registerErrHandlingCB,
    LinuxTConnection_getStatus,
    LinuxTConnection_getLocal,
    LinuxTConnection_changeDistance,
    LinuxTConnection_setAttribute,
    LinuxTConnection_getAttribute,
    LinuxTConnection_keepRecvMessage,
};

namespace {
// Serialises TCP sends of one connection, so frames of two threads never
// interleave (the library's gTcpSendLocks, by the connection's address).
std::mutex &tcpSendLock(const TConnection *c) { return zolt2_Lib().gTcpSendLocks[((uintptr_t)c >> 4) % 16]; }
}  // namespace

int TConnection_new(int protocol, int role, TConnection **out)
{
    if (!out) return TERROR_INVALID_ARGUMENT;
    TConnection *c = new (std::nothrow) TConnection;
    if (!c) return TERROR_NO_MEMORY;
    c->buffer = static_cast<uint8_t *>(calloc(1, TCONN_BUFFER_SIZE));
    if (!c->buffer) {
        delete c;
        return TERROR_NO_MEMORY;
    }
    TObject_init(&c->base, &kTConnectionMethods, TConnection_destroy);
    c->protocol = protocol;
    c->role = role;
    *out = c;
    return 0;
}

void TConnection_destroy(TObject *object)
{
    TConnection *c = reinterpret_cast<TConnection *>(object);
    int fd = c->sock.exchange(-1);
    if (fd >= 0) close(fd);
    fd = c->accepted.exchange(-1);
    if (fd >= 0) close(fd);
    free(c->buffer);
    free(c->batch);
    delete c;
}

int convertErrorToConnErr(int err)
{
    switch (err) {
    case ENETUNREACH: return TCONN_FAIL_UNREACHABLE;
    case ETIMEDOUT: return TCONN_FAIL_TIMEOUT;
    case ECONNREFUSED: return TCONN_FAIL_REFUSED;
    default: return TCONN_FAIL_OTHER;
    }
}

void LinuxTConnection_SetupFails(TConnection *c, int reason)
{
    c->status.store(TCONN_STATUS_SETUP_FAILED);
    if (c->fail_cb) c->fail_cb(c, reason, c->fail_user);
}

int LinuxTConnection_setup(TConnection *c, const char *host, uint16_t *port_n, int, TConnSetupOkCb ok, void *ok_user,
                           TConnSetupFailCb fail, void *fail_user)
{
    if (!c) return TERROR_INVALID_ARGUMENT;
    c->ok_cb = ok;
    c->ok_user = ok_user;
    c->fail_cb = fail;
    c->fail_user = fail_user;
    const bool bound = c->role == TCONN_ROLE_BOUND;
    if (!bound && (!port_n || *port_n == 0)) return TERROR_INVALID_ARGUMENT;
    if (c->sock.load() >= 0) return TERROR_WRONG_STATE;
    sockaddr_storage addr;
    int r = ozk_host_get_sockaddr(host, c->protocol, port_n ? *port_n : 0, &addr);
    if (r != 0) {
        LinuxTConnection_SetupFails(c, TCONN_FAIL_UNRESOLVED);
        return r;
    }
    const bool udp = c->protocol == TCONN_PROTOCOL_UDP;
    int fd = socket(addr.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return TERROR_NO_MEMORY;
    c->family.store(addr.ss_family);
    int on = 1;
    // Not for a UDP socket on a port of the kernel's choice: between sockets
    // that both set it, the kernel may hand out a port another socket holds,
    // and datagrams for one then reach the other (seen between two processes'
    // try-port sockets).
    const bool ephemeral_udp = udp && bound && (!port_n || *port_n == 0);
    if (!ephemeral_udp && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) r = tos_convert_error(errno);
    if (udp && r == 0) {
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) r = tos_convert_error(errno);
        if (addr.ss_family == AF_INET6) {
            // Where each datagram was sent tells an IPv4 one (to a mapped
            // address) from an IPv6 packet that only names a mapped source.
            if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) r = tos_convert_error(errno);
            // All-nodes group on the link-local interface: the search answers
            // of IPv6 peers arrive there. Not every host has such an interface.
            int scope = ozk_sockaddr_get_scope_id();
            int hops = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            if (scope > 0) {
                unsigned ifindex = (unsigned)scope;
                setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
                struct ipv6_mreq mreq;
                memset(&mreq, 0, sizeof mreq);
                inet_pton(AF_INET6, "ff02::1", &mreq.ipv6mr_multiaddr);
                mreq.ipv6mr_interface = ifindex;
                setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq);
            }
        }
        int size = TCONN_SOCKET_BUFFER;
        if (r == 0 && (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
                       setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0))
            r = tos_convert_error(errno);
    }
    if (r != 0) {
        close(fd);
        return r;
    }
    if (bound) {
        if (!host && addr.ss_family == AF_INET6) {
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), lengthOf(addr)) != 0 ||
            (!udp && listen(fd, TCONN_LISTEN_BACKLOG) != 0)) {
            r = tos_convert_error(errno);
            close(fd);
            return r;
        }
        sockaddr_storage local;
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
        if (port_n && *port_n == 0)
            *port_n = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                                  : reinterpret_cast<sockaddr_in *>(&local)->sin_port;
        {
            std::lock_guard<std::mutex> l(c->addr_lock);
            c->local = local;
        }
        c->sock.store(fd);
        c->status.store(udp ? TCONN_STATUS_READY : TCONN_STATUS_LISTENING);
        setInterest(c, true, false);
    } else if (udp) {
        {
            std::lock_guard<std::mutex> l(c->addr_lock);
            c->remote = addr;
        }
        c->sock.store(fd);
        c->status.store(TCONN_STATUS_READY);
        setInterest(c, true, false);
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        {
            std::lock_guard<std::mutex> l(c->addr_lock);
            c->remote = addr;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), lengthOf(addr)) != 0 && errno != EINPROGRESS) {
            int err = errno;
            close(fd);
            LinuxTConnection_SetupFails(c, convertErrorToConnErr(err));
            return tos_convert_error(err);
        }
        // Done now or later: the handler thread finishes it when writable.
        c->sock.store(fd);
        c->status.store(TCONN_STATUS_CONNECTING);
        setInterest(c, false, true);
    }
    // UDP is ready at once. A TCP connect is told by the handler thread only:
    // it may already have told it, as a loopback connect ends at once.
    if (udp && c->ok_cb) c->ok_cb(c, c->ok_user);
    return 0;
}

int LinuxTConnection_sendMessage(TConnection *c, const void *data, int *length)
{
    if (!c || !data || !length || *length < 0 || c->status.load() != TCONN_STATUS_READY) return TERROR_INVALID_ARGUMENT;
    if (c->protocol == TCONN_PROTOCOL_TCP) return LinuxTConnection_sendMessageTo(c, nullptr, 0, data, length);
    sockaddr_storage to;
    {
        std::lock_guard<std::mutex> l(c->addr_lock);
        to = c->remote;
    }
    ssize_t n =
        sendto(c->sock.load(), data, (size_t)*length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), lengthOf(to));
    if (n < 0) return tos_convert_error(errno);
    *length = (int)n;
    return 0;
}

int LinuxTConnection_sendMessageTo(TConnection *c, const char *host, uint16_t port_n, const void *data, int *length)
{
    if (!c || !data || !length || *length < 0 || c->status.load() != TCONN_STATUS_READY) return TERROR_INVALID_ARGUMENT;
    if (c->protocol == TCONN_PROTOCOL_TCP) {
        int fd = sendSocket(c);
        std::lock_guard<std::mutex> l(tcpSendLock(c));
        int sent = 0;
        int r = tcpSendAll(fd, static_cast<const uint8_t *>(data), *length, &sent);
        *length = sent;
        return r;
    }
    if (!host) return TERROR_INVALID_ARGUMENT;
    sockaddr_storage to;
    int fd = c->sock.load();
    int r = udpTarget(c, fd, host, port_n, &to);
    if (r != 0) return r;
    ssize_t n = sendto(fd, data, (size_t)*length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), lengthOf(to));
    if (n < 0) return tos_convert_error(errno);
    *length = (int)n;
    return 0;
}

int LinuxTConnection_sendMessagesTo(TConnection *c, const char *host, uint16_t port_n, const uint8_t *const *data,
                                    const int *lengths, int count)
{
    if (!c || !host || !data || !lengths || count < 0 || c->protocol != TCONN_PROTOCOL_UDP ||
        c->status.load() != TCONN_STATUS_READY)
        return TERROR_INVALID_ARGUMENT;
    sockaddr_storage to;
    int fd = c->sock.load();
    int r = udpTarget(c, fd, host, port_n, &to);
    if (r != 0) return r;
    mmsghdr msgs[TCONN_SEND_BATCH];
    iovec iov[TCONN_SEND_BATCH];
    int sent = 0;
    while (sent < count) {
        int n = count - sent < TCONN_SEND_BATCH ? count - sent : TCONN_SEND_BATCH;
        for (int i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<uint8_t *>(data[sent + i]);
            iov[i].iov_len = lengths[sent + i] > 0 ? (size_t)lengths[sent + i] : 0;
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = lengthOf(to);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int k = sendmmsg(fd, msgs, (unsigned)n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return sent > 0 ? sent : (k < 0 ? tos_convert_error(errno) : 0);
        sent += k;
    }
    return sent;
}

int LinuxTConnection_waitWritable(TConnection *c, int timeout_us)
{
    if (!c || timeout_us < 0 || c->status.load() != TCONN_STATUS_READY) return TERROR_INVALID_ARGUMENT;
    pollfd pf = {sendSocket(c), POLLOUT, 0};
    const timespec ts = {timeout_us / 1000000, (long)(timeout_us % 1000000) * 1000};
    int n = ppoll(&pf, 1, &ts, nullptr);
    if (n < 0) return errno == EINTR ? 0 : tos_convert_error(errno);  // a signal: the caller tries again
    return n > 0 ? 1 : 0;
}

int LinuxTConnection_registerRecvMsgCb(TConnection *c, TConnRecvCb cb, void *user)
{
    if (!c) return TERROR_INVALID_ARGUMENT;
    c->recv_cb = cb;
    c->recv_user = user;
    return 0;
}

int LinuxTConnection_registerBatchCb(TConnection *c, TConnBatchCb cb, void *user)
{
    if (!c) return TERROR_INVALID_ARGUMENT;
    c->batch_cb = cb;
    c->batch_user = user;
    return 0;
}

int LinuxTConnection_registerErrHandlingCB(TConnection *c, TConnErrCb cb, void *user)
{
    if (!c) return TERROR_INVALID_ARGUMENT;
    c->err_cb = cb;
    c->err_user = user;
    return 0;
}

int LinuxTConnection_getStatus(TConnection *c, int *status)
{
    if (!c || !status) return TERROR_INVALID_ARGUMENT;
    *status = c->status.load();
    return 0;
}

int LinuxTConnection_getLocal(TConnection *c, char *text, uint16_t *port)
{
    if (!c || c->sock.load() < 0) return TERROR_INVALID_ARGUMENT;
    sockaddr_storage own, remote;
    socklen_t len = sizeof own;
    if (getsockname(c->sock.load(), reinterpret_cast<sockaddr *>(&own), &len) != 0) return tos_convert_error(errno);
    {
        std::lock_guard<std::mutex> l(c->addr_lock);
        remote = c->remote;
        if (c->protocol == TCONN_PROTOCOL_TCP) own = c->local;
    }
    sockaddr_storage shown = own;
    if (c->protocol == TCONN_PROTOCOL_UDP && remote.ss_family != AF_UNSPEC) {
        // The address the system would send from towards the remote end; the
        // port stays the connection's own.
        int t = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (t >= 0) {
            sockaddr_storage probe;
            socklen_t plen = sizeof probe;
            if (connect(t, reinterpret_cast<sockaddr *>(&remote), lengthOf(remote)) == 0 &&
                getsockname(t, reinterpret_cast<sockaddr *>(&probe), &plen) == 0 && probe.ss_family == own.ss_family) {
                if (probe.ss_family == AF_INET6)
                    reinterpret_cast<sockaddr_in6 *>(&probe)->sin6_port =
                        reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port;
                else
                    reinterpret_cast<sockaddr_in *>(&probe)->sin_port = reinterpret_cast<sockaddr_in *>(&own)->sin_port;
                shown = probe;
            }
            close(t);
        }
    }
    return ozk_sockaddr_get_content(reinterpret_cast<sockaddr *>(&shown), ZOLT_ADDR_TEXT_MAX, text, port);
}

int LinuxTConnection_changeDistance(TConnection *c, int ttl)
{
    if (!c || c->sock.load() < 0) return TERROR_INVALID_ARGUMENT;
    int fd = c->sock.load();
    int v = ttl & 0xFF;
    int r = setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v);
    if (familyOf(fd) == AF_INET6) r = setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v);
    return r == 0 ? 0 : tos_convert_error(errno);
}

int LinuxTConnection_setAttribute(TConnection *c, int kind, int *value)
{
    if (!c || !value || kind != TCONN_ATTR_RECV_SIZE) return TERROR_INVALID_ARGUMENT;
    if (*value < 1 || *value > TCONN_BUFFER_SIZE) return TERROR_INVALID_ARGUMENT;
    c->recv_size.store(*value);
    return 0;
}

int LinuxTConnection_getAttribute(TConnection *c, int kind, int *value)
{
    if (!c || !value || kind != TCONN_ATTR_RECV_SIZE) return TERROR_INVALID_ARGUMENT;
    *value = c->recv_size.load();
    return 0;
}

int LinuxTConnection_keepRecvMessage(TConnection *c)
{
    if (!c) return TERROR_INVALID_ARGUMENT;
    if (c->held >= TCONN_BUFFER_SIZE) return TERROR_RECV_BUFFER_FULL;
    c->keep = 1;
    return 0;
}

namespace {

// The sender's text for the callback, formatted again only when it changes.
void senderText(TConnection *c, const sockaddr_storage &from, socklen_t len)
{
    if (len == 0 || memcmp(&from, &c->text_from, len) != 0 || c->text_from.ss_family != from.ss_family) {
        memset(&c->text_from, 0, sizeof c->text_from);
        memcpy(&c->text_from, &from, len);
        textOf(from, c->from_text, sizeof c->from_text, &c->from_port_n);
    }
}

bool stillServed(TConnection *c) { return !c->removed.load(std::memory_order_acquire); }

// Room for the destination a dual-stack socket reports with each datagram.
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(in6_pktinfo));
union ControlBuffer {
    cmsghdr align;
    char room[kControlRoom];
};

void prepareControl(msghdr &h, ControlBuffer &ctl, int family)
{
    h.msg_control = family == AF_INET6 ? ctl.room : nullptr;
    h.msg_controllen = family == AF_INET6 ? sizeof ctl.room : 0;
}

// Whether an IPv6 socket's datagram from an IPv4-mapped source came as IPv4:
// the kernel then reports a mapped destination. An IPv6 packet can name a
// mapped source too (never valid, yet delivered and routed), and would pass
// for any IPv4 sender, a server of ours or a host on our network.
bool cameAsIpv4(const msghdr &h)
{
    for (cmsghdr *m = CMSG_FIRSTHDR(const_cast<msghdr *>(&h)); m; m = CMSG_NXTHDR(const_cast<msghdr *>(&h), m)) {
        if (m->cmsg_level != IPPROTO_IPV6 || m->cmsg_type != IPV6_PKTINFO ||
            m->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo)))
            continue;
        in6_pktinfo info;
        memcpy(&info, CMSG_DATA(m), sizeof info);
        return pelk_addr_is_mapped(info.ipi6_addr.s6_addr);
    }
    return false;
}

// Whether a UDP datagram's sender is heard at all: not an IPv6 packet posing
// as an IPv4 sender, and a source that can be one host (no broadcast,
// network, multicast or unspecified address, which an answer would reach
// many through). The others are dropped, counted and logged at the drop
// log's rate, whatever socket they came to.
bool senderHeard(const sockaddr_storage &from, const msghdr &h)
{
    Zolt2Library &lib = zolt2_Lib();
    PelkAddr a;
    if (!pelk_addr_of_sockaddr(reinterpret_cast<const sockaddr *>(&from), &a)) return false;
    const bool posing =
        from.ss_family == AF_INET6 && pelk_addr_is_mapped(a.b) && !(h.msg_flags & MSG_CTRUNC) && !cameAsIpv4(h);
    if (!posing && pelk_addr_one_host(lib.gLocalNets, a, pelk_platform_NowMs())) return true;
    char text[INET6_ADDRSTRLEN];
    uint16_t port_n;
    textOf(from, text, sizeof text, &port_n);
    if (posing)
        zolt2_LogDrop(lib.gRxCounters.mapped_source,
                      "[zolt_conn_hdlr] IPv6 packet from %s:%d names an IPv4 sender, dropped\n", text, ntohs(port_n));
    else
        zolt2_LogDrop(lib.gRxCounters.not_one_host,
                      "[zolt_conn_hdlr] datagram from %s:%d, which is no one host, dropped\n", text, ntohs(port_n));
    return false;
}

}  // namespace

// Datagrams of a UDP socket, many per system call: each goes to the receive
// callback in the order it came, until the socket is empty, the turn is
// over or the connection stops being served.
void LinuxTConnection_receiveDatagrams(TConnection *c, int fd)
{
    if (!c->batch) {
        c->batch = static_cast<uint8_t *>(malloc((size_t)TCONN_RECV_BATCH * TCONN_BUFFER_SIZE));
        if (!c->batch) {
            LinuxTConnection_receivingMsg(c, fd);
            return;
        }
    }
    mmsghdr msgs[TCONN_RECV_BATCH];
    iovec iov[TCONN_RECV_BATCH];
    sockaddr_storage from[TCONN_RECV_BATCH];
    ControlBuffer ctl[TCONN_RECV_BATCH];
    const int family = c->family.load();
    for (int taken = 0; taken < TCONN_RECV_TURN;) {
        int want = c->recv_size.load();
        if (want < 1 || want > TCONN_BUFFER_SIZE) want = TCONN_BUFFER_SIZE;
        for (int i = 0; i < TCONN_RECV_BATCH; ++i) {
            iov[i].iov_base = c->batch + (size_t)i * TCONN_BUFFER_SIZE;
            iov[i].iov_len = (size_t)want;
            memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            prepareControl(msgs[i].msg_hdr, ctl[i], family);
        }
        int n = recvmmsg(fd, msgs, TCONN_RECV_BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;  // empty, or an ICMP error of an earlier send
        TConnBatchCb batch = c->batch_cb;
        if (batch) batch(c, true, c->batch_user);
        int i = 0;
        for (; i < n && (i == 0 || stillServed(c)); ++i) {
            if (!senderHeard(from[i], msgs[i].msg_hdr)) continue;
            c->last_from = from[i];
            senderText(c, from[i], msgs[i].msg_hdr.msg_namelen);
            if (c->recv_cb)
                c->recv_cb(c, c->from_text, c->from_port_n, c->batch + (size_t)i * TCONN_BUFFER_SIZE,
                           (int)msgs[i].msg_len, c->recv_user);
        }
        if (batch) batch(c, false, c->batch_user);
        if (i < n) return;
        taken += n;
        if (n < TCONN_RECV_BATCH || !stillServed(c)) return;
    }
}

void LinuxTConnection_receivingMsg(TConnection *c, int fd)
{
    if (!c->keep) c->held = 0;
    c->keep = 0;
    int room = TCONN_BUFFER_SIZE - c->held;
    int want = c->recv_size.load();
    if (want > room) want = room;
    if (want <= 0) return;
    sockaddr_storage from;
    memset(&from, 0, sizeof from);
    ssize_t n;
    if (c->protocol == TCONN_PROTOCOL_UDP) {
        iovec iov{c->buffer + c->held, (size_t)want};
        msghdr h;
        memset(&h, 0, sizeof h);
        h.msg_name = &from;
        h.msg_namelen = sizeof from;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        ControlBuffer ctl;
        prepareControl(h, ctl, c->family.load());
        n = recvmsg(fd, &h, MSG_DONTWAIT);
        if (n < 0) return;  // nothing, or an ICMP error of an earlier send
        if (!senderHeard(from, h)) return;
        c->last_from = from;
    } else {
        n = recv(fd, c->buffer + c->held, (size_t)want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            c->keep = 1;  // nothing new: what was held stays
            return;
        }
        if (n <= 0) {
            c->status.store(TCONN_STATUS_PEER_CLOSED);
            TConnManager *m = c->manager;
            pthread_mutex_lock(&m->mutex);
            if (fd == c->accepted.load())
                c->accepted_read = false;
            else
                c->want_read = false;
            pthread_mutex_unlock(&m->mutex);
            return;
        }
        std::lock_guard<std::mutex> l(c->addr_lock);
        from = c->accepted.load() == fd ? c->last_from : c->remote;
    }
    c->held += (int)n;
    if (c->recv_cb && c->held > 0) {
        char host[INET6_ADDRSTRLEN];
        uint16_t port_n;
        textOf(from, host, sizeof host, &port_n);
        c->recv_cb(c, host, port_n, c->buffer, c->held, c->recv_user);
    }
}

void LinuxTConnection_acceptTCPconnection(TConnection *c)
{
    sockaddr_storage from;
    socklen_t len = sizeof from;
    int fd = accept4(c->sock.load(), reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    // One client at a time: a second one is turned away rather than left
    // without an owner.
    if (c->accepted.load() >= 0) {
        close(fd);
        return;
    }
    c->last_from = from;
    c->accepted.store(fd);
    c->status.store(TCONN_STATUS_READY);
    TConnManager *m = c->manager;
    pthread_mutex_lock(&m->mutex);
    c->accepted_read = true;
    pthread_mutex_unlock(&m->mutex);
    if (c->ok_cb) c->ok_cb(c, c->ok_user);
}

void LinuxTConnection_connectedReadyToSend(TConnection *c)
{
    if (c->status.load() != TCONN_STATUS_CONNECTING) return;
    sockaddr_storage local;
    socklen_t len = sizeof local;
    if (getsockname(c->sock.load(), reinterpret_cast<sockaddr *>(&local), &len) == 0) {
        std::lock_guard<std::mutex> l(c->addr_lock);
        c->local = local;
    }
    c->status.store(TCONN_STATUS_READY);
    setInterest(c, true, false);
    if (c->ok_cb) c->ok_cb(c, c->ok_user);
}
