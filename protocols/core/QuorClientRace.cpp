// The connect race: a connect thread starts three connectors (hole punching,
// local, relay), each of which tries one or two protocols and marks the
// outcome in a word per protocol; the connect thread judges the words each
// time one changes and takes the winner.

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "ClientInfo.h"
#include "QuorClient.h"
#include "cross_log.h"
#include "cross_socket.h"
#include "cross_util.h"

namespace {

// The judgement of one look at the words: a winner, all failed, or wait
// (until the relay's hold ends when a relay waits).
struct Judgement {
    // winner stays -1 while no protocol has won. allFailed means every protocol has been dropped
    // as failed. relayWaiting means the first decided protocol is a connected relay still inside
    // its hold.
    int winner = -1;
    bool allFailed = false;
    bool relayWaiting = false;
};

// Lower indexes come first; a pending word never blocks the walk. A
// connected relay (2, 4) wins only after the hold, or at once when hole
// punching failed, and hides every index above it meanwhile.
Judgement judge(const int words[], bool left[], uint64_t elapsedMs, unsigned holdMs)
{
    Judgement j;
    // left belongs to the caller and persists between calls, so a failed protocol stays out of
    // later looks. Each pass finds the lowest index still in the race whose word is not pending.
    // If that protocol failed, it is marked left and the pass repeats.
    for (;;) {
        int inRace = 0, found = -1;
        for (int i = 0; i < Protocol::kProtocolCount; ++i) {
            if (left[i]) continue;
            ++inRace;
            if (found < 0 && words[i] != QuorClient::kWordPending) found = i;
        }
        // Nobody is left in the race, so every protocol has failed.
        if (inRace == 0) {
            j.allFailed = true;
            return j;
        }
        // Everyone still in the race is pending, so nothing is decided and the caller waits for a
        // word change.
        if (found < 0) return j;
        if (words[found] == QuorClient::kWordFailed) {
            left[found] = true;
            continue;
        }
        if (found == Protocol::PROTOCOL_TURN || found == Protocol::PROTOCOL_SOUP_OVER_WEBSOCKET) {
            // The comparison is strict: at exactly holdMs the relay still waits. The caller's wait
            // until holdMs + 1 makes the next look pass. For example, with a 3000 ms hold and the
            // hole still pending, TURN connected at 500 ms waits, and at 3001 ms it wins.
            if (elapsedMs > holdMs || words[Protocol::PROTOCOL_HOLE] == QuorClient::kWordFailed) {
                j.winner = found;
            } else {
                j.relayWaiting = true;
            }
            return j;
        }
        ZLOG_TRACE("hitted %d", found);
        j.winner = found;
        return j;
    }
}

// An IPv4 address in network byte order as dotted text.
struct Ipv4Text {
    // The address is converted as given, so ipv4 must be in network byte order. INET_ADDRSTRLEN
    // fits any dotted IPv4 address.
    explicit Ipv4Text(unsigned ipv4) { inet_ntop(AF_INET, &ipv4, text, sizeof text); }
    char text[INET_ADDRSTRLEN] = {0};
};

// The first IPv4 address of a host name as dotted text.
bool resolveIPv4(const char *host, char *text, size_t size)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    // Only the first result is used. A lookup error or no result gives false, and the caller then
    // marks the route failed.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr);
    bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, static_cast<socklen_t>(size)) != nullptr;
    freeaddrinfo(res);
    return ok;
}

}  // namespace

