/*
 * Finds, for one device id, the addresses a connection can use: the cloud server that serves the
 * device, a bubble address learnt by LAN broadcast or from a relay query to that server, and the
 * device's LAN rux and TCP ports learnt by a discovery broadcast. RetrieveAddr is called again and
 * again; it starts each retrieval on its own thread when its period has passed and it is not
 * already running. Each retrieval writes its result under the lock s_ points to and notifies its
 * condition variable. The Get methods block on that condition variable until the matching result
 * or done flag is set, or until Break or stopping ends the wait. A readable stopFd in the shared
 * state cuts short every poll, so a stop ends any worker's wait early.
 */
#include "RAITask.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "cross_log.h"
#include "cross_util.h"
#include "ovix_message.h"
#include "retrieve_text.h"

namespace zentoa {

namespace {

// Timeouts, empty datagrams and gateway answers carrying neither address nor error each use one of
// these tries.
const int kGatewayTries = 3;
// Overall budget for all rounds of fromAllServers; each round resends to the servers that have not
// answered yet.
const int kAllServersMs = 5000;
// Each round collects answers for this long before it resends.
const int kAllServersWindowMs = 300;
const int kRelayQueryTries = 5;
// Periods are measured from the start of the previous run, not its end.
const long kOvixPeriodS = 300;
const long kLocalPeriodS = 3;
const long kRelayQueryPeriodS = 300;
// A task nobody asked about for this long stops broadcasting on the LAN.
const long kUnaskedS = 600;
// Datagrams that decide nothing (an answer for another id) end a LAN wait
// after this many, so a chatty network cannot keep it going.
const int kIgnoredLimit = 32;

// Whole seconds of MonoMs, truncated, so the periods above compare seconds.
long nowS() { return static_cast<long>(MonoMs() / 1000); }

std::string quad(uint32_t ipv4)
{
    char t[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &ipv4, t, sizeof t);
    return t;
}

// Binds to any address with port 0, so the kernel picks a fresh port for each socket; SO_BROADCAST
// lets the socket send to INADDR_BROADCAST. The descriptor is closed on bind failure, so callers
// only check for -1.
int udpSocket(bool broadcast)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Address and port are already in network order. A non-positive length, as an encoder may return,
// sends nothing; send errors are ignored.
void sendTo(int fd, const char *text, int len, uint32_t ipv4, uint16_t portNet)
{
    if (len <= 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4;
    to.sin_port = portNet;
    sendto(fd, text, size_t(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// Negative and distinct from -1 (a poll or recv error) and from any byte count.
enum { kTimeout = -2, kStopped = -3 };

// One datagram within ms, unless the stop comes first. Bytes received (0 for
// an empty datagram; a zero byte follows them in buf), kTimeout, kStopped or -1.
int recvWithin(int fd, int stopFd, char *buf, size_t size, int ms, sockaddr_in *from)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = poll(p, stopFd >= 0 ? 2 : 1, ms);
    if (n < 0) return -1;
    // The stop is checked before data, so a stop wins even when a datagram is also waiting.
    if (stopFd >= 0 && p[1].revents != 0) return kStopped;
    if (n == 0) return kTimeout;
    socklen_t len = sizeof *from;
    // One byte is held back so the terminator always fits.
    ssize_t got = recvfrom(fd, buf, size - 1, 0, reinterpret_cast<sockaddr *>(from), &len);
    if (got < 0) return -1;
    buf[got] = '\0';
    return static_cast<int>(got);
}

// Sleeps ms unless the stop comes; false when stopped.
bool pause(int stopFd, int ms)
{
    pollfd p = {stopFd, POLLIN, 0};
    // With no stop descriptor no descriptor is polled, so this is a plain sleep returning true; a
    // poll error also returns true.
    return poll(&p, stopFd >= 0 ? 1 : 0, ms) <= 0;
}

}  // namespace

// snprintf truncates a long id to the buffer and always terminates it.
RAITask::RAITask(const char *id, RaiShared *shared) : s_(shared) { snprintf(deviceId_, sizeof deviceId_, "%s", id); }

RAITask::~RAITask()
{
    // Destruction blocks until every started run has returned.
    for (std::thread *t : {&ovixThread_, &bubbleThread_, &p2pThread_})
        if (t->joinable()) t->join();
}

int RAITask::SetOvixSvrList(const std::vector<std::string> &list, uint16_t port)
{
    // Held under the lock because fromAllServers copies both fields under the same lock.
    std::lock_guard<std::mutex> hold(s_->lock);
    svrList_ = list;
    svrListPort_ = port;
    return 0;
}

int RAITask::Break()
{
    std::lock_guard<std::mutex> hold(s_->lock);
    // While broken_ stays set, every Get that waits, now or later, returns -2.
    broken_ = true;
    s_->changed.notify_all();
    return 0;
}

int RAITask::RetrieveAddr()
{
    long now = nowS();
    std::lock_guard<std::mutex> hold(s_->lock);
    if (s_->stopping) return 0;
    // Runs with the lock held and sets the running flag before the thread exists, so a second
    // RetrieveAddr cannot start the same retrieval twice. The old thread object must be joined
    // first, because assigning to a joinable std::thread terminates the process.
    auto start = [this](bool *running, std::thread *t, void (RAITask::*body)()) {
        if (t->joinable()) t->join();  // its run has ended
        *running = true;
        *t = std::thread([this, body] { (this->*body)(); });
    };
    // The first call counts as being asked, so LAN searches run for the first kUnaskedS seconds.
    if (lastAsked_ < 0) lastAsked_ = now;
    // Example: lastAsked_ 1000 and now 1601 give 601 > 600, so the LAN discovery and bubble
    // searches stop while the server lookup keeps its period.
    bool asked = now - lastAsked_ <= kUnaskedS;
    if (asked && (lastP2PStart_ < 0 || now - lastP2PStart_ >= kLocalPeriodS) && !p2pRunning_) {
        start(&p2pRunning_, &p2pThread_, &RAITask::retrieveP2P);
        lastP2PStart_ = now;
    }
    // The server lookup runs on the first call, whenever GetOvixAddr wants it, and every
    // kOvixPeriodS seconds, whether asked or not.
    if ((ovixWanted_ || lastOvixStart_ < 0 || now - lastOvixStart_ >= kOvixPeriodS) && !ovixRunning_) {
        start(&ovixRunning_, &ovixThread_, &RAITask::retrieveOvix);
        ovixWanted_ = false;
        lastOvixStart_ = now;
    }
    if (asked && (lastBubbleStart_ < 0 || now - lastBubbleStart_ >= kLocalPeriodS) && !bubbleRunning_) {
        start(&bubbleRunning_, &bubbleThread_, &RAITask::retrieveBubble);
        lastBubbleStart_ = now;
    }
    return 0;
}

// Clears the flag under the lock so RetrieveAddr may start the next run.
void RAITask::ended(bool *running)
{
    std::lock_guard<std::mutex> hold(s_->lock);
    *running = false;
    s_->changed.notify_all();
}

void RAITask::retrieveOvix()
{
    int fd = udpSocket(false);
    if (fd >= 0) {
        // The gateway is asked first; all servers are asked only when the gateway fails, and the
        // gateway gets a report only when that full search picked a server.
        if (fromGateway(fd) != 0 && fromAllServers(fd) == 0) uploadInfo(fd);
        close(fd);
    }
    std::lock_guard<std::mutex> hold(s_->lock);
    // Set whatever the outcome, so a waiting GetOvixAddr wakes and returns -4 when nothing was
    // found.
    ovixDone_ = true;
    ovixRunning_ = false;
    s_->changed.notify_all();
}

int RAITask::fromGateway(int fd)
{
    uint32_t gw;
    uint16_t gwPort;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        gw = s_->gwIPv4;
        gwPort = s_->gwPort;
    }
    if (gw == 0 && !pause(s_->stopFd, 100)) return -1;
    if (gw == 0 || gwPort == 0) return -1;
    // The wait grows by 500 ms per counted try: 500, 1000, then 1500 ms, so three timeouts cost
    // about three seconds.
    int result = -1, timeouts = 0, waitMs = 500;
    uint32_t found = 0;
    char buf[1025];
    while (timeouts < kGatewayTries) {
        // A stop during this short pause ends the loop with -1.
        if (!pause(s_->stopFd, 10)) break;
        char req[256];
        sendTo(fd, req, OvixEncodeGwQuery(req, sizeof req, static_cast<unsigned long>(GetTickCount()), deviceId_), gw,
               gwPort);
        sockaddr_in from{};
        int n = recvWithin(fd, s_->stopFd, buf, sizeof buf, waitMs, &from);
        if (n == kTimeout || n == 0) {  // an empty datagram counts as a try too
            ++timeouts;
            waitMs += 500;
            continue;
        }
        if (n < 0) break;
        // Datagrams from any other address or port are skipped without using a try.
        if (from.sin_addr.s_addr != gw || from.sin_port != gwPort) continue;  // not the gateway's
        OvixMessage m;
        // An undecodable datagram from the gateway ends the lookup with -1.
        if (OvixDecode(buf, size_t(n), m) != 0) {
            char text[128];
            OvixLogText(buf, size_t(n), text, sizeof text);
            ZLOG_TRACE("RAI task: RetrieveGw: invalid packet:%s", text);
            break;
        }
        if (m.cmd == kOvixGwAnswer && m.ipIPv4 != 0) {
            found = m.ipIPv4;
            result = 0;
            break;
        }
        if (m.cmd == kOvixGwAnswer && m.hasErrInfo) {
            char text[128];
            OvixLogText(m.errInfo, strlen(m.errInfo), text, sizeof text);
            ZLOG_TRACE("RAI task: [%s]RetrieveGW Need download %s", deviceId_, text);
            // The gateway answered with error text instead of an address.
            result = -2;
            break;
        }
        if (m.cmd == kOvixGwAnswer) {
            ++timeouts;
            continue;
        }
        // Any other decodable command from the gateway ends the lookup with -3.
        char text[128];
        OvixLogText(buf, size_t(n), text, sizeof text);
        ZLOG_TRACE("RAI task: [%s]RetrieveGW server error:%s", deviceId_, text);
        result = -3;
        break;
    }
    if (result != 0) {
        ZLOG_TRACE("RAI task: [%s]RetrieveOvixFromGw Over: failed with %d", deviceId_, result);
        return result;
    }
    std::lock_guard<std::mutex> hold(s_->lock);
    invalidId_ = false;
    ovixIPv4_ = found;
    s_->changed.notify_all();
    // The port logged is the server list port, not the gateway's.
    ZLOG_TRACE("RAI task: [%s]RetrieveOvixFromGw Over: <%s:%hu>", deviceId_, quad(found).c_str(), ntohs(svrListPort_));
    return 0;
}

// Example: servers A, B and C; A answers with time 10 and B with time 25, so B is chosen; C stays
// pending and is asked again each round until 5 s pass. Returns 0 with a server, -2 when every
// listed server answered with an error, and -1 otherwise.
int RAITask::fromAllServers(int fd)
{
    std::vector<std::string> pending;
    uint16_t port;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        pending = svrList_;
        port = svrListPort_;
    }
    const size_t n = pending.size();
    long best = 0;
    uint32_t bestServer = 0;
    int result = -1;
    size_t errors = 0;
    uint64_t start = MonoMs();
    char req[256], buf[1025];
    bool stopped = false;
    while (!pending.empty() && MonoMs() - start < kAllServersMs && !stopped) {
        if (!pause(s_->stopFd, 1)) break;
        int len = OvixEncodeWhoServes(req, sizeof req, static_cast<unsigned long>(GetTickCount()), deviceId_);
        for (const std::string &ip : pending) {
            in_addr a;
            // An entry that is not IPv4 text is never sent to and never matches a sender, so it
            // stays pending and the search runs the full 5 s.
            if (inet_pton(AF_INET, ip.c_str(), &a) == 1) sendTo(fd, req, len, a.s_addr, port);
        }
        uint64_t window = MonoMs();
        while (!pending.empty()) {
            uint64_t spent = MonoMs() - window;
            if (spent >= kAllServersWindowMs) break;
            sockaddr_in from{};
            int got = recvWithin(fd, s_->stopFd, buf, sizeof buf,
                                 int(std::min<uint64_t>(100, kAllServersWindowMs - spent)), &from);
            // A stop or socket error ends both loops, keeping any best server found so far.
            if (got == kStopped || got == -1) {
                stopped = true;
                break;
            }
            if (got == kTimeout) continue;
            // Only a listed server still asked may answer.
            std::string sender = quad(from.sin_addr.s_addr);
            auto it = std::find(pending.begin(), pending.end(), sender);
            if (it == pending.end() || from.sin_port != port) continue;
            OvixMessage m;
            if (OvixDecode(buf, size_t(got), m) != 0) {
                char text[128];
                OvixLogText(buf, size_t(got), text, sizeof text);
                ZLOG_TRACE("RAI task: RetrieveOvix: invalid packet:%s", text);
                // An undecodable datagram ends only this window; the next round resends.
                break;
            }
            // Only a time greater than the best so far wins, and best starts at 0, so answers with
            // time 0 or less never select a server.
            if (m.cmd == kOvixWhoServesAnswer && m.hasTime && m.time > best) {
                best = m.time;
                bestServer = from.sin_addr.s_addr;
                result = 0;
            }
            // Any decodable reply removes its server, so it is not asked again.
            pending.erase(it);
            if (m.cmd == kOvixError) ++errors;
        }
    }
    // The errors != 0 test keeps an empty list at -1 rather than -2.
    if (errors != 0 && errors == n) result = -2;
    std::lock_guard<std::mutex> hold(s_->lock);
    if (result == 0) {
        invalidId_ = false;
        ovixIPv4_ = bestServer;
        ZLOG_TRACE("RAI task: [%s]RetrieveOvixFromAllOvixs Over, <%s:%hu>", deviceId_, quad(bestServer).c_str(),
                   ntohs(port));
    } else if (result == -2) {
        // GetOvixAddr then returns -3; ovixIPv4_ keeps any earlier value.
        invalidId_ = true;
        ZLOG_TRACE("RAI task: [%s]RetrieveOvixFromAllOvixs Over: failed invalid id", deviceId_);
    } else {
        ZLOG_TRACE("RAI task: [%s]RetrieveOvixFromAllOvixs Over: failed with %d", deviceId_, result);
    }
    s_->changed.notify_all();
    return result;
}

void RAITask::uploadInfo(int fd)
{
    uint32_t gw, server;
    uint16_t gwPort;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        gw = s_->gwIPv4;
        gwPort = s_->gwPort;
        server = ovixIPv4_;
    }
    // Without a known gateway no report is sent.
    if (gw == 0) return;
    char req[256];
    sendTo(fd, req,
           OvixEncodeGwReport(req, sizeof req, static_cast<unsigned long>(GetTickCount() / 1000), deviceId_,
                              quad(server).c_str()),
           gw, gwPort);
}

void RAITask::retrieveBubble()
{
    int r = bubbleFromLocal();
    bool ask;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        bubbleDone_ = true;
        // bubbleDone_ is set before any relay query, so a waiting GetBubbleAddr can return while
        // the relay query is still running, using whatever relay address an earlier run stored.
        s_->changed.notify_all();
        // The relay query runs only after a LAN failure, and then only when GetBubbleAddr asked,
        // when it has never run, or when more than kRelayQueryPeriodS seconds have passed.
        ask = r != 0 && (bubbleWanted_ || lastRelayQuery_ < 0 || nowS() - lastRelayQuery_ > kRelayQueryPeriodS);
    }
    if (ask) {
        bubbleFromRelay();
        std::lock_guard<std::mutex> hold(s_->lock);
        // Recorded whether or not the query found anything.
        lastRelayQuery_ = nowS();
        bubbleWanted_ = false;
    }
    ended(&bubbleRunning_);
}

