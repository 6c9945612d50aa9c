// The server steps of a connect: the device query, hello and pre-check over
// UDP, the same over TCP connections to the masters and to the device's
// servers, the network detection, and the answers of the servers.

#include <errno.h>
#include <stdio.h>

#include "connect_engine_internal.h"

namespace p2pconn {

namespace {

// A TCP route whose masters are not resolved yet looks again this often.
const uint32_t kMasterWaitMs = 100;

// Builds the query through traits->query in a stack buffer of kMaxMessage bytes and sends it to
// `to` on sock; the last argument is the stream flag, 0 for the UDP p2p socket and 1 for a
// master's TCP socket, as the callers pass it.
void sendQuery(Engine &e, int sock, const sockaddr_in &to, int stream)
{
    uint8_t buf[kMaxMessage];
    send(e, sock, to, buf, e.traits->query(e, buf, sizeof buf), stream);
}

// Fills `out` with the masters' addresses and answers how many of them the callers walk.
int mastersOf(const Engine &e, sockaddr_in out[kMasters])
{
    // Zeroed first so that slots past what the environment fills read as address 0, which
    // masterUsable and connectMasters both skip.
    memset(out, 0, sizeof(sockaddr_in) * kMasters);
    int n = e.env->masters(e.ctx, out, kMasters);
    // The smaller of the environment's count and traits->masters: with 3 masters known and
    // traits->masters 2, only slots 0 and 1 are walked. A negative count passes through, and the
    // callers' loops then run zero times.
    return n < e.traits->masters ? n : e.traits->masters;
}

bool masterUsable(const sockaddr_in &a) { return a.sin_addr.s_addr != 0 && a.sin_addr.s_addr != 0xFFFFFFFFu; }

// Master k's TCP endpoint is its address with the port at index k of traits->master_tcp_ports, so
// the master order and that port table must line up.
sockaddr_in masterTcp(const Engine &e, const sockaddr_in &m, int k)
{
    sockaddr_in to = m;
    to.sin_port = htons(e.traits->master_tcp_ports[k]);
    return to;
}

// The TCP route's next run: at once for a state it acts on, at the next
// resend or the step's end while it waits, never once it is done.
void tcpSchedule(Engine &e, uint32_t now)
{
    const int T = e.eTCPConnectState;
    // The stage's bound: step ms after tcp_stage_at, which each stage change resets. A waiting
    // state starts from this due time, so it wakes at the latest when its stage runs out.
    const uint32_t end = e.tcp_stage_at + e.step;
    uint32_t due = end;
    switch (T) {
    case TCP_CONNECT_MASTER:
    case TCP_QUERY_ANSWERED:
    case TCP_NO_MASTER:
    case TCP_NO_SERVER:
    case TCP_PRECHECK_TIMEOUT:
    case TCP_PRECHECK_ANSWERED: due = now; break;
    case TCP_MASTER_WAIT:
    case TCP_SERVER_WAIT: break;
    case TCP_QUERY:
        // Each connected master not yet sent to wants a run now; one already sent to wants one
        // tcp_resend after its last send. Example: stage at 1000 with step 5000 (end 6000), master
        // 0 sent at 2000, tcp_resend 500: due becomes 2500.
        for (int k = 0; k < kMasters; ++k) {
            if (!e.master_connected[k]) continue;
            const uint32_t at = e.master_sent[k] ? e.master_sent_at[k] + e.traits->tcp_resend : now;
            // The signed difference keeps the comparison right across the 2^32 wrap of the ms
            // clock.
            if ((int32_t)(at - due) < 0) due = at;
        }
        break;
    case TCP_PRECHECK:
        for (const ServerEntry &s : e.servers) {
            if (s.tcp_state != TCP_PRECHECK) continue;
            // Only entries whose own connect completed (tcp_state TCP_PRECHECK) take part, with
            // the same resend rule as the masters.
            const uint32_t at = s.resent ? s.resent_at + e.traits->tcp_resend : now;
            if ((int32_t)(at - due) < 0) due = at;
        }
        break;
    // Any state not listed stops the TCP timer instead of scheduling a run.
    default: timerStop(e, T_TCP); return;
    }
    // A resend time already behind the clock is pulled up to now.
    if ((int32_t)(due - now) < 0) due = now;
    timerAt(e, T_TCP, due);
}

// Answers how many masters had an address to connect to.
int connectMasters(Engine &e, uint32_t now)
{
    sockaddr_in masters[kMasters];
    const int n = mastersOf(e, masters);
    int known = 0;
    for (int k = 0; k < n; ++k) {
        // A master with address or port 0 is not counted; when none has both, tcpRun looks again
        // kMasterWaitMs later.
        if (masters[k].sin_addr.s_addr == 0 || masters[k].sin_port == 0) continue;
        // Counted before the socket opens, so a master whose open or connect fails still counts
        // and moves the route on to TCP_MASTER_WAIT.
        ++known;
        const int fd = e.ops->tcp_socket(e.ctx);
        if (fd < 0) {
            logf(e, "[_Task_TcpConnect] open TCP socket for Master failed!\n");
            continue;
        }
        const sockaddr_in to = masterTcp(e, masters[k], k);
        char ip[17];
        text(to, ip);
        logf(e, "[_TcpConnectMaster] open socket fd[%d] Addr[%s:%d]\n", fd, ip, port(to));
        // Stored in slot k before the connect, so a completion reported for fd is matched to
        // master k by engine_on_tcp_done.
        e.master_socket[k] = fd;
        const int r = e.ops->tcp_connect(e.ctx, fd, &to);
        // A negative result carries a negated errno; any negative value closes this master's
        // socket.
        if (r < 0) {
            logf(e, "[_Task_TcpConnect] TCP for Master connect call failed PELK_ERRNO[%d]\n", -r);
            logf(e, "[_Task_TcpConnect] connect to Master failed!!! idx[%d] PELK_ERRNO[%d]\n", k, -r);
            closeTcp(e, e.master_socket[k]);
            continue;
        }
        stampOnce(e, e.times.tcp_master_start);
    }
    (void)now;
    return known;
}

void connectServers(Engine &e)
{
    // Both the TCP and the UDP server addresses come from the server list the environment finds
    // for the device's uid.
    const int idx = e.env->device_list(e.ctx, e.uid);
    if (idx < 0) {
        logf(e, "[_TcpPrecheckServer] _SearchServerListIndex failed!\n");
        return;
    }
    sockaddr_in list[kServers];
    const int n = e.env->list(e.ctx, idx, list, kServers);
    // Every server is reached on the configured tcp_port, which replaces the port the list holds.
    const uint16_t tcp_port = config(e).tcp_port;
    int k = 0;
    for (int i = 0; i < n && k < kServers; ++i) {
        while (k < kServers && e.servers[k].tcp_socket > 0) ++k;
        if (k >= kServers) break;
        ServerEntry &s = e.servers[k];
        const int fd = e.ops->tcp_socket(e.ctx);
        if (fd < 0) {
            logf(e, "[_TcpPrecheckServer] open TCP socket for Server failed!\n");
            // k does not advance on a failed open or connect, so the next address tries the same
            // entry again.
            continue;
        }
        s.tcp_addr = list[i];
        s.tcp_addr.sin_port = htons(tcp_port);
        char ip[17];
        text(s.tcp_addr, ip);
        logf(e, "SrvAddr[%s] gTcpConnectedPort[%d]\n", ip, tcp_port);
        logf(e, "[_Task_TcpConnect] TCP start connect to server FD[%d] Address[%s:%d]\n", fd, ip, port(s.tcp_addr));
        s.tcp_socket = fd;
        const int r = e.ops->tcp_connect(e.ctx, fd, &s.tcp_addr);
        if (r < 0) {
            logf(e, "[_Task_TcpConnect] TCP for Server connect call failed PELK_ERRNO[%d]\n", -r);
            closeTcp(e, s.tcp_socket);
            continue;
        }
        stampOnce(e, e.times.tcp_server_start);
        // The entry is taken only once its connect call succeeded.
        ++k;
    }
}

void connectDetectors(Engine &e)
{
    sockaddr_in servers[kDetectors];
    // At most kDetectors servers are tried, socket i going to server i in detect_sockets.
    const int n = e.env->detectors(e.ctx, servers, kDetectors);
    for (int i = 0; i < n && i < kDetectors; ++i) {
        const int fd = e.ops->tcp_socket(e.ctx);
        if (fd < 0) {
            logf(e, "[_TcpConnectDetectNetworkAddress] open TCP socket for detect network failed!\n");
            continue;
        }
        e.detect_sockets[i] = fd;
        const int r = e.ops->tcp_connect(e.ctx, fd, &servers[i]);
        if (r < 0) {
            logf(e,
                 "[_TcpConnectDetectNetworkServer] TCP for detect network connect call failed index[%d] "
                 "PELK_ERRNO[%d]\n",
                 i, -r);
            // The second failure line is written only when the error is not EINPROGRESS; the
            // socket is closed for every negative result.
            if (-r != EINPROGRESS)
                logf(e,
                     "[_TcpConnectDetectNetworkServer] connect to detect network Server failed!!! idx[%d] "
                     "PELK_ERRNO[%d]\n",
                     i, -r);
            closeTcp(e, e.detect_sockets[i]);
        }
    }
}

// The device's servers become the connect's server entries (those not
// there yet).
void takeServerList(Engine &e)
{
    const int idx = e.env->device_list(e.ctx, e.uid);
    if (idx < 0) {
        logf(e, "[_UpdateUdpServerList] _SearchServerListIndex failed!\n");
        return;
    }
    sockaddr_in list[kServers];
    const int n = e.env->list(e.ctx, idx, list, kServers);
    // Address i of the list goes to server entry i; n is at most kServers, as that is all the list
    // was asked for.
    for (int i = 0; i < n; ++i) {
        bool held = false;
        // An address that any entry already holds for UDP is only logged, so a repeated answer
        // does not place it twice.
        for (const ServerEntry &s : e.servers) held = held || same(s.udp_addr, list[i]);
        if (held)
            logf(e, "!!!!! [_UpdateUdpServerList] address the same idx[%d]!\n", i);
        else
            e.servers[i].udp_addr = list[i];
    }
}

}  // namespace

// True when no entry can still be reached: each is marked not logged in or has neither a usable
// UDP nor a usable TCP address. With every entry empty it is true as well.
bool allServersNotLoggedIn(const Engine &e)
{
    for (const ServerEntry &s : e.servers) {
        if (s.login_mark == SERVER_NOT_LOGGED_IN_MARK) continue;
        if (usable(s.udp_addr) || usable(s.tcp_addr)) return false;
    }
    return true;
}

// Records the version of the server that sent a message, matching its TCP address for a stream
// arrival and its UDP address otherwise; only the first matching entry is updated.
void serverVersion(Engine &e, const sockaddr_in &sender, uint8_t version, int tcp)
{
    for (int k = 0; k < kServers; ++k) {
        ServerEntry &s = e.servers[k];
        if (tcp) {
            if (!same(s.tcp_addr, sender)) continue;
            // Over TCP the version the message carried is kept as it is.
            s.server_version = version;
            logf(e, "[_UpdateServerProtocolVersion] TCP version[%d]\n", version);
            return;
        }
        if (!same(s.udp_addr, sender)) continue;
        // The version the server list holds for this server.
        uint8_t v = 0;
        // Over UDP the message's version is not used: the version comes from the list the query
        // chose (vpg_index), and is 0 when no list is chosen or the lookup fails.
        if (!(e.vpg_index >= 0 && e.env->list_version(e.ctx, e.vpg_index, &sender, &v))) {
            char ip[17];
            text(sender, ip);
            consolef(e, "ZOLT_Get_Server_Ver fail %s:%d\n", ip, port(sender));
            v = 0;
        }
        s.server_version = v;
        // The first server to answer over UDP stays in found_server_index; later answers do not
        // replace it.
        if (e.found_server_index < 0) e.found_server_index = k;
        logf(e, "[_UpdateServerProtocolVersion] UDP version[%d]\n", v);
        return;
    }
}

// ---- UDP steps ----

void queryStart(Engine &e, uint32_t now)
{
    e.eUDPPreConnectState = UDP_QUERY_DEVICE_START;
    // Cleared so that precheckRun sends to no list until a query answer names one.
    e.vpg_index = -1;
    logf(e, "Add qurey device info task\n");
    // The query runs at once, then every query_period, within a lifetime of one step.
    timerStart(e, T_QUERY, now, e.traits->query_period, e.step);
}

void queryRun(Engine &e, uint32_t, bool expired)
{
    // Only a query still waiting turns into a timeout at expiry; an answered one keeps its state.
    if (expired) {
        logf(e, "[UDPQueryDeviceInfoTaskCB] LAST RUN!\n");
        if (e.eUDPPreConnectState == UDP_QUERY_DEVICE_START) e.eUDPPreConnectState = UDP_QUERY_DEVICE_TIMEOUT;
    }
    // The last argument tells stepEnds whether the query is no longer pending; on true this run
    // sends nothing.
    if (stepEnds(e, T_QUERY, expired, e.eUDPPreConnectState != UDP_QUERY_DEVICE_START)) return;
    sockaddr_in masters[kMasters];
    const int n = mastersOf(e, masters);
    const int sock = config(e).p2p_socket;
    // Each run sends again to every usable master over UDP, so the query repeats each period until
    // it is answered or the step ends.
    for (int k = 0; k < n; ++k) {
        if (!masterUsable(masters[k])) continue;
        char ip[17];
        text(masters[k], ip);
        logf(e, "@[ZOLT_Query_VPGServerList] UDP to %s:%d\n", ip, port(masters[k]));
        stampOnce(e, e.times.udp_query_start);
        sendQuery(e, sock, masters[k], 0);
    }
}

void helloStart(Engine &e, uint32_t now)
{
    e.eUDPPreConnectState = UDP_HELLO_START;
    logf(e, "Add Hello server task!\n");
    timerStart(e, T_HELLO, now, e.traits->hello_period, e.step);
}

void helloRun(Engine &e, uint32_t, bool expired)
{
    // The hello's expiry counts as a timeout only while the TCP route has not reached TCP_PRECHECK
    // (states compare by their order) and no hello answer came.
    if (expired && e.eTCPConnectState < TCP_PRECHECK && e.eUDPPreConnectState == UDP_HELLO_START)
        e.eUDPPreConnectState = UDP_HELLO_TIMEOUT;
    if (stepEnds(e, T_HELLO, expired, e.eUDPPreConnectState != UDP_HELLO_START)) return;
    const Config cfg = config(e);
    const int lists = e.env->lists(e.ctx);
    // A hello goes to every server of every list, not only to the list the query chose.
    for (int l = 0; l < lists; ++l) {
        sockaddr_in servers[kServers];
        const int n = e.env->list(e.ctx, l, servers, kServers);
        if (n > 0) stampOnce(e, e.times.hello_start);
        for (int i = 0; i < n; ++i) {
            char ip[17];
            text(servers[i], ip);
            logf(e, "  [_ZOLT_SendHello1] to %s:%d\n", ip, port(servers[i]));
            uint8_t buf[kMaxMessage];
            send(e, cfg.p2p_socket, servers[i], buf, e.traits->hello(e, buf, sizeof buf), 0);
        }
    }
    // With server_hello set in the config, the hello counts as answered right after this round of
    // sends and its timer stops.
    if (cfg.server_hello) {
        e.eUDPPreConnectState = UDP_HELLO_ANSWERED;
        timerStop(e, T_HELLO);
    }
}

void precheckStart(Engine &e, uint32_t now)
{
    e.eUDPPreConnectState = UDP_PRECHECK_START;
    logf(e, "Add udp precheck task\n");
    timerStart(e, T_PRECHECK, now, e.traits->precheck_period, e.step);
}

void precheckRun(Engine &e, uint32_t, bool expired)
{
    // Only a precheck still waiting turns into a timeout; an answered one keeps its state.
    if (expired && e.eUDPPreConnectState == UDP_PRECHECK_START) e.eUDPPreConnectState = UDP_PRECHECK_TIMEOUT;
    if (stepEnds(e, T_PRECHECK, expired, e.eUDPPreConnectState != UDP_PRECHECK_START)) return;
    sockaddr_in servers[kServers];
    // Without a chosen list (vpg_index -1) nothing is sent, and the precheck just runs until its
    // step ends.
    const int n = e.vpg_index >= 0 ? e.env->list(e.ctx, e.vpg_index, servers, kServers) : 0;
    uint8_t buf[kMaxMessage];
    // One message is built per run and the same bytes go to each server of the list.
    const int len = e.traits->precheck(e, buf, sizeof buf);
    const int sock = config(e).p2p_socket;
    for (int i = 0; i < n; ++i) {
        stampOnce(e, e.times.precheck_start);
        send(e, sock, servers[i], buf, len, 0);
        char ip[17];
        text(servers[i], ip);
        logf(e, "[ZOLT_Connect] Send MSG_P2P_PRECHECK1 message to (%s:%d), idx[%d]\n", ip, port(servers[i]),
             e.vpg_index);
    }
}

// ---- TCP steps ----

void tcpStart(Engine &e, uint32_t now)
{
    // The route times each stage itself: tcp_stage_at marks where a stage began, tcpRun ends it
    // after step ms, and the next run is set with timerAt.
    e.eTCPConnectState = TCP_CONNECT_MASTER;
    e.tcp_stage_at = now;
    timerStart(e, T_TCP, now, 0, 0);
}

void tcpKick(Engine &e, uint32_t now)
{
    // Events reschedule the route only while its timer runs, so an answer arriving after the route
    // stopped does not restart it.
    if (timerOn(e, T_TCP)) tcpSchedule(e, now);
}

void tcpRun(Engine &e, uint32_t now)
{
    // Unsigned subtraction stays right across the clock's wrap. Example: stage at 1000, now 6200,
    // step 5000: elapsed 5200, so over is true.
    const uint32_t elapsed = now - e.tcp_stage_at;
    const bool over = elapsed >= e.step;
    switch (e.eTCPConnectState) {
    case TCP_CONNECT_MASTER:
        // The masters may still be resolving: look again a master-wait
        // round later, within the stage's bound.
        if (connectMasters(e, now) == 0 && !over) {
            timerAt(e, T_TCP, now + kMasterWaitMs);
            return;
        }
        // tcp_stage_at is not reset here, so TCP_MASTER_WAIT shares the bound that CONNECT_MASTER
        // started.
        e.eTCPConnectState = TCP_MASTER_WAIT;
        break;
    case TCP_MASTER_WAIT:
        // With no master connected in time the state turns to TCP_NO_MASTER, whose run, scheduled
        // at once, ends the route as failed.
        if (over) e.eTCPConnectState = TCP_NO_MASTER;
        break;
    case TCP_SERVER_WAIT:
        // tcp_stage_at is not reset when the query is answered, so this bound counts from the
        // start of the TCP_QUERY stage.
        if (over) e.eTCPConnectState = TCP_NO_SERVER;
        break;
    case TCP_NO_MASTER:
    case TCP_NO_SERVER:
    case TCP_PRECHECK_TIMEOUT: tcpFailed(e, T_TCP); return;
    case TCP_QUERY: {
        stampOnce(e, e.times.tcp_query_start);
        if (over) {
            e.eTCPConnectState = TCP_QUERY_TIMEOUT;
            break;
        }
        sockaddr_in masters[kMasters];
        // Refreshes the addresses; the count is not needed, as only masters with a completed
        // connect are sent to.
        mastersOf(e, masters);
        for (int k = 0; k < kMasters; ++k) {
            if (!e.master_connected[k]) continue;
            // A master already sent to waits tcp_resend ms between sends: sent at 2000 with
            // tcp_resend 500, it is skipped until 2500.
            if (e.master_sent[k] && now - e.master_sent_at[k] < e.traits->tcp_resend) continue;
            e.master_sent[k] = 1;
            e.master_sent_at[k] = now;
            logf(e, "_ZOLT_SendQuryDevice2 nPassedMs[%d] index[%d]\n", (int)elapsed, k);
            sendQuery(e, e.master_socket[k], masterTcp(e, masters[k], k), 1);
        }
        break;
    }
    case TCP_QUERY_ANSWERED:
        // The state changes before the connects start, so a completion reported during
        // connectServers already finds TCP_SERVER_WAIT.
        e.eTCPConnectState = TCP_SERVER_WAIT;
        connectServers(e);
        break;
    case TCP_PRECHECK: {
        stampOnce(e, e.times.tcp_precheck_start);
        if (over) {
            e.eTCPConnectState = TCP_PRECHECK_TIMEOUT;
            break;
        }
        uint8_t buf[kMaxMessage];
        const int len = e.traits->precheck(e, buf, sizeof buf);
        for (int k = 0; k < kServers; ++k) {
            ServerEntry &s = e.servers[k];
            if (s.tcp_state != TCP_PRECHECK) continue;
            // Same resend rule as the masters, per server entry.
            if (s.resent && now - s.resent_at < e.traits->tcp_resend) continue;
            s.resent = 1;
            s.resent_at = now;
            logf(e, "_ZOLT_SendPreCheck1 pSessionInfo->nPassedMs[%d] index[%d]\n", (int)elapsed, k);
            send(e, s.tcp_socket, s.tcp_addr, buf, len, 1);
        }
        break;
    }
    case TCP_PRECHECK_ANSWERED:
        logf(e, "*** TCP_PRECHECK_R_RECIEVED eUDPPreConnectState[%d] ***\n", e.eUDPPreConnectState);
        // A precheck answer over TCP ends the route here: the timer stops without tcpFailed.
        timerStop(e, T_TCP);
        return;
    default: timerStop(e, T_TCP); return;
    }
    // Every state that breaks out of the switch picks its next run here.
    tcpSchedule(e, now);
}

// The TCP route's end in failure (the line is written twice, as it always was).
void tcpFailed(Engine &e, Timer t)
{
    logf(e, "[_Task_TcpConnect] failed state[%d]\n", e.eTCPConnectState);
    logf(e, "[_Task_TcpConnect] failed state[%d]\n", e.eTCPConnectState);
    timerStop(e, t);
}

// ---- network detection ----

void detectStart(Engine &e, uint32_t now)
{
    // Connects at once, then looks again only when a connect succeeded or
    // its lifetime ran out.
    timerStart(e, T_DETECT, now, e.traits->detect_lifetime, e.traits->detect_lifetime);
    // Set after the timer starts; the first run, due at once, starts the connects.
    e.detect_state = DETECT_STARTED;
}

void detectRun(Engine &e, uint32_t, bool expired)
{
    if (expired) {
        logf(e, "[_Task_DetectNetwork] LAST RUN...so failed!!!!\n");
        // A success already recorded is kept at expiry.
        if (e.detect_state != DETECT_SUCCESS) e.detect_state = DETECT_FAILED;
        timerStop(e, T_DETECT);
        return;
    }
    switch (e.detect_state) {
    case DETECT_STARTED:
        connectDetectors(e);
        // A connect that completed at once may already have decided.
        if (e.detect_state == DETECT_STARTED) e.detect_state = DETECT_CONNECTING;
        break;
    case DETECT_SUCCESS:
        logf(e, "[_Task_DetectNetwork] TCP_NETWORK_DETECT_SUCCESS......\n");
        // engine_on_tcp_done pulls the timer to now on a success, so this run follows at once and
        // stops it.
        timerStop(e, T_DETECT);
        break;
    // While connecting, the run does nothing; a completion or the lifetime's end decides.
    default: break;
    }
}

// ---- answers ----

void engine_on_query_answer(Engine &e, uint32_t now, const Arrival &a, int dev, int list)
{
    // Answers that arrive after the engine closed change nothing.
    if (e.closed) return;
    if (a.stream) {
        stampOnce(e, e.times.tcp_query_r);
        // Only a pending TCP query moves on; the kick runs tcpRun at once, which starts the server
        // connects.
        if (e.eTCPConnectState == TCP_QUERY) {
            e.eTCPConnectState = TCP_QUERY_ANSWERED;
            tcpKick(e, now);
        }
    } else {
        stampOnce(e, e.times.udp_query_r);
        logf(e, "[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, UdpState[%d]\n", e.eUDPPreConnectState);
        if (e.eUDPPreConnectState == UDP_QUERY_DEVICE_START) {
            logf(e, "[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, Udp index_dev[%d]\n", dev);
            logf(e, "[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, Udp index_svr[%d]\n", list);
            // The list index is taken only when both indexes are valid; the state turns to
            // answered either way, leaving vpg_index at -1 so precheckRun sends nothing.
            if (dev >= 0 && list >= 0) e.vpg_index = list;
            e.eUDPPreConnectState = UDP_QUERY_DEVICE_ANSWERED;
        }
    }
    // The server list is taken on every query answer, UDP or TCP, in any state.
    takeServerList(e);
    evaluate(e, now);
}

void engine_on_hello_answer(Engine &e, uint32_t now)
{
    if (e.closed) return;
    // Only the first answer to a pending hello counts; later ones are dropped.
    if (e.eUDPPreConnectState != UDP_HELLO_START) return;
    stampOnce(e, e.times.hello_r);
    e.eUDPPreConnectState = UDP_HELLO_ANSWERED;
    evaluate(e, now);
}

void engine_on_precheck_answer(Engine &e, uint32_t now, const Arrival &a, uint32_t nat, uint32_t api_version)
{
    if (e.closed) return;
    serverVersion(e, *a.src, a.version, a.stream);
    // The strategy is chosen once, from the first answer that comes while a UDP or TCP precheck is
    // pending.
    if (e.strategy == STRATEGY_NONE &&
        (e.eUDPPreConnectState == UDP_PRECHECK_START || e.eTCPConnectState == TCP_PRECHECK)) {
        // Both must be new enough: a.version of kPeerNew with api_version below parallel_version
        // gives STRATEGY_SEQUENTIAL and message level 0.
        const bool newer = a.version >= kPeerNew && api_version >= e.traits->parallel_version;
        e.peer_msg_level = newer ? kPeerNew : 0;
        e.strategy = newer ? STRATEGY_PARALLEL : STRATEGY_SEQUENTIAL;
    }
    char ip[17];
    text(*a.src, ip);
    logf(e,
         "@[_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PRECHECK1_R, from %s:%d, Device NAT[%d], API Ver[%X], "
         "eSockMode[%d]\n",
         ip, port(*a.src), (int)nat, api_version, a.stream);
    if (a.stream) {
        stampOnce(e, e.times.tcp_precheck_r);
        if (e.eTCPConnectState == TCP_PRECHECK) {
            // Restarting the stage time leaves tcpSchedule a fresh bound; the kick's run then
            // stops the route.
            e.tcp_stage_at = now;
            e.eTCPConnectState = TCP_PRECHECK_ANSWERED;
            tcpKick(e, now);
        }
        logf(e, "[_UpdateTcpServerPrecheckRStatus] enter Addr[%s:%d]\n", ip, port(*a.src));
        // Every entry with this address still in TCP_PRECHECK moves to TCP_RELAY_REQUEST and its
        // resend mark is cleared; the loop does not stop at the first.
        for (int k = 0; k < kServers; ++k) {
            ServerEntry &s = e.servers[k];
            if (!same(s.tcp_addr, *a.src) || s.tcp_state != TCP_PRECHECK) continue;
            logf(e, "[_UpdateTcpServerPrecheckRStatus] OK index[%d]\n", k);
            s.tcp_state = TCP_RELAY_REQUEST;
            s.resent = 0;
        }
    } else {
        stampOnce(e, e.times.precheck_r);
        if (e.eUDPPreConnectState == UDP_PRECHECK_START) e.eUDPPreConnectState = UDP_PRECHECK_ANSWERED;
    }
    // NAT type and version are taken from every precheck answer, late ones too, so the last answer
    // wins.
    e.peer_nat_type = (uint8_t)nat;
    e.peer_version = api_version;
    e.ops->learn(e.ctx, FACT_PEER, nat, api_version, 0);
    evaluate(e, now);
}

void engine_on_not_logged_in(Engine &e, uint32_t now, const Arrival &a)
{
    if (e.closed) return;
    // Only the first entry whose UDP or TCP address matches is marked.
    for (int k = 0; k < kServers; ++k) {
        ServerEntry &s = e.servers[k];
        const bool udp = same(s.udp_addr, *a.src);
        if (!udp && !same(s.tcp_addr, *a.src)) continue;
        s.login_mark = SERVER_NOT_LOGGED_IN_MARK;
        if (udp)
            logf(e, "[_UpdateServerDeviceNotLogin] UDP index[%d]\n", k);
        else
            logf(e, "[_UpdateServerDeviceNotLogin] TCP index[%d]\n", k);
        break;
    }
    // The sender's version is recorded as for a precheck answer, after the mark.
    serverVersion(e, *a.src, a.version, a.stream);
    evaluate(e, now);
}

void engine_on_no_tcp_support(Engine &e, uint32_t now)
{
    if (e.closed) return;
    e.no_tcp_support = 1;
    evaluate(e, now);
}

void engine_on_multi_login(Engine &e, uint32_t now)
{
    if (e.closed) return;
    // The multi-login mark is taken only while bFlagOnConnect is 1; evaluate runs either way.
    if (e.bFlagOnConnect == 1) e.multi_login = 1;
    evaluate(e, now);
}

void engine_on_tcp_done(Engine &e, uint32_t now, int fd, int status)
{
    if (e.closed) return;
    // fd 0 and negative values never match a socket slot.
    if (fd <= 0) return;
    // Masters are searched first, then servers, then detector sockets; the first match handles the
    // event and returns.
    for (int k = 0; k < kMasters; ++k) {
        if (e.master_socket[k] != fd) continue;
        logf(e, "[_TcpConnectMasterCB] status[%d] Fd[%d]\n", status, fd);
        // A failed connect is only logged: the socket keeps its slot and the state is unchanged,
        // so the stage's bound ends the wait.
        if (status != 0) {
            logf(e, "[_TcpConnectMasterCB] errno[%d] Fd[%d]\n", status, fd);
            return;
        }
        stampOnce(e, e.times.tcp_master_ok);
        e.master_connected[k] = 1;
        e.ops->tcp_receive(e.ctx, fd);
        // Reports which TCP port of the table, index k, reached a master.
        e.ops->tcp_port_found(e.ctx, e.traits->master_tcp_ports[k]);
        // Only a route still waiting for a master moves to TCP_QUERY, with a new stage start.
        if (e.eTCPConnectState == TCP_MASTER_WAIT) {
            e.eTCPConnectState = TCP_QUERY;
            e.tcp_stage_at = now;
        }
        tcpKick(e, now);
        evaluate(e, now);
        return;
    }
    for (ServerEntry &s : e.servers) {
        if (s.tcp_socket != fd) continue;
        logf(e, "[_TcpConnectServerCB] status[%d] Fd[%d]\n", status, fd);
        if (status != 0) {
            logf(e, "[_TcpConnectServerCB] errno[%d] Fd[%d]\n", status, fd);
            return;
        }
        stampOnce(e, e.times.tcp_server_ok);
        // Each server connect that completes becomes the engine's TCP socket, so the last one
        // wins.
        e.tcp_socket = fd;
        s.tcp_state = TCP_PRECHECK;
        e.ops->tcp_receive(e.ctx, fd);
        // Later completions join the running precheck stage without restarting its bound; the kick
        // sends their precheck at once.
        if (e.eTCPConnectState == TCP_SERVER_WAIT) {
            e.eTCPConnectState = TCP_PRECHECK;
            e.tcp_stage_at = now;
        }
        tcpKick(e, now);
        evaluate(e, now);
        return;
    }
    for (int32_t d : e.detect_sockets) {
        if (d != fd) continue;
        logf(e, "[_TcpConnectDetectNetworkServerCB] status[%d] Fd[%d]\n", status, fd);
        if (status != 0) {
            logf(e, "[_TcpConnectDetectNetworkServerCB] errno[%d] Fd[%d]\n", status, fd);
            return;
        }
        e.detect_state = DETECT_SUCCESS;
        // The detect timer is pulled to now so detectRun runs next and stops it.
        if (timerOn(e, T_DETECT)) timerAt(e, T_DETECT, now);
        evaluate(e, now);
        return;
    }
}

bool engine_holds(const Engine &e, int fd)
{
    // Detector sockets are not counted, and an engine without ops holds no socket.
    if (fd <= 0 || !e.ops) return false;
    for (int32_t m : e.master_socket)
        if (m == fd) return true;
    for (const ServerEntry &s : e.servers)
        if (s.tcp_socket == fd) return true;
    return false;
}

void engine_on_tcp_closed(Engine &e, uint32_t now, int fd)
{
    if (e.closed) return;
    if (fd <= 0) return;
    for (int k = 0; k < kMasters; ++k) {
        if (e.master_socket[k] != fd) continue;
        // The freed master is no longer connected, so TCP_QUERY skips it; the kick recomputes the
        // next run.
        e.master_socket[k] = kNoSocket;
        e.master_connected[k] = 0;
        tcpKick(e, now);
        return;
    }
    for (ServerEntry &s : e.servers) {
        if (s.tcp_socket != fd) continue;
        // The entry's slot becomes free for connectServers, and the engine's TCP socket is cleared
        // when it was this one.
        s.tcp_socket = kNoSocket;
        if (e.tcp_socket == fd) e.tcp_socket = kNoSocket;
        tcpKick(e, now);
        return;
    }
}

}  // namespace p2pconn