int QuorClient::Connect(char *host, char *deviceId, unsigned port)
{
    std::unique_lock<std::mutex> lock(mu_);
    // A connect thread that is still raising its last events finishes first,
    // so its events never land in the next race (unless it is the caller).
    while (connectBusy_ && status_.load() == CLIENT_STATUS_DISCONNECTED &&
           !pthread_equal(connectThread_, pthread_self()))
        cv_.wait(lock);
    // Connect while connecting or connected only reports again and returns 0. Connect during a
    // close fails with -1.
    switch (status_.load()) {
    case CLIENT_STATUS_CONNECTING:
        lock.unlock();
        connectionStatusEvent(STATUS_EVENT_CONNECTING, 0);
        return 0;
    case CLIENT_STATUS_CONNECTED:
        lock.unlock();
        connectionStatusEvent(STATUS_EVENT_CONNECT_SUCCESS, -1);
        return 0;
    case CLIENT_STATUS_CLOSING:
        lock.unlock();
        connectionStatusEvent(STATUS_EVENT_CONNECT_FAILED, -1);
        return -1;
    default: break;
    }
    reportPeerClose_ = true;
    // A new serial makes CloseDelay treat the end of a protocol from an earlier connection as
    // stale.
    ++connectSerial_;
    // The connect thread takes these over once the earlier race's threads are gone.
    memset(nextHost_, 0, sizeof nextHost_);
    memset(nextDeviceId_, 0, sizeof nextDeviceId_);
    if (host != nullptr) snprintf(nextHost_, sizeof nextHost_, "%s", host);
    if (deviceId != nullptr) snprintf(nextDeviceId_, sizeof nextDeviceId_, "%s", deviceId);
    nextPort_ = static_cast<unsigned short>(port);
    abandonRace_.store(false);
    status_.store(CLIENT_STATUS_CONNECTING);
    // connectBusy_ holds back CloseDelay and later Connects until finishRace clears it. The
    // connect thread is counted before it starts, so its later wait for a count of 1 means only
    // itself is left.
    connectBusy_ = true;
    ++raceThreads_;
    lock.unlock();

    connectionStatusEvent(STATUS_EVENT_CONNECTING, 0);
    // If the thread cannot start, every change above is undone under mu_ and the waiters are
    // woken.
    if (startThread("connect", ConnectThreadEntry, this) != 0) {
        ZLOG_ERROR("[%p] Client Init Connct Thread Failed!!!", static_cast<void *>(this));
        lock.lock();
        status_.store(CLIENT_STATUS_DISCONNECTED);
        connectBusy_ = false;
        --raceThreads_;
        cv_.notify_all();
        lock.unlock();
        connectionStatusEvent(STATUS_EVENT_CONNECT_FAILED, -1);
        return -1;
    }
    return 0;
}

void *QuorClient::ConnectThreadEntry(void *self)
{
    static_cast<QuorClient *>(self)->ConnectThread();
    return nullptr;
}

void QuorClient::ConnectThread()
{
    {
        std::unique_lock<std::mutex> lock(mu_);
        // The thread's id is recorded so that Connect can tell when it is called from this thread.
        connectThread_ = pthread_self();
        // Connectors of an earlier race may still finish a connect on the
        // same protocols: this race starts after them.
        cv_.wait(lock, [this] { return raceThreads_ == 1; });
        memcpy(host_, nextHost_, sizeof host_);
        memcpy(deviceId_, nextDeviceId_, sizeof deviceId_);
        port_ = nextPort_;
        setLabel();
        // Each connect starts clean: an earlier device error and earlier
        // closes do not carry over.
        deviceErrorSeen_.store(false);
        for (bool &c : protocolClosed_) c = false;
        raceDecided_.store(false);
        raceWon_ = false;
        // The TURN connector waits on this flag until hole punching has answered. holeAnswerKnown
        // clears it, and so does a hole connector that could not start.
        holeAnswerPending_ = true;
        for (int &w : words_) w = kWordPending;
    }
    // A Close that came before the race started sets abandonRace_. finishRace still runs, so
    // connectBusy_ and the thread count are released.
    if (abandonRace_.load()) {
        finishRace(-1);
        return;
    }
    ZLOG_START("[MILESTONE][%s] client[%p] connecting...", label().text, static_cast<void *>(this));
    connectionStatusEvent(STATUS_EVENT_CONNECTING, 0);
    {
        std::lock_guard<std::mutex> hold(statsLock_);
        services_.statsInit(&statisticsTask_, deviceId_);
        services_.statsAdd(&statisticsTask_, 0, "");
    }

    startConnector("hole", HoleConnectorEntry, Protocol::PROTOCOL_HOLE, -1);
    startConnector("local", LocalConnectorEntry, Protocol::PROTOCOL_BUBBLE, Protocol::PROTOCOL_SOUP_OVER_TCP);
    startConnector("relay", TurnConnectorEntry, Protocol::PROTOCOL_TURN, Protocol::PROTOCOL_SOUP_OVER_WEBSOCKET);

    // checkConnected blocks this thread until a decision. Connectors keep running after a winner
    // is found and see raceDecided() before starting further routes.
    finishRace(checkConnected());
}