int RAITask::bubbleFromLocal()
{
    int fd = udpSocket(true);
    if (fd < 0) {
        ZLOG_TRACE("RetrieveBubbleFromLocal:create sock_ err:%s", strerror(errno));
        return -1;
    }
    char req[128], buf[1025];
    int len = BuildBubbleSearch(req, sizeof req, deviceId_);
    uint16_t port = 0;
    uint32_t from4 = 0;
    int got = kTimeout;
    const int waits[2] = {250, 750};
    // A second broadcast, waiting 750 ms instead of 250 ms, goes out only when the first wait
    // timed out; any received datagram, even one that does not match, ends the attempts.
    for (int attempt = 0; attempt < 2 && got == kTimeout; ++attempt) {
        sendTo(fd, req, len, INADDR_BROADCAST, htons(s_->bubblePort));
        sockaddr_in from{};
        got = recvWithin(fd, s_->stopFd, buf, sizeof buf, waits[attempt], &from);
        if (got >= 0) {
            port = ParseBubbleAnswer(buf, size_t(got), deviceId_);
            from4 = from.sin_addr.s_addr;
        }
    }
    close(fd);
    // A stop or error leaves the stored LAN bubble untouched.
    if (got == -1 || got == kStopped) return -1;
    std::lock_guard<std::mutex> hold(s_->lock);
    // A port of 0 from the parser clears both fields; the stored port is in network order.
    lanBubbleIPv4_ = port != 0 ? from4 : 0;
    lanBubblePort_ = port != 0 ? htons(port) : 0;
    s_->changed.notify_all();
    return port != 0 ? 0 : -1;
}

