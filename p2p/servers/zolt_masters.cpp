// The master table and its resolution, the device query of a login, and
// the device's TCP connections to masters and to a relay server.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "engine_wait.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_connect.h"
#include "zolt_device_login.h"
#include "zolt_endpoints.h"
#include "zolt_events.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_packet_header.h"
#include "zolt_scramble.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// 9001 steps of 10 ms come to about 90 s. Each poll that returns early also uses up a step, so the
// loop can end sooner.
enum {
    kTcpServerStepMs = 10,
    kTcpServerSteps = 9001,  // about 90 s for a relay server connection
};

// The fallback addresses (the deployment's fixed masters).
int fallbackMasters(sockaddr_in out[ZOLT_MASTER_ADDRS])
{
    // Slots are zeroed first so that unfilled ones fail zolt_MasterUsable. A -1 from the parser
    // counts as no addresses.
    memset(out, 0, sizeof(sockaddr_in) * ZOLT_MASTER_ADDRS);
    int n = zolt_MasterEndpoints(out, ZOLT_MASTER_ADDRS);
    return n < 0 ? 0 : n;
}

// The port is always the master UDP port. A literal address skips DNS; otherwise only the first
// IPv4 result of getaddrinfo is taken.
bool resolveName(const char *name, sockaddr_in *out)
{
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(ZOLT_MASTER_UDP_PORT);
    if (inet_pton(AF_INET, name, &out->sin_addr) == 1) return true;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
    out->sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// The search-stop check only applies to sessions with role 0.
bool stopped(const ZoltSessionRecord *s)
{
    return !zolt_IsInitialized() || zolt_ClassicLib().gbThreadExit.load() || (s->role == 0 && _IsStopSearchDevice(s));
}

void setNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Returns getsockopt's own errno when the query fails; otherwise returns the socket's pending
// error, which is 0 once the connect has completed.
int pendingError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// Removes the socket from the socket manager first. A socket in the TCP handler array goes to
// UnregisterFromTcpHandlerArr; any other socket is closed here.
void closeRegistered(int fd)
{
    pelk_SockMng_Remove(fd, PELK_FD_REMOVE_ALL);
    if (zolt_TcpHandlerIndex(fd) >= 0)
        UnregisterFromTcpHandlerArr(fd);
    else
        close(fd);
}

}  // namespace

// ---- master table ----

bool zolt_MasterUsable(const sockaddr_in &a) { return a.sin_addr.s_addr != 0 && a.sin_addr.s_addr != 0xFFFFFFFFu; }

// The whole table is replaced by the fixed list. It is marked checked only when at least one entry
// was parsed, so _ZOLT_Resolve_Master still resolves host names otherwise.
void ZOLT_SetMasterIpAddr(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    sockaddr_in fixed[ZOLT_MASTER_ADDRS];
    int n = fallbackMasters(fixed);
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        memcpy(lib.gMasterAddr, fixed, sizeof lib.gMasterAddr);
        if (n > 0) lib.gbMasterChecked = 1;
    }
    zolt_ServerEventPulse();  // a login waiting for the masters goes on
}