void QuorClient::finishRace(int winner)
{
    {
        std::lock_guard<std::mutex> hold(statsLock_);
        raceEndMs_ = zentoa::MonoMs();
    }
    // The byte count restarts at the race's end, which is the start of the interval Close uses for
    // its throughput figure.
    bytesReceived_.store(0);

    if (winner < 0) {
        bool abandoned;
        {
            std::lock_guard<std::mutex> lock(mu_);
            abandoned = abandonRace_.load();
            // A close that came during the race keeps its status.
            if (status_.load() == CLIENT_STATUS_CONNECTING) status_.store(CLIENT_STATUS_DISCONNECTED);
        }
        // An abandoned race reports nothing. Otherwise the report is "offline" after the hole
        // routine saw a device error (-4), and "failed" otherwise.
        if (!abandoned) queueResultReport(deviceErrorSeen_.load() ? "offline" : "failed");
        connectionStatusEvent(STATUS_EVENT_CONNECT_FAILED, 0);
    } else {
        // This flag is set before taking mu_, so connectors that have not yet started a route skip
        // it.
        raceDecided_.store(true);
        Protocol *p = protocols_[winner];
        bool won;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A winner is taken only while the status is still connecting and no close has come.
            // Otherwise a failure is reported even though a protocol connected, and the disconnect
            // thread closes every protocol.
            won = status_.load() == CLIENT_STATUS_CONNECTING && !abandonRace_.load();
            if (won) {
                currentProtocol_.store(p);
                raceWon_ = true;
                status_.store(CLIENT_STATUS_CONNECTED);
            }
        }
        if (won) {
            ZLOG_START("[MILESTONE][%s] client[%p]  [%s] Connect success", label().text, static_cast<void *>(this),
                       p->ProtoName());
            queueResultReport(p->ProtoName());
            // The success event carries the winner's protocol index as its argument.
            connectionStatusEvent(STATUS_EVENT_CONNECT_SUCCESS, winner);
            connectionStatusEvent(STATUS_EVENT_CONNECT_DONE, 0);
        } else {
            connectionStatusEvent(STATUS_EVENT_CONNECT_FAILED, 0);
        }
    }
    // The last step clears connectBusy_ and drops the count. It wakes Connect, CloseDelay, the
    // disconnect thread and the destructor, all of which wait on these.
    std::lock_guard<std::mutex> lock(mu_);
    connectBusy_ = false;
    connectThread_ = 0;
    --raceThreads_;
    cv_.notify_all();
}

void QuorClient::queueResultReport(const char *first)
{
    char text[128];
    // The text starts with the result word followed by 2. For example, "failed" gives
    // "failed2&ct=...". snprintf cuts the text at 127 characters.
    snprintf(text, sizeof text, "%s2&ct=%s&bid=%s&ver=%s&sver=%s", first, ClientInfo::GetClientInfo(1),
             ClientInfo::GetClientInfo(4), ClientInfo::GetClientInfo(5), ClientInfo::GetClientInfo(6));
    std::lock_guard<std::mutex> hold(statsLock_);
    services_.statsAdd(&statisticsTask_, 1, text);
}

void QuorClient::startConnector(const char *role, void *(*entry)(void *), int wordA, int wordB)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The count is raised before the start, so the thread is counted from its first
        // instruction. Otherwise the connect thread could judge or finish while it runs.
        ++raceThreads_;
    }
    if (startThread(role, entry, this) == 0) return;
    ZLOG_ERROR("[%s] client[%p] could not start the %s connector", label().text, static_cast<void *>(this), role);
    // Its protocols will never report: they count as failed.
    std::lock_guard<std::mutex> lock(mu_);
    --raceThreads_;
    // Clearing the flag keeps the TURN connector from waiting on a hole answer that will never
    // come.
    if (wordA == Protocol::PROTOCOL_HOLE) holeAnswerPending_ = false;
    words_[wordA] = kWordFailed;
    if (wordB >= 0) words_[wordB] = kWordFailed;
    cv_.notify_all();
}

int QuorClient::checkConnected()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // The relay hold length comes from the client services.
    const unsigned holdMs = services_.relayHoldMs;
    bool left[Protocol::kProtocolCount] = {false, false, false, false, false};
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // The abandon flag is checked after every wake; Close notifies cv_ after setting it.
        if (abandonRace_.load()) return -1;
        uint64_t elapsed =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        Judgement j = judge(words_, left, elapsed, holdMs);
        if (j.allFailed) return -1;
        if (j.winner >= 0) return j.winner;
        if (j.relayWaiting) {
            // While a relay waits, the thread sleeps until just past the hold, and any word change
            // wakes it earlier. Otherwise it waits for a notify from setWord, startConnector or
            // Close, and a spurious wake only judges again.
            cv_.wait_until(lock, start + std::chrono::milliseconds(holdMs + 1));
        } else {
            cv_.wait(lock);
        }
    }
}