int RAITask::bubbleFromRelay()
{
    uint32_t server;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        server = ovixIPv4_;
    }
    // Needs the cloud server found by retrieveOvix first.
    if (server == 0) return -1;
    int fd = udpSocket(false);
    if (fd < 0) return -1;
    char req[128], buf[257];
    int len = BuildRelayQuery(req, sizeof req, deviceId_);
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    for (int attempt = 0; attempt < kRelayQueryTries; ++attempt) {
        if (!pause(s_->stopFd, 1)) break;
        sendTo(fd, req, len, server, htons(s_->relayQueryPort));
        sockaddr_in from{};
        // Waits grow with each try: 500, 1000, up to 2500 ms on the fifth.
        int got = recvWithin(fd, s_->stopFd, buf, sizeof buf, 500 * (attempt + 1), &from);
        if (got == -1 || got == kStopped) break;
        // Only an answer from the server that parses ends the tries.
        if (got >= 0 && from.sin_addr.s_addr == server && ParseRelayAnswer(buf, size_t(got), &ipv4, &port) == 0) break;
        // Cleared after every failed try so a partial parse is not kept.
        ipv4 = 0;
        port = 0;
    }
    close(fd);
    ZLOG_TRACE("RAI task: [%s]RetrieveBubbleFromOvix Over <%s:%hu>", deviceId_, quad(ipv4).c_str(), port);
    // A failure keeps any relay address stored by an earlier run.
    if (port == 0) return -1;
    std::lock_guard<std::mutex> hold(s_->lock);
    relayBubbleIPv4_ = ipv4;
    relayBubblePort_ = htons(port);
    s_->changed.notify_all();
    return 0;
}