// Names fill the first five slots in order. `failed` counts empty names as well as names that did
// not resolve.
int _ZOLT_UpdateMasterIP(const char *h1, const char *h2, const char *h3, const char *h4, const char *h5,
                         int auto_append)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    const char *names[5] = {h1, h2, h3, h4, h5};
    sockaddr_in table[ZOLT_MASTER_ADDRS];
    memset(table, 0, sizeof table);
    int failed = 0;
    for (int i = 0; i < 5; ++i) {
        if (!names[i] || !names[i][0] || !resolveName(names[i], &table[i])) {
            if (names[i] && names[i][0])
                LogFile(0, "@[_ZOLT_UpdateMasterIP] Error: Failed to resolve host name (%s) \n", names[i]);
            memset(&table[i], 0, sizeof table[i]);
            ++failed;
        }
    }
    // Fixed masters not already in the table fill the first zero slots, taken from last to first.
    // Example: slots 0 and 2 resolved and fixed A, B, C are new, so C goes to slot 1, B to slot 3
    // and A to slot 4.
    if (auto_append) {
        sockaddr_in fixed[ZOLT_MASTER_ADDRS];
        int n = fallbackMasters(fixed);
        for (int k = n - 1; k >= 0; --k) {
            bool held = false;
            for (const sockaddr_in &t : table) held = held || zolt_SameAddr(t, fixed[k]);
            if (held) continue;
            for (sockaddr_in &t : table) {
                if (t.sin_addr.s_addr != 0) continue;
                t = fixed[k];
                break;
            }
        }
    }
    for (int i = 0; i < 5; ++i) {
        char ip[17];
        pelk_Net_AddrText(&table[i], ip);
        if (table[i].sin_addr.s_addr != 0)
            LogFile(0, "@[_ZOLT_UpdateMasterIP] Info:  Host(%d) %s - %s:%d \n", i, names[i] ? names[i] : "", ip,
                    ntohs(table[i].sin_port));
        else
            LogFile(0, "@[_ZOLT_UpdateMasterIP] Info:  Host(%d) %s - Unknown !!\n", i, names[i] ? names[i] : "");
    }
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        memcpy(lib.gMasterAddr, table, sizeof lib.gMasterAddr);
        // Only resolved names mark the table checked; appended fixed masters do not. The table is
        // written even when every name failed.
        if (failed < 5) lib.gbMasterChecked = 1;
    }
    // Wakes logins that are waiting for the master table.
    zolt_ServerEventPulse();
    return failed == 5 ? -1 : 0;
}

// Once the table is checked this returns at once. The lock is not held during the DNS lookups. The
// fifth name is always null, so `failed` is at least 1 and -1 comes only when all four hosts fail.
int _ZOLT_Resolve_Master(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        if (lib.gbMasterChecked) return 0;
    }
    if (_ZOLT_UpdateMasterIP(lib.gMasterHost[0], lib.gMasterHost[1], lib.gMasterHost[2], lib.gMasterHost[3], nullptr,
                             lib.gbMasterAutoAppend) != 0) {
        LogFile(0, "[_ZOLT_Resolve_Master] Error: Call _ZOLT_UpdateMasterIP failed!\n");
        return ZOLT_ER_MASTER_UNRESOLVED;
    }
    return 0;
}

// Does nothing on a wrong guard or a null pointer. `count` always reports the full table size,
// including unusable slots.
void getMasterList(sockaddr_in *out, int *count, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD || !out || !count) return;
    zolt_MasterSnapshot(out);
    *count = ZOLT_MASTER_ADDRS;
}

int zolt_MasterSnapshot(sockaddr_in out[ZOLT_MASTER_ADDRS])
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gMasterStatusLock);
    memcpy(out, lib.gMasterAddr, sizeof lib.gMasterAddr);
    return ZOLT_MASTER_ADDRS;
}

// Answers the 1-based slot of a usable master equal to `a` under zolt_SameAddr, or 0 for no match
// or null.
int zolt_MasterNumber(const sockaddr_in *a)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!a) return 0;
    ZoltLockGuard g(lib.gMasterStatusLock);
    for (int k = 0; k < ZOLT_MASTER_ADDRS; ++k)
        if (zolt_MasterUsable(lib.gMasterAddr[k]) && zolt_SameAddr(lib.gMasterAddr[k], *a)) return k + 1;
    return 0;
}

// Compares only the IP, not the port, then falls back to the servers in the server lists.
bool zolt_IsKnownServer(const sockaddr_in *a)
{
    if (!a || a->sin_addr.s_addr == 0) return false;
    {
        ZoltLockGuard g(zolt_ClassicLib().gMasterStatusLock);
        for (const sockaddr_in &m : zolt_ClassicLib().gMasterAddr)
            if (zolt_MasterUsable(m) && m.sin_addr.s_addr == a->sin_addr.s_addr) return true;
    }
    return zolt_FindServerByIp(a->sin_addr.s_addr, nullptr);
}

