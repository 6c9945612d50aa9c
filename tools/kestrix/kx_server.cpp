// A scriptable test server for the classic peer-to-peer protocol: master,
// P2P server and relay server in one process, over UDP and TCP.
//
//   kx_server --udp IP:PORT [--udp IP:PORT ...] [--tcp-port PORT ...]
//             [--script FILE] [--ids A,B,C] [--gen 2 [--server-version N]]
//
// --gen 2 serves the second-generation library instead (kx_server_gen2.h:
// its connect handlers, script actions and extra lines), its answers
// carrying server version N (default 12). A UDP port 0 takes
// any free port; every UDP endpoint is told as "LISTEN udp IP:PORT" before
// READY, and every TCP port 0 (any free port) as "LISTEN tcp IP:PORT".
//
// Every --udp endpoint serves every role; the device query answers list all
// of them as the device's servers. Each --tcp-port listens on the address of
// every --udp endpoint (a connection there is served like UDP; port 80
// doubles as the network-detection server). The answers follow the wire
// formats of the library; what a real server decides (NAT types, relay
// session ids) is kept simple.
//
// Script (re-read on SIGHUP), one rule a line, '#' starts a comment:
//   TYPE[/UID][@udp|@tcp][:N] ACTION[+ACTION...] [ARG]
//   TYPE    message type received, hex (0x0211); the most specific rule wins
//   :N      only datagrams to the N-th --udp endpoint (from 0)
//   ACTION  answer     answer as a server would (the default)
//           drop [N]   drop the first N (all without N), then answer
//           delay MS   answer after MS
//           result N   relay request (0x205): answer with result N only
//           received   relay request: "received" (-7) before the result
//           notlogin   pre-check: "device not logged in" (0x227)
//           multilogin pre-check: "logged in more than once" (0x213, -6)
//           notcp      also send "no TCP support" (0x00A) for the UID
//           old        pre-check: answer with an old version word
//           other      query: answer "from another master" (0x00D)
//
// Output, one line per event (ms since start first):
//   <ms> RECV <udp|tcp> <type> <from> <to> <uid> [key=value ...]
//   <ms> SEND <udp|tcp> <type> <to> <uid> [key=value ...]
//   <ms> KEEPNAT <from>
//   <ms> RELAY <sid> OPEN <client> <device>
//   <ms> FORWARD <sid> <type> <count>        every 1000th relayed message
//   <ms> DROP <type> <uid>    a rule dropped the message
//   <ms> LOGGEDIN <uid> <udp|tcp> <from>   a device's login is recorded:
//                             a client's pre-check finds it from now (a
//                             device's own "logged in" line may come sooner;
//                             tests/support/master_log.h waits for this one)
//   <ms> LOGGEDOUT <uid>      the record went with its TCP connection
// Relayed data is counted, not logged one by one; the totals go out on
// SIGTERM: "<ms> TOTAL relayed=<n> bytes=<b>".

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "byte_io.h"
#include "kx_server_core.h"
#include "kx_server_gen2.h"
#include "zolt_packet_header.h"
#include "zolt_scramble.h"
#include "zolt_server_msg.h"

namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gReload = 0;

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
uint64_t gStart = 0;

void out(const std::string &line) { printf("%llu %s\n", (unsigned long long)(nowMs() - gStart), line.c_str()); }

std::string text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool parseAddr(const std::string &s, sockaddr_in &a)
{
    size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(s.c_str() + colon + 1));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

// ---- transports ----

struct Conn {
    int id = -1;
    int fd = -1;
    sockaddr_in peer{};
    sockaddr_in local{};
    std::vector<uint8_t> buf;
};

std::vector<int> gEndpointFds;  // one per endpoint, in the core's order
std::vector<int> gListeners;
std::vector<std::unique_ptr<Conn>> gConns;
int gNextConn = 0;
std::string gScriptPath;

Conn *findConn(int id)
{
    for (auto &c : gConns)
        if (c && c->id == id) return c.get();
    return nullptr;
}