void RAITask::retrieveP2P()
{
    p2pFromLocal();
    std::lock_guard<std::mutex> hold(s_->lock);
    // Set whatever the outcome, which wakes localAddr and GetBubbleAddr.
    p2pDone_ = true;
    p2pRunning_ = false;
    s_->changed.notify_all();
}

int RAITask::p2pFromLocal()
{
    int fd = udpSocket(true);
    if (fd < 0) {
        ZLOG_TRACE("create sock_ err:%s", strerror(errno));
        return -1;
    }
    char req[256], buf[1025];
    int len = BuildDiscover(req, sizeof req, deviceId_);
    sendTo(fd, req, len, INADDR_BROADCAST, htons(s_->discoverPort));
    int timeouts = 0, ignored = 0;
    uint16_t rux = 0, tcp = 0;
    uint32_t from4 = 0;
    // Two timeouts mean two broadcasts in all; kIgnoredLimit non-matching answers also end the
    // wait, and the first matching answer ends it at once.
    while (timeouts < 2 && ignored < kIgnoredLimit) {
        sockaddr_in from{};
        int got = recvWithin(fd, s_->stopFd, buf, sizeof buf, 250, &from);
        if (got == -1 || got == kStopped) {
            close(fd);
            return -1;
        }
        if (got == kTimeout || got == 0) {  // an empty datagram counts as a try
            // The rebroadcast follows only the first timeout and only when the short pause is not
            // stopped; after a stop the next receive returns kStopped.
            if (++timeouts < 2 && pause(s_->stopFd, 1)) sendTo(fd, req, len, INADDR_BROADCAST, htons(s_->discoverPort));
            continue;
        }
        bool ruxBad, tcpBad;
        if (ParseDiscoverAnswer(buf, size_t(got), deviceId_, &rux, &tcp, &ruxBad, &tcpBad) != 0) {
            ++ignored;  // another device's answer
            continue;
        }
        if (ruxBad) ZLOG_TRACE("RAI task: [%s]P2PDiscover Err:invalid Rux discover response!", deviceId_);
        if (tcpBad) ZLOG_TRACE("RAI task: [%s]P2PDiscover Err:invalid Local Tcp discover response!", deviceId_);
        from4 = from.sin_addr.s_addr;
        break;
    }
    close(fd);
    std::lock_guard<std::mutex> hold(s_->lock);
    // Each port is stored only when nonzero, so a port learnt earlier survives an answer that
    // lacks it, while lanIPv4_ takes the newest sender.
    if (rux != 0) {
        lanIPv4_ = from4;
        lanRuxPort_ = htons(rux);
    }
    if (tcp != 0) {
        lanIPv4_ = from4;
        lanTcpPort_ = htons(tcp);
    }
    s_->changed.notify_all();
    return 0;
}