void QuorClient::setWord(int index, int value)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Every word change wakes checkConnected to judge again.
    words_[index] = value;
    cv_.notify_all();
}

int QuorClient::word(int index)
{
    std::lock_guard<std::mutex> lock(mu_);
    return words_[index];
}

// Decided, or given up for a close: routes not yet started are skipped.
bool QuorClient::raceDecided() { return raceDecided_.load() || abandonRace_.load(); }

void QuorClient::holeAnswerKnown()
{
    std::lock_guard<std::mutex> lock(mu_);
    holeAnswerPending_ = false;
    cv_.notify_all();
}

void QuorClient::OnHoleAnswered(void *protocol)
{
    // Only the hole protocol's answer ends the TURN connector's wait; answers from other protocols
    // are ignored.
    if (protocol == protocols_[Protocol::PROTOCOL_HOLE]) holeAnswerKnown();
}

void QuorClient::raceThreadEnded()
{
    std::lock_guard<std::mutex> lock(mu_);
    // Each connector calls this as its last step; the connect thread's own decrement is in
    // finishRace.
    --raceThreads_;
    cv_.notify_all();
}

// ---- connectors

void *QuorClient::LocalConnectorEntry(void *self)
{
    static_cast<QuorClient *>(self)->LocalConnector();
    return nullptr;
}

void *QuorClient::HoleConnectorEntry(void *self)
{
    static_cast<QuorClient *>(self)->OvixHoleConnector();
    return nullptr;
}

void *QuorClient::TurnConnectorEntry(void *self)
{
    static_cast<QuorClient *>(self)->OvixTurnConnector();
    return nullptr;
}

void QuorClient::LocalConnector()
{
    int result = -1;
    unsigned ipv4 = 0;
    unsigned short port = 0;
    if (host_[0] != '\0' && port_ != 0) {
        // An explicit host and port come first: port 64444 takes the stcp route and any other port
        // takes bubble. Without them, a 20-character device id takes the rdt route. Otherwise the
        // local TCP address is looked up, then the bubble address, each skipped once the race is
        // decided. The looked-up address and port are in network byte order.
        result = port_ == 64444 ? stcpConnectRoutine(host_, port_) : bubbleConnectRoutine(host_, port_);
    } else if (strlen(deviceId_) == 20) {
        ZLOG_TRACE("RDT Invoked!");
        result = rdtConnectRoutine();
    } else if (services_.getLocalTcpAddr(deviceId_, &ipv4, &port) == 0 && !raceDecided()) {
        result = stcpConnectRoutine(Ipv4Text(ipv4).text, ntohs(port));
    } else if (services_.getBubbleAddr(deviceId_, &ipv4, &port) == 0 && !raceDecided()) {
        result = bubbleConnectRoutine(Ipv4Text(ipv4).text, ntohs(port));
    }
    // On failure both local words are marked failed, including the one never tried. When no route
    // ran at all, result stays -1 and they fail too.
    if (result != 0) {
        std::lock_guard<std::mutex> lock(mu_);
        words_[Protocol::PROTOCOL_BUBBLE] = kWordFailed;
        words_[Protocol::PROTOCOL_SOUP_OVER_TCP] = kWordFailed;
        cv_.notify_all();
    }
    ZLOG_TRACE("[%s] quit LocalConnector: .......%d", label().text, result);
    raceThreadEnded();
}

int QuorClient::hostConnectRoutine(int index, const char *host, unsigned short port, const char *what)
{
    setWord(index, kWordPending);
    int result = -1;
    char address[INET_ADDRSTRLEN] = {0};
    // An empty host, port 0 or a host that cannot be resolved leaves result at -1, so the word
    // becomes failed.
    if (host != nullptr && host[0] != '\0' && port != 0 && resolveIPv4(host, address, sizeof address)) {
        if (index == Protocol::PROTOCOL_SOUP_OVER_TCP) {
            ZLOG_START("[MILESTONE][%s] client[%p] start %s Connect, DevInfo[%s:%u]", label().text,
                       static_cast<void *>(this), what, address, static_cast<unsigned>(port));
        } else {
            ZLOG_START("[MILESTONE][%s] client[%p] start %s Connect, svrInfo[%s:%u]", label().text,
                       static_cast<void *>(this), what, address, static_cast<unsigned>(port));
        }
        result = protocols_[index]->ConnectToServer(address, port, deviceId_);
    }
    setWord(index, result == 0 ? kWordConnected : kWordFailed);
    return result;
}