// The random id only pairs this thread's enter and leave log lines.
void *_ZOLT_thread_Query_Master(void *)
{
    zolt_ThreadCountAdd(1);
    int id = (int)(pelk_platform_SecureRandom32() & 0x7FFF);
    LogFile(0, "Enter thread _ZOLT_thread_Query_Master %d\n", id);
    if (_ZOLT_Resolve_Master() != 0) LogFile(0, "[_ZOLT_thread_Query_Master] Error: _ZOLT_Check_Master error!!!\n");
    LogFile(0, "Leave thread _ZOLT_thread_Query_Master %d\n", id);
    zolt_ThreadCountAdd(-1);
    return nullptr;
}

// ---- senders ----

int _ZOLT_SendQuryDevice2_Internal(int sock, const sockaddr_in *to, const char *uid, uint32_t value, int stream)
{
    // At most 20 uid characters are copied.
    if (!to || !uid) return -1;
    ZoltQueryMsg q;
    memcpy(q.uid, uid, strnlen(uid, 20));
    q.value = value;
    uint8_t buf[ZOLT_HEADER_SIZE + 24];
    int n = zolt_EncodeQuery(buf, sizeof buf, q);
    sockaddr_in dst = *to;
    return zolt_SendMessage(sock, buf, n, &dst, 0, stream);
}

// The last argument is ignored and the message always goes with stream 0.
int _ZOLT_SendQuryDevice2(int sock, struct sockaddr_in *to, const char *uid, unsigned int value, int)
{
    return _ZOLT_SendQuryDevice2_Internal(sock, to, uid, value, 0);
}

int _ZOLT_SendHello1(int sock, const sockaddr_in *to, int diagnostic)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!to) return -1;
    uint8_t buf[ZOLT_HEADER_SIZE];
    int n;
    // Diagnostic and normal hellos each advance their own serial counter.
    if (diagnostic) {
        ++lib.gnDiagHelloSerialNo;
        n = zolt_EncodeBare(buf, sizeof buf, MSG_HELLO1_DIAG, ZOLT_DIR_HELLO);
    } else {
        ++lib.gnHelloSerialNo;
        n = zolt_EncodeBare(buf, sizeof buf, MSG_HELLO1, ZOLT_DIR_HELLO);
    }
    char ip[17];
    pelk_Net_AddrText(to, ip);
    LogFile(0, "  [_ZOLT_SendHello1] to %s:%d\n", ip, ntohs(to->sin_port));
    sockaddr_in dst = *to;
    return zolt_SendMessage(sock, buf, n, &dst, 0, 0);
}

// Sends nothing when no diagnostic endpoint parses. A negative list_index sends no server list.
// The report goes out on the P2P socket.
void _ZOLT_SendQuryDevice_Test(const char *uid, int list_index)
{
    sockaddr_in diag;
    if (zolt_DiagnosticEndpoint(&diag) != 0) return;
    sockaddr_in masters[ZOLT_MASTER_ADDRS];
    zolt_MasterSnapshot(masters);
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    int n = list_index >= 0 ? zolt_ServerListCopy(list_index, servers, ZOLT_LIST_MAX_SERVERS) : 0;
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    int len = zolt_EncodeQueryTest(buf, sizeof buf, uid, ZOLT_LIB_VERSION, masters, servers, n);
    if (len > 0) zolt_SendMessage(zolt_ClassicLib().gP2PSocket.load(), buf, len, &diag, 0, 0);
}

// ---- the device query of a login ----

namespace {

// Runs an engine query or check on the caller's thread: a step at each
// round and at every server answer.
template <typename Step, typename Deadline>
int runSteps(Step step, Deadline deadline)
{
    // Steps until the engine stops answering kPending. It wakes at each round and at each server
    // event pulse rather than sleeping a whole round.
    return p2pengine::wait_steps(p2pservers::kPending, step, deadline, pelk_platform_NowMs, zolt_ServerEventGen,
                                 zolt_ServerEventWait);
}

}  // namespace