int RAITask::GetOvixAddr(uint32_t *ipv4, uint16_t *port)
{
    if (ipv4 == nullptr || port == nullptr) {
        ZLOG_TRACE("RAI task: [%s]GetOvixAddr: invalid arg", deviceId_);
        return -1;
    }
    std::unique_lock<std::mutex> lk(s_->lock);
    ovixWanted_ = true;
    lastAsked_ = nowS();
    s_->changed.notify_all();  // the worker starts a retrieval at once
    // A server address stored by an earlier run satisfies the wait at once, so that address is
    // returned without waiting for the new lookup.
    s_->changed.wait(lk, [&] { return ovixDone_ || invalidId_ || ovixIPv4_ != 0 || broken_ || s_->stopping; });
    if (broken_ || s_->stopping) {
        ZLOG_TRACE("RAI task: [%s]GetOvixAddr: force breaked", deviceId_);
        return -2;
    }
    // Checked before the address, so an invalid-id result wins over an address kept from earlier.
    if (invalidId_) {
        ZLOG_TRACE("RAI task: [%s]GetOvixAddr: invalid id", deviceId_);
        return -3;
    }
    if (ovixIPv4_ != 0) {
        *ipv4 = ovixIPv4_;
        *port = svrListPort_;
        return 0;
    }
    ZLOG_TRACE("RAI task: [%s]GetOvixAddr: maybe networking is bad!!", deviceId_);
    return -4;
}