int QuorClient::stcpConnectRoutine(const char *host, unsigned short port)
{
    return hostConnectRoutine(Protocol::PROTOCOL_SOUP_OVER_TCP, host, port, "stcp");
}

int QuorClient::bubbleConnectRoutine(const char *host, unsigned short port)
{
    return hostConnectRoutine(Protocol::PROTOCOL_BUBBLE, host, port, "bubble");
}

int QuorClient::rdtConnectRoutine()
{
    setWord(Protocol::PROTOCOL_SOUP_OVER_TCP, kWordPending);
    // The rdt route connects with no address, only the device id.
    int result = protocols_[Protocol::PROTOCOL_SOUP_OVER_TCP]->ConnectToServer(nullptr, 0, deviceId_);
    setWord(Protocol::PROTOCOL_SOUP_OVER_TCP, result == 0 ? kWordConnected : kWordFailed);
    return result;
}

void QuorClient::OvixHoleConnector()
{
    int own = -1, device = -1;
    // If the services leave either NAT type at -1, punching is attempted.
    services_.getNatType(deviceId_, &own, &device);
    // Symmetric against symmetric or port-restricted cannot be punched.
    bool needed = !((own == 3 && device == 3) || (own == 3 && device == 2) || (own == 2 && device == 3));
    int result = -1;
    if (needed && !raceDecided()) {
        result = holeConnectRoutine();
    } else {
        ZLOG_TRACE("Don't need HolePunch.....!");
    }
    // Only a failure is written here; holeConnectRoutine already wrote a success.
    if (result != 0) setWord(Protocol::PROTOCOL_HOLE, kWordFailed);
    // A device error, if any, is known by now.
    holeAnswerKnown();
    ZLOG_TRACE("[%s] quit OvixHoleConnector: .......%d", label().text, result);
    raceThreadEnded();
}

// Keeps the device's cloud server and gives it to the protocol that negotiates through it.
Protocol *QuorClient::useCloudServer(int index, unsigned ipv4, unsigned short port, const char *what)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The cloud server is kept under mu_; the hole and TURN routes both write it.
        cloudServerIPv4_ = ipv4;
        cloudServerPort_ = port;
    }
    Protocol *p = protocols_[index];
    p->setOvixServer(ipv4, port);
    // The port is in network byte order, hence ntohs for the log.
    ZLOG_START("[MILESTONE][%s] client[%p] start %s Connect, OvixInfo[%s:%u]", label().text, static_cast<void *>(this),
               what, Ipv4Text(ipv4).text, static_cast<unsigned>(ntohs(port)));
    return p;
}

int QuorClient::holeConnectRoutine()
{
    setWord(Protocol::PROTOCOL_HOLE, kWordPending);
    unsigned ipv4 = 0;
    unsigned short port = 0;
    // Without a cloud address, the routine returns before writing the word; OvixHoleConnector then
    // marks it failed.
    if (services_.getOvixAddr(deviceId_, &ipv4, &port) != 0) {
        connectionStatusEvent(STATUS_EVENT_NO_CLOUD_ADDR, 0);
        return -1;
    }
    Protocol *hole = useCloudServer(Protocol::PROTOCOL_HOLE, ipv4, port, "hole");
    char empty[1] = {0};
    int result = hole->ConnectToServer(empty, 0, deviceId_);
    // Only -4 marks a device error. The TURN connector then skips its route, and a failed race
    // reports "offline". Results with no case here raise no event.
    switch (result) {
    case -2: connectionStatusEvent(STATUS_EVENT_HOLE_REQ_TIMEOUT, 0); break;
    case -3: connectionStatusEvent(STATUS_EVENT_HOLE_NO_PUNCH, 0); break;
    case -4:
        deviceErrorSeen_.store(true);
        connectionStatusEvent(STATUS_EVENT_HOLE_DEVICE_ERROR, 0);
        break;
    case -6: connectionStatusEvent(STATUS_EVENT_HOLE_PUNCH_NOT_READY, 0); break;
    default: break;
    }
    setWord(Protocol::PROTOCOL_HOLE, result == 0 ? kWordConnected : kWordFailed);
    return result;
}