// The uid is copied under the lock so the query works on a snapshot. The whole query runs on the
// caller's thread.
int ZOLT_Query_VPGServerList(ZoltSessionRecord *s)
{
    char uid[21];
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        memcpy(uid, s->uid, sizeof uid);
    }
    p2pservers::Servers &srv = zolt_ClassicServers();
    p2pservers::Query q;
    p2pservers::query_start(srv, q, s, uid, pelk_platform_NowMs());
    return runSteps([&](uint32_t now) { return p2pservers::query_step(srv, q, now); },
                    [&] { return p2pservers::query_deadline(q); });
}

// ---- TCP connections of the device side ----

namespace {

// Answers -1 for a descriptor no slot holds, for example one that CloseAllTcpMasterSocket already
// cleared.
int masterSlot(const ZoltSessionRecord *s, int fd)
{
    for (int k = 0; k < ZOLT_MASTER_ADDRS; ++k)
        if (s->tcp_master_socket[k] == fd) return k;
    return -1;
}

// A master connection stands: it joins the TCP handler array and keeps its
// slot until the connections are closed (under gSessionLock).
void masterStands(ZoltSessionRecord *s, int k, int fd)
{
    // The first connection that stands names the TCP port of the servers.
    bool first = true;
    // "First" means no other slot has a live connected socket. Example: if slot 2 already stands,
    // slot 0 standing later leaves the port unchanged.
    for (int i = 0; i < ZOLT_MASTER_ADDRS; ++i)
        first = first && (s->tcp_master_state[i] != ZOLT_TCP_MASTER_CONNECTED || s->tcp_master_socket[i] < 0);
    // ZOLT_TCPConnectToServer later uses this port for relay servers.
    if (first) zolt_ClassicLib().gTcpConnectedPort = p2pservers::kTcpTryPort[k];
    s->tcp_master_state[k] = ZOLT_TCP_MASTER_CONNECTED;
    RegisterToTcpHandlerArr(fd);
    LogFile(0, "@[ZOLT_Query_Master_TCP] TCP connect to master idx[%d] port[%d] skt[%d] OK*****\n", k,
            p2pservers::kTcpTryPort[k], fd);
}

// The socket manager finished a master connect (under gSessionLock): every
// master that accepts keeps its connection, also one that stands after
// ZOLT_TcpConnectToMaster has answered.
int masterConnectDone(int fd, unsigned int, int status, void *arg)
{
    ZoltSessionRecord *s = static_cast<ZoltSessionRecord *>(arg);
    const int k = masterSlot(s, fd);
    // A cleared slot makes the callback leave the descriptor alone, since the closer already took
    // it.
    if (k < 0) return -1;
    // A success that arrives after CloseAllTcpMasterSocket set the closing flag is treated as a
    // failure, so the socket is closed here.
    if (status == 0 && !s->tcp_master_closing) {
        masterStands(s, k, fd);
    } else {
        LogFile(0, "@[ZOLT_Query_Master_TCP] TCP connect to master idx[%d] fd[%d] failed!!!!\n", k, fd);
        pelk_SockMng_Remove(fd, PELK_FD_REMOVE_ALL);
        close(fd);
        s->tcp_master_socket[k] = -1;
        s->tcp_master_state[k] = ZOLT_TCP_MASTER_FAILED;
    }
    // Wakes the wait loop of ZOLT_TcpConnectToMaster so it recounts the slots.
    zolt_ServerEventPulse();
    return 0;
}

}  // namespace