int RAITask::GetBubbleAddr(uint32_t *ipv4, uint16_t *port)
{
    if (ipv4 == nullptr || port == nullptr) {
        ZLOG_TRACE("RAI task: [%s]GetBubbleAddr: invalid arg", deviceId_);
        return -1;
    }
    std::unique_lock<std::mutex> lk(s_->lock);
    bubbleWanted_ = true;
    lastAsked_ = nowS();
    // Waits for a bubble outcome and for LAN discovery to finish or find the device, since a LAN
    // find decides the answer.
    s_->changed.wait(lk, [&] {
        bool bubble = bubbleDone_ || lanBubbleIPv4_ != 0 || relayBubbleIPv4_ != 0;
        return (bubble && (p2pDone_ || lanIPv4_ != 0)) || broken_ || s_->stopping;
    });
    if (broken_ || s_->stopping) {
        ZLOG_TRACE("RAI task: [%s]GetBubbleAddr: force breaked", deviceId_);
        return -2;
    }
    // A device found by LAN discovery gets no bubble address; zeros and -3 are returned.
    if (lanIPv4_ != 0) {
        *ipv4 = 0;
        *port = 0;
        ZLOG_TRACE("RAI task: [%s]GetBubbleAddr: ignore, cauze P2PDiscovered", deviceId_);
        return -3;
    }
    // The LAN bubble is preferred over the relay one; both ports are in network order.
    uint32_t a = lanBubbleIPv4_ != 0 ? lanBubbleIPv4_ : relayBubbleIPv4_;
    uint16_t p = lanBubbleIPv4_ != 0 ? lanBubblePort_ : relayBubblePort_;
    if (a == 0) {
        ZLOG_TRACE("RAI task: [%s]GetBubbleAddr: Not in Lan/Not support Upnp", deviceId_);
        return -4;
    }
    *ipv4 = a;
    *port = p;
    ZLOG_TRACE("RAI task: [%s]GetBubbleAddr: <%s:%d>", deviceId_, quad(a).c_str(), ntohs(p));
    return 0;
}