void sendTo(const KxPeer &p, const uint8_t *msg, int len)
{
    std::vector<uint8_t> buf(msg, msg + len);
    buf[3] |= ZOLT_FLAG_SENT;
    size_t count = (buf[3] & ZOLT_FLAG_PARTIAL) ? (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES : buf.size();
    TransCodePartial(buf.data(), buf.data(), buf.size(), count);
    if (p.stream()) {
        if (Conn *c = findConn(p.conn)) send(c->fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        return;
    }
    if (p.endpoint < 0 || (size_t)p.endpoint >= gEndpointFds.size()) return;
    sendto(gEndpointFds[(size_t)p.endpoint], buf.data(), buf.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr *>(&p.addr), sizeof p.addr);
}

std::string readScript()
{
    if (gScriptPath.empty()) return "";
    std::ifstream in(gScriptPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Unscrambles a whole message in place: header, then the payload.
void unscramble(uint8_t *buf, size_t n)
{
    ReverseTransCodePartial(buf, buf, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
    size_t payload = n - ZOLT_HEADER_SIZE;
    ReverseTransCodePartial(buf + ZOLT_HEADER_SIZE, buf + ZOLT_HEADER_SIZE, payload,
                            (buf[3] & ZOLT_FLAG_PARTIAL) ? 48 : payload);
}

void readUdp(KxServerCore &core, int endpoint)
{
    for (int i = 0; i < 64; ++i) {
        uint8_t buf[2048];
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(gEndpointFds[(size_t)endpoint], buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&src), &sl);
        if (n < 0) return;
        if (n == ZOLT_KEEP_NAT_LEN && memcmp(buf, kZoltKeepNat, ZOLT_KEEP_NAT_LEN) == 0) {
            out("KEEPNAT " + text(src));
            continue;
        }
        if (n < ZOLT_HEADER_SIZE || n > ZOLT_MAX_DATAGRAM) continue;
        unscramble(buf, (size_t)n);
        KxPeer p;
        p.endpoint = endpoint;
        p.addr = src;
        core.Handle(p, buf, (int)n, nowMs());
    }
}

// Reads what a connection has; answers false when it closed.
bool readTcp(KxServerCore &core, Conn &c)
{
    uint8_t tmp[4096];
    ssize_t n = recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) c.buf.insert(c.buf.end(), tmp, tmp + n);
    while (c.buf.size() >= ZOLT_HEADER_SIZE) {
        uint8_t head[ZOLT_HEADER_SIZE];
        ReverseTransCodePartial(c.buf.data(), head, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
        if (cms::load_le16(head) != ZOLT_MAGIC) {
            c.buf.erase(c.buf.begin());
            continue;
        }
        size_t len = cms::load_le16(head + 4);
        if (len > ZOLT_MAX_PAYLOAD) {
            c.buf.erase(c.buf.begin(), c.buf.begin() + ZOLT_HEADER_SIZE);
            continue;
        }
        if (c.buf.size() < ZOLT_HEADER_SIZE + len) break;
        std::vector<uint8_t> msg(c.buf.begin(), c.buf.begin() + (long)(ZOLT_HEADER_SIZE + len));
        c.buf.erase(c.buf.begin(), c.buf.begin() + (long)(ZOLT_HEADER_SIZE + len));
        unscramble(msg.data(), msg.size());
        KxPeer p;
        p.conn = c.id;
        p.addr = c.peer;
        p.local = c.local;
        core.Handle(p, msg.data(), (int)msg.size(), nowMs());
    }
    return true;
}

int listenOn(const sockaddr_in &a, int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_DGRAM) {
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "bind %s: %s\n", text(a).c_str(), strerror(errno));
        exit(1);
    }
    if (type == SOCK_STREAM) listen(fd, 64);
    return fd;
}

void onSignal(int sig)
{
    if (sig == SIGHUP)
        gReload = 1;
    else
        gStop = 1;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    gStart = nowMs();
    std::vector<uint16_t> tcp_ports;
    std::vector<sockaddr_in> endpoints;
    uint16_t ids[3] = {1, 2, 3};
    int gen = 1, server_version = 12;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--udp") {
            sockaddr_in a;
            if (!parseAddr(val, a)) return 2;
            endpoints.push_back(a);
        } else if (opt == "--tcp-port") {
            tcp_ports.push_back((uint16_t)atoi(val.c_str()));
        } else if (opt == "--script") {
            gScriptPath = val;
        } else if (opt == "--gen") {
            gen = atoi(val.c_str());
        } else if (opt == "--server-version") {
            server_version = atoi(val.c_str());
        } else if (opt == "--ids") {
            sscanf(val.c_str(), "%hu,%hu,%hu", &ids[0], &ids[1], &ids[2]);
        } else {
            return 2;
        }
    }
    if (endpoints.empty()) {
        fprintf(stderr, "usage: kx_server --udp IP:PORT ... [--tcp-port PORT ...] [--script FILE] [--ids A,B,C]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGHUP, onSignal);
    for (sockaddr_in &e : endpoints) {
        gEndpointFds.push_back(listenOn(e, SOCK_DGRAM));
        socklen_t sl = sizeof e;
        getsockname(gEndpointFds.back(), reinterpret_cast<sockaddr *>(&e), &sl);
        out("LISTEN udp " + text(e));
    }
    KxServerCore core(endpoints, {sendTo, out});
    core.SetIds(ids[0], ids[1], ids[2]);
    KxServerGen2 gen2((uint8_t)server_version);
    if (gen == 2) core.SetGen2(&gen2);
    core.SetScript(readScript());
    for (const sockaddr_in &e : endpoints)
        for (uint16_t port : tcp_ports) {
            sockaddr_in a = e;
            a.sin_port = htons(port);
            gListeners.push_back(listenOn(a, SOCK_STREAM));
            socklen_t sl = sizeof a;
            getsockname(gListeners.back(), reinterpret_cast<sockaddr *>(&a), &sl);
            if (port == 0) out("LISTEN tcp " + text(a));
        }
    out("READY");
    while (!gStop) {
        if (gReload) {
            gReload = 0;
            core.SetScript(readScript());
        }
        std::vector<pollfd> fds;
        for (int fd : gEndpointFds) fds.push_back({fd, POLLIN, 0});
        for (int l : gListeners) fds.push_back({l, POLLIN, 0});
        for (const auto &c : gConns) fds.push_back({c->fd, POLLIN, 0});
        const uint64_t now = nowMs(), due = core.Tick(now);
        const int wait = due == UINT64_MAX ? 200 : (int)std::min<uint64_t>(200, due - now);
        int r = poll(fds.data(), fds.size(), wait);
        if (r < 0 && errno != EINTR) break;
        size_t k = 0;
        for (size_t e = 0; e < gEndpointFds.size(); ++e)
            if (fds[k++].revents) readUdp(core, (int)e);
        for (int l : gListeners) {
            if (!fds[k++].revents) continue;
            auto c = std::make_unique<Conn>();
            c->id = gNextConn++;
            socklen_t sl = sizeof c->peer;
            c->fd = accept4(l, reinterpret_cast<sockaddr *>(&c->peer), &sl, SOCK_CLOEXEC);
            if (c->fd < 0) continue;
            // Every message goes out at once: with Nagle, a message to a
            // peer whose delayed ACK of the one before is pending waited
            // 40 ms (a forwarded relay request right after a relay close).
            const int one = 1;
            setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sl = sizeof c->local;
            getsockname(c->fd, reinterpret_cast<sockaddr *>(&c->local), &sl);
            out("ACCEPT " + text(c->peer) + " " + text(c->local));
            gConns.push_back(std::move(c));
        }
        const size_t nconn = fds.size() - k;
        for (size_t i = 0; i < nconn && i < gConns.size(); ++i) {
            if (!fds[k + i].revents) continue;
            if (!readTcp(core, *gConns[i])) {
                out("CLOSE " + text(gConns[i]->peer));
                core.Closed(gConns[i]->id);
                close(gConns[i]->fd);
                gConns[i].reset();
            }
        }
        gConns.erase(std::remove_if(gConns.begin(), gConns.end(), [](const std::unique_ptr<Conn> &c) { return !c; }),
                     gConns.end());
    }
    out("TOTAL relayed=" + std::to_string(core.relayed()) + " bytes=" + std::to_string(core.relayed_bytes()));
    return 0;
}