int ZOLT_TcpConnectToMaster(ZoltSessionRecord *s)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    sockaddr_in masters[ZOLT_MASTER_ADDRS];
    zolt_MasterSnapshot(masters);
    {
        ZoltLockGuard g(lib.gSessionLock);
        // Clears the flag left by an earlier close; otherwise masterConnectDone would reject every
        // new connection.
        s->tcp_master_closing = 0;
    }
    // Non-blocking connects to every master on its slot's TCP port, watched
    // by the socket manager. The table keeps its UDP ports.
    for (int k = 0; k < ZOLT_MASTER_ADDRS; ++k) {
        if (!zolt_MasterUsable(masters[k])) continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        setNonBlocking(fd);
        sockaddr_in to = masters[k];
        to.sin_port = htons(p2pservers::kTcpTryPort[k]);
        char ip[17];
        pelk_Net_AddrText(&to, ip);
        LogFile(0, "@[ZOLT_Query_Master_TCP] Start TCP connect to master, idx[%d] skt[%d] addr[%s] port[%d]\n", k, fd,
                ip, p2pservers::kTcpTryPort[k]);
        // The lock is held across connect and slot setup. The callback also runs under
        // gSessionLock, so it cannot run before the slot holds the descriptor; if it did,
        // masterSlot would miss it.
        ZoltLockGuard g(lib.gSessionLock);
        int r = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        if (r != 0 && errno != EINPROGRESS) {
            LogFile(0, "TCP connect failed!!!!!!!!!!!!! idx[%d] PELK_ERRNO[%d]\n", k, errno);
            close(fd);
            continue;
        }
        s->tcp_master_socket[k] = fd;
        s->tcp_master_state[k] = ZOLT_TCP_MASTER_CONNECTING;
        // An immediate connect stands at once and never goes through the socket manager.
        if (r == 0)
            masterStands(s, k, fd);
        else
            pelk_SockMng_AddToCBFunc(fd, PELK_SOCK_TCP, PELK_FD_CONNECT, masterConnectDone, s);
    }
    // Until one connection stands, none is pending any more, or the login is
    // stopped; woken by every connect the manager finishes.
    int connected = 0, pending = 0;
    for (;;) {
        // The 100 ms deadline makes each pass end even without pulses, so stopped() is checked
        // about every 100 ms.
        const bool decided = zolt_ServerEventWaitUntil(pelk_platform_NowMs() + 100, [&] {
            ZoltLockGuard g(lib.gSessionLock);
            connected = pending = 0;
            for (int k = 0; k < ZOLT_MASTER_ADDRS; ++k) {
                connected += s->tcp_master_state[k] == ZOLT_TCP_MASTER_CONNECTED && s->tcp_master_socket[k] >= 0;
                pending += s->tcp_master_state[k] == ZOLT_TCP_MASTER_CONNECTING && s->tcp_master_socket[k] >= 0;
            }
            return p2pservers::tcp_outcome(connected, pending, false) != p2pservers::TCP_PENDING;
        });
        if (decided) break;
        if (stopped(s)) {
            LogFile(0, "[ZOLT_TcpConnectToMaster] be stopped, exitCnt[%d]\n", pending);
            CloseAllTcpMasterSocket(s);
            return -1;
        }
    }
    // Every connect failed.
    if (connected == 0) return -1;
    LogFile(0, "[ZOLT_TcpConnectToMasterTryPort] OK @@\n");
    // From here on the device uses TCP only.
    lib.gbFlagUseTcpSocket = 1;
    lib.gNat.type = ZOLT_NAT_TCP_ONLY;
    return 1;
}

// Sets the closing flag, clears the slots and collects their descriptors under the lock, then
// closes them outside it. Connected slots keep their state; pending slots become failed.
// Descriptors of 0 or less are skipped.
void CloseAllTcpMasterSocket(ZoltSessionRecord *s)
{
    std::vector<int> fds;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        s->tcp_master_closing = 1;
        for (int k = 0; k < ZOLT_TCP_MASTER_SOCKETS; ++k) {
            int fd = s->tcp_master_socket[k];
            if (fd <= 0) continue;
            LogFile(0, "[%s:%d] close TCP master fd[%d]\n", __FILE__, __LINE__, fd);
            s->tcp_master_socket[k] = -1;
            if (s->tcp_master_state[k] != ZOLT_TCP_MASTER_CONNECTED) s->tcp_master_state[k] = ZOLT_TCP_MASTER_FAILED;
            fds.push_back(fd);
        }
    }
    for (int fd : fds) closeRegistered(fd);
}