// Shared by the TCP and rux getters; returns -3 when the device was found but the wanted port is
// unknown, as when only the rux port was answered.
int RAITask::localAddr(uint32_t *ipv4, uint16_t *port, bool tcp)
{
    const char *name = tcp ? "GetP2PLoalTcpAddr" : "GetLocalRuxAddr";
    if (ipv4 == nullptr || port == nullptr) {
        ZLOG_TRACE("RAI task: [%s]%s: invalid arg", deviceId_, name);
        return -1;
    }
    std::unique_lock<std::mutex> lk(s_->lock);
    lastAsked_ = nowS();
    // Unlike GetOvixAddr, waiting here does not set a wanted flag, so it relies on RetrieveAddr's
    // periodic LAN discovery.
    s_->changed.wait(lk, [&] { return p2pDone_ || lanIPv4_ != 0 || broken_ || s_->stopping; });
    if (broken_ || s_->stopping) {
        ZLOG_TRACE("RAI task: [%s]%s: force breaked", deviceId_, tcp ? "GetP2PLoalTcpAddr" : "GetP2PLoalRuxAddr");
        return -2;
    }
    uint16_t p = tcp ? lanTcpPort_ : lanRuxPort_;
    if (lanIPv4_ == 0 || p == 0) {
        ZLOG_TRACE("RAI task: [%s]%s: Not in Lan", deviceId_, name);
        return -3;
    }
    *ipv4 = lanIPv4_;
    *port = p;
    return 0;
}

int RAITask::GetP2PLocalTcpAddr(uint32_t *ipv4, uint16_t *port) { return localAddr(ipv4, port, true); }
int RAITask::GetP2PLocalRuxAddr(uint32_t *ipv4, uint16_t *port) { return localAddr(ipv4, port, false); }

}  // namespace zentoa