void QuorClient::OvixTurnConnector()
{
    // The websocket route is tried first; TURN runs only after it failed.
    int result = websocketConnectRoutine();
    if (result != 0) {
        setWord(Protocol::PROTOCOL_SOUP_OVER_WEBSOCKET, kWordFailed);
        {
            // A device error makes TURN pointless; hole punching learns of it
            // from the cloud's first answer, which TURN waits for (the hole
            // connector ends, and so ends the wait, within its own bounds).
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !holeAnswerPending_ || raceDecided(); });
        }
        // TURN is not started after a device error or once the race is decided.
        if (!deviceErrorSeen_.load() && !raceDecided()) result = transferConnectRoutine();
    }
    // After a websocket success the TURN word is left pending, and judge never waits on a pending
    // word.
    if (result != 0) setWord(Protocol::PROTOCOL_TURN, kWordFailed);
    ZLOG_TRACE("[%s] quit OvixTurnConnector: .......%d", label().text, result);
    raceThreadEnded();
}

int QuorClient::websocketConnectRoutine()
{
    const int ws = Protocol::PROTOCOL_SOUP_OVER_WEBSOCKET;
    // Like the other routes, it is not started once the race is decided.
    if (raceDecided()) return -1;
    char relayHost[64];
    unsigned short relayPort;
    {
        std::lock_guard<std::mutex> hold(relayLock_);
        // The relay is copied under relayLock_, so SetTcptServer can change it meanwhile. A
        // configured relay is used directly, with no proxy lookup.
        memcpy(relayHost, relayHost_, sizeof relayHost);
        relayPort = relayPort_;
    }
    int result = -1;
    if (relayHost[0] != '\0' && relayPort != 0) {
        result = protocols_[ws]->ConnectToServer(relayHost, relayPort, deviceId_);
    } else {
        setWord(ws, kWordPending);
        struct sockaddr *proxy = nullptr;
        // The proxy address may still be on its way: up to 50 looks, 100 ms apart.
        for (int i = 0; i < 50 && !raceDecided(); ++i) {
            proxy = services_.getTcptProxy(deviceId_);
            if (proxy != nullptr) break;
            std::unique_lock<std::mutex> lock(mu_);
            // Each look waits up to 100 ms and ends early once the race is decided. All 50 looks
            // take about 5000 ms at most.
            cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return raceDecided(); });
        }
        char text[64] = {0};
        unsigned short port = 0;
        // If the proxy is missing or cannot be turned into text and a port, result stays -1.
        if (proxy != nullptr && NK_inetntop(proxy, text, sizeof text, &port) != nullptr) {
            ZLOG_START("[MILESTONE][%s] client[%p] start websocket Connect, svrInfo[%s:%u]", label().text,
                       static_cast<void *>(this), text, static_cast<unsigned>(port));
            result = protocols_[ws]->ConnectToServer(text, port, deviceId_);
        } else {
            ZLOG_TRACE("Resovle WebsocketTurnServer Err!");
        }
    }
    setWord(ws, result == 0 ? kWordConnected : kWordFailed);
    ZLOG_TRACE("[%s] client[%p] quit websocket routine ret:%d", label().text, static_cast<void *>(this), result);
    return result;
}

int QuorClient::transferConnectRoutine()
{
    setWord(Protocol::PROTOCOL_TURN, kWordPending);
    unsigned ipv4 = 0;
    unsigned short port = 0;
    int result = -1;
    if (services_.getOvixAddr(deviceId_, &ipv4, &port) == 0) {
        Protocol *turn = useCloudServer(Protocol::PROTOCOL_TURN, ipv4, port, "transfer");
        // TURN gets the host and port that Connect was given, which may be empty and 0, after the
        // cloud server has been set on it.
        result = turn->ConnectToServer(host_, port_, deviceId_);
    }
    setWord(Protocol::PROTOCOL_TURN, result == 0 ? kWordConnected : kWordFailed);
    ZLOG_TRACE("[%s]client[%p] quit transfer routine ret:%d", label().text, static_cast<void *>(this), result);
    return result;
}