// The descriptor is taken and cleared under the lock, so only one caller closes it.
void _CloseConnectingSkt(ZoltSessionRecord *s)
{
    int fd;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        fd = s->connect.tcp_socket;
        s->connect.tcp_socket = -1;
    }
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

// exchange hands the socket to exactly one caller even when two close at once.
void zolt_CloseRelayTcp(void)
{
    int fd = zolt_ClassicLib().gRelayTcpSocket.exchange(-1);
    if (fd >= 0) UnregisterFromTcpHandlerArr(fd);
    zolt_ClassicLib().geTcpConnectedServerStatus = 0;
}

// Finds the device's server list from its uid and starts a non-blocking connect to each server.
// Each connection sends a hello once its connect completes. The first socket to receive a full
// header's worth of bytes becomes the relay connection, and all others are closed.
int ZOLT_TCPConnectToServer(ZoltSessionRecord *s)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    lib.geTcpConnectedServerStatus = 0;
    char uid[21];
    {
        ZoltLockGuard g(lib.gSessionLock);
        if (s->role == 0) return -1;  // a client never holds a relay connection
        memcpy(uid, s->uid, sizeof uid);
    }
    auto fail = [&](void) {
        LogFile(0,
                "[ZOLT_TCPConnectToServer] failed bFlagOnConnect[%d] eTcpConnectedServerStatus[%d] "
                "TcpConnectingServerThreadExitCnt[%d]\n",
                0, lib.geTcpConnectedServerStatus.load(), 0);
        return -1;
    };
    int dev = __Search_DeviceInfo(uid);
    uint16_t ids[3];
    if (dev < 0 || !zolt_DeviceListIds(uid, ids)) {
        LogFile(0, "[ZOLT_TCPConnectToServer]__Search_DeviceInfo failed!\n");
        return fail();
    }
    LogFile(0, "[ZOLT_TCPConnectToServer]__Search_VPGServerList call idx[%d] VPG[%d:%d:%d]\n", dev, ids[0], ids[1],
            ids[2]);
    int idx = __Search_VPGServerList(ids);
    if (idx < 0) {
        LogFile(0, "[ZOLT_TCPConnectToServer]__Search_VPGServerList failed!\n");
        return fail();
    }
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    int n = zolt_ServerListCopy(idx, servers, ZOLT_LIST_MAX_SERVERS);
    if (n == 0) {
        LogFile(0, "[ZOLT_TCPConnectToServer]VPGServerList empty!\n");
        return fail();
    }
    // `got` counts the reply bytes collected in `buf` across steps.
    struct Conn {
        int fd;
        sockaddr_in to;
        int phase;  // 0 connecting, 1 hello sent
        int got;
        uint8_t buf[ZOLT_HEADER_SIZE];
    };
    std::vector<Conn> conns;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LogFile(0, "[ZOLT_TCPConnectToServer]open relay tcp socket failed! vpg list size %d\n", n);
            break;
        }
        setNonBlocking(fd);
        Conn c{fd, servers[i], 0, 0, {}};
        // The list keeps the server's UDP port; the TCP port is the one that
        // reached a master.
        c.to.sin_port = htons(lib.gTcpConnectedPort.load());
        // The port is the one set by masterStands, so a master connection must have stood first.
        char ip[17];
        pelk_Net_AddrText(&c.to, ip);
        if (connect(fd, reinterpret_cast<sockaddr *>(&c.to), sizeof c.to) != 0 && errno != EINPROGRESS) {
            LogFile(0, "[ZOLT_TCPConnectToServer]connect to server[%s:%d] failed! PELK_ERRNO[%d]\n", ip,
                    ntohs(c.to.sin_port), errno);
            close(fd);
            continue;
        }
        LogFile(0, "@[ZOLT_TCPConnectToServer]connect try to server[%s:%d]! skt[%d]\n", ip, ntohs(c.to.sin_port), fd);
        conns.push_back(c);
    }
    int winner = -1;
    for (int step = 0; step < kTcpServerSteps && winner < 0; ++step) {
        if (conns.empty()) {
            LogFile(0, "[ZOLT_TCPConnectToServer] no valid FD, return\n");
            break;
        }
        if (stopped(s)) break;
        std::vector<pollfd> fds;
        for (const Conn &c : conns) fds.push_back({c.fd, (short)(c.phase == 0 ? POLLOUT : POLLIN), 0});
        // A timeout or poll error still uses up a step.
        if (poll(fds.data(), fds.size(), kTcpServerStepMs) <= 0) continue;
        for (size_t i = 0; i < conns.size() && winner < 0; ++i) {
            Conn &c = conns[i];
            if (!fds[i].revents) continue;
            if (c.phase == 0) {
                int err = pendingError(c.fd);
                // EWOULDBLOCK is treated as still usable, and the hello is sent anyway.
                if (err != 0 && err != EWOULDBLOCK) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                uint8_t hello[ZOLT_HEADER_SIZE];
                int len = zolt_EncodeBare(hello, sizeof hello, MSG_TCP_SERVER_HELLO, ZOLT_DIR_HELLO);
                int r = zolt_SendMessage(c.fd, hello, len, &c.to, 0, 1);
                char ip[17];
                pelk_Net_AddrText(&c.to, ip);
                LogFile(0, "@[ZOLT_TCPConnectToServer]Send hello to server[%s:%d]! skt[%d] ret[%d]\n", ip,
                        ntohs(c.to.sin_port), c.fd, r);
                c.phase = 1;
                continue;
            }
            // Partial reads build up across steps. The reply's contents are not checked, only its
            // length.
            ssize_t r = recv(c.fd, c.buf + c.got, sizeof c.buf - (size_t)c.got, MSG_DONTWAIT);
            if (r <= 0) {
                // EAGAIN and EINTR retry on a later step.
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.got += (int)r;
            if (c.got >= (int)sizeof c.buf) winner = (int)i;
        }
        // The break comes before compaction, so `winner` still indexes the list that was polled.
        if (winner >= 0) break;
        // Drops the closed connections so they are not polled again.
        std::vector<Conn> left;
        for (const Conn &c : conns)
            if (c.fd >= 0) left.push_back(c);
        conns.swap(left);
    }
    // Every survivor except the winner is closed.
    for (size_t i = 0; i < conns.size(); ++i)
        if ((int)i != winner && conns[i].fd >= 0) close(conns[i].fd);
    if (winner < 0) {
        if (!conns.empty()) LogFile(0, "[ZOLT_TCPConnectToServer] no server answered the hello\n");
        return fail();
    }
    const Conn &w = conns[(size_t)winner];
    lib.gTcpRelayServerAddr = w.to;
    lib.gRelayTcpSocket = w.fd;
    lib.geTcpConnectedServerStatus = 1;
    {
        ZoltLockGuard g(lib.gSessionLock);
        s->connect.bFlagOnConnect = 1;
    }
    char ip[17];
    pelk_Net_AddrText(&w.to, ip);
    LogFile(0, "@[ZOLT_TCPConnectToServer]connect to relay server OK[%s:%d]!\n", ip, ntohs(w.to.sin_port));
    // The handler array gets the socket only after the relay state is published.
    RegisterToTcpHandlerArr(w.fd);
    return 1;
}

int _ZOLT_Check_Server(void)
{
    p2pservers::Servers &srv = zolt_ClassicServers();
    p2pservers::Check c;
    // The round count and spacing come from the engine's traits.
    p2pservers::check_start(c, pelk_platform_NowMs(), srv.traits->check_rounds, srv.traits->check_every);
    return runSteps([&](uint32_t now) { return p2pservers::check_step(srv, c, now); },
                    [&] { return p2pservers::check_deadline(c); });
}
