// Simulated SOUP device for the connection SDK's tests and benchmarks: LTCP
// frames over TCP, SOUP XML control messages, and live media as device
// stream frames (magic 0x534F55FF, 40-byte little-endian head).
//
//   soupdev --log <path> [options]
//
//   --port <n>             TCP port (64444); --bind <address> (0.0.0.0)
//   --user <name:password[:error]>  an account; a wrong password answers
//                          the account's error (1 when not given); unknown
//                          users answer 2. Repeatable; default admin:admin.
//   --channels <n>         devinfo camcnt (4)
//   --video <clip.h264>    H.264 Annex B, cut into access units, 25 frames/s
//   --audio <tone.alaw>    G.711 A-law, 320-byte frames every 40 ms
//   --size <WxH>           picture size stated in frames and settings (320x240)
//   --words <n>            extra 32-bit words between frame head and payload (0)
//   --talk <ok|failed|busy|answer text>  the answer to a VoP2P call (ok)
//   --talk-frames <n>      talk frames sent back after an "ok" call (5)
//   --alarm <status>       the answer to an AlarmMsg pull (success)
//   --alarm-bytes <n>      attachment size (30000), sent in pieces of
//   --alarm-piece <n>      bytes (8192) before the pull's answer
//   --push <bytes> --push-frames <n>   after streamreq start, push n video
//                          frames of that size as fast as the socket takes them
//   --rux <1|2>            also serve SOUP over RUX streams of that generation
//                          on a UDP port (--rux-port, 0 any), each message one
//                          record; the port datagrams "PUNCH <ip> <port> <random>"
//                          (send the punch answer 30101 there) and "JOIN <ip>
//                          <port> <channel>" (open a relay channel there) steer
//                          it as a cloud server would
//   --rudp 1               also serve SOUP over the SDK's reliable UDP on a UDP
//                          port (--rudp-port, 0 any), each message one packet;
//                          it takes PUNCH as the RUX port does, and "JOIN <ip>
//                          <port> <id>" asks that relay server for a channel
//                          under the id (traffic to it then goes under the
//                          relay head)
//   --cloud <ip:port>      from the RUX port (or else the reliable-UDP port),
//                          "HELLO" to that cloud server every 500 ms: the way
//                          it reaches the device behind a NAT
//   --soup-live            live media as SOUP Live messages (the relay's
//                          way) instead of device stream frames
//   --records <n>          recordings for the SOUP Replay fetch (0): record i
//                          runs from 1700000000 + 60 i for 30 s on channel
//                          i % 4; the answer lists those that meet the range
//   --refuse-stream        streamreq answered with error -1 and a cam_des
//   --fault <f>            silence      read and log, answer nothing
//                          closemid     close inside the first video frame
//                          badlen       the first video frame states 100 more
//                                       bytes than it carries (then normal)
//                          badmark      a frame with a wrong LTCP mark after
//                                       the first video frame
//                          biglen       an LTCP head stating 1048577 bytes
//                                       after the first video frame
//
// Prints "READY <port>" (and " RUX <port>", " RUDP <port>") once listening. Log lines (one per event, flushed):
//   CONNECT, AUTH <user> <error>, BADXML, DEVINFO, SETTINGS,
//   STREAMREQ <ch> <stream> <opt>, FRAME <type> <size> <hash>,
//   PTZ <chl> <act> <param1> <param2>, TALKCALL <chn> <answer>,
//   TALKDATA <length> <hash>, TALKOUT <length> <hash>, HANGUP,
//   PULL <chn> <ticket> <type>, ALARMPIECE <length> <hash>, ALARM <total> <hash>,
//   VCON create <id> <app>, VCONDATA <id> <length> <hash>, VCON destroy <id>,
//   PUSHED <frames> <bytes>, DISCONNECT, PUNCH <ip>:<port>, JOIN <channel>,
//   FETCH <chn> <start> <end> <type> <us>, ONFETCH <count> <us>,
//   REPLAY <cmd> <start> <end> <us>, REPLAYFRAME <type> <timestamp_ms> <size> <us>
// (<us>: the monotonic clock in microseconds when the request arrived or
// the answer's last byte was written).
// Hashes are 64-bit FNV-1a in hex, of the payload only. SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rux1_runtime.h"
#include "rux2_runtime.h"
#include "ruxlink2/ruxlink2.h"
#include "nrut_head.h"
#include "peer_keys.h"
#include "rudp_answerer.h"
#include "soup_device.h"
#include "stream_io.h"

namespace {

using namespace soupdev;

// How clients reach the device: TCP, and RUX or reliable UDP beside it.
struct FrontOptions {
    unsigned short port = 64444;
    std::string bind = "0.0.0.0";
    int rux = 0;
    unsigned short ruxPort = 0;
    bool rudp = false;
    unsigned short rudpPort = 0;
    std::string cloud;
} fronts;

bool FrontOption(const std::string &a, const std::string &v)
{
    if (a == "--port") {
        fronts.port = static_cast<unsigned short>(atoi(v.c_str()));
    } else if (a == "--bind") {
        fronts.bind = v;
    } else if (a == "--rux") {
        fronts.rux = atoi(v.c_str());
    } else if (a == "--cloud") {
        fronts.cloud = v;
    } else if (a == "--rudp") {
        fronts.rudp = v == "1";
    } else if (a == "--rudp-port") {
        fronts.rudpPort = static_cast<unsigned short>(atoi(v.c_str()));
    } else if (a == "--rux-port") {
        fronts.ruxPort = static_cast<unsigned short>(atoi(v.c_str()));
    } else {
        return false;
    }
    return true;
}

void Serve(int fd)
{
    Conn c;
    c.writeStream = [fd](const void *d, size_t n) { return tools::WriteFull(fd, d, n); };
    c.cut = [fd] { shutdown(fd, SHUT_RDWR); };
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ServeStream(c, [fd](void *d, size_t n) { return tools::ReadFull(fd, d, n); });
    close(fd);
}

// The datagram a punch order asks for: the punch answer 30101 to ip:port.
bool PunchOrder(const std::string &text, sockaddr_in *to, std::string *punch, std::string *where)
{
    char a[64] = {0}, b[64] = {0};
    unsigned port = 0;
    if (sscanf(text.c_str(), "PUNCH %63s %u %63s", a, &port, b) != 3) return false;
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, a, &to->sin_addr) != 1) return false;
    *punch = std::string("<ovix ver=\"1.0\"><head><cmd>30101</cmd><tick>") + b + "</tick></head><random>" + b +
             "</random></ovix>";
    *where = std::string(a) + ":" + std::to_string(port);
    return true;
}

// "ip:port" as a socket address.
bool ParseAddress(const std::string &text, sockaddr_in *to)
{
    size_t colon = text.rfind(':');
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &to->sin_addr) != 1)
        return false;
    to->sin_port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
    return true;
}

// HELLO to the cloud server every 500 ms, through send (until the process ends).
void GreetForever(const sockaddr_in &cloud, std::function<void(const sockaddr_in &)> send)
{
    std::thread([cloud, send] {
        while (!g_quit) {
            send(cloud);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

using rudppeer::AddressOf;
using rudppeer::KeyOf;

// SOUP over RUX streams, and the datagrams a cloud server would send.
class RuxFront : public RUX2::IRuxTcpSink, public RUX2::IRuxUnkownPackSink {
public:
    bool Start(const std::string &ip, unsigned short port)
    {
        engine_ = fronts.rux == 1 ? RUX1::CreateEngine() : RUX2::CreateRuxlink();
        (fronts.rux == 1 ? RUX1::Rux1Library().Cfg() : RUX2::GetRuxGlobalCfg())->logOff = 1;
        engine_->SetSink(this);
        engine_->SetUnkownPackSink(this);
        if (engine_->Create(const_cast<char *>(ip.c_str()), port) == 0) return false;
        return true;
    }
    unsigned short Port() { return ntohs(reinterpret_cast<sockaddr_in *>(engine_->GetLocalAddr())->sin_port); }
    // Keeps the way from the cloud server open (until the process ends).
    void Greet(const sockaddr_in &cloud)
    {
        RUX2::IRuxlink *engine = engine_;
        GreetForever(cloud, [engine](const sockaddr_in &to) {
            sockaddr_in dest = to;
            char hello[] = "HELLO";
            engine->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&dest), reinterpret_cast<unsigned char *>(hello), 5);
        });
    }

    void OnStreamConnect(RUX2::IRuxTcp *t, int code) override
    {
        if (code != 0) return;
        // Kept alive for the media thread; the process ends with them.
        t->AddLife();
        t->SetFloatDataSize(2048);
        Conn *c = new Conn();
        c->sendRecord = [t](const void *d, size_t n) {
            unsigned char *bytes = static_cast<unsigned char *>(const_cast<void *>(d));
            for (int tries = 0; tries < 300 && t->IsConnected() != 0 && !g_quit; ++tries) {
                if (t->SendBuff(bytes, static_cast<int>(n)) != 0) return true;
                t->GetWaitEvent()->Wait(100);
            }
            return false;
        };
        {
            std::lock_guard<std::mutex> hold(lock_);
            conns_[t] = c;
        }
        Log("CONNECT");
    }
    void OnStreamRead(RUX2::IRuxTcp *t, unsigned char *d, int n) override { deliver(t, d, n); }
    void OnStreamMsgRead(RUX2::IRuxTcp *t, unsigned char *d, int n) override { deliver(t, d, n); }
    void OnStreamBroken(RUX2::IRuxTcp *t) override
    {
        Conn *c = take(t);
        if (c == nullptr) return;
        c->over = true;
        c->streaming = false;
        Log("DISCONNECT");
        // Its media thread ends on its own; joined off the engine's thread.
        std::thread([c] {
            StopStream(*c);
            StopReplay(*c);
            delete c;
        }).detach();
    }
    void OnUnkownData(sockaddr *, unsigned char *data, long len) override
    {
        std::string text(reinterpret_cast<char *>(data), static_cast<size_t>(len > 0 && len < 512 ? len : 0));
        char a[64] = {0}, b[64] = {0};
        unsigned port = 0;
        sockaddr_in to{};
        std::string punch, where;
        if (PunchOrder(text, &to, &punch, &where)) {
            engine_->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&to), reinterpret_cast<unsigned char *>(&punch[0]),
                                    static_cast<int>(punch.size()));
            Log("PUNCH %s", where.c_str());
        } else if (sscanf(text.c_str(), "JOIN %63s %u %63s", a, &port, b) == 3) {
            engine_->GetRuxTrans()->OpenChannel(a, static_cast<unsigned short>(port), b);
            Log("JOIN %s", b);
        }
    }

private:
    void deliver(RUX2::IRuxTcp *t, unsigned char *d, int n)
    {
        Conn *c;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto it = conns_.find(t);
            if (it == conns_.end() || n < 0) return;
            c = it->second;
        }
        Handle(*c, reinterpret_cast<const char *>(d), static_cast<size_t>(n));
    }
    Conn *take(RUX2::IRuxTcp *t)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = conns_.find(t);
        if (it == conns_.end()) return nullptr;
        Conn *c = it->second;
        conns_.erase(it);
        return c;
    }

    RUX2::IRuxlink *engine_ = nullptr;
    std::mutex lock_;
    std::map<RUX2::IRuxTcp *, Conn *> conns_;
};

// SOUP over the SDK's reliable UDP, one message per packet, answered by the
// test peer's engine on one socket; directly or through a relay channel.
class RudpFront {
public:
    RudpFront()
        : answerer_(
              EngineOptions(), [this](uint64_t to, const uint8_t *d, size_t n) { output(to, d, n); }, Seed())
    {
        answerer_.SetDeliver([this](uint64_t from, const uint8_t *d, size_t n) {
            arrived_.emplace_back(from, std::vector<char>(d, d + n));
        });
    }
    bool Start(const std::string &ip, unsigned short port)
    {
        sockaddr_in a{};
        if (!ParseAddress(ip + ":" + std::to_string(port), &a)) return false;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        std::thread([this] { run(); }).detach();
        return true;
    }
    unsigned short Port()
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    void Greet(const sockaddr_in &cloud)
    {
        int fd = fd_;
        GreetForever(cloud, [fd](const sockaddr_in &to) {
            sendto(fd, "HELLO", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        });
    }

private:
    static rudppeer::Options EngineOptions()
    {
        rudppeer::Options o;
        o.mode = rudppeer::Mode::App;
        o.heartbeatMs = 1000;
        o.resendMs = 200;
        return o;
    }
    static uint64_t Seed()
    {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = rudppeer::NowMs();
        return seed;
    }

    // Under lock_. Traffic to the relay goes under its head once it answered.
    void output(uint64_t to, const uint8_t *d, size_t n)
    {
        sockaddr_in a = AddressOf(to);
        if (to == relay_ && relayAnswered_) {
            std::vector<uint8_t> headed(zentoa::kNrutHeadSize + n);
            zentoa::NrutEncodeTraffic(headed.data(), nonce_, token1_, token2_);
            memcpy(headed.data() + zentoa::kNrutHeadSize, d, n);
            sendto(fd_, headed.data(), headed.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
            return;
        }
        sendto(fd_, d, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    // Orders from the cloud and the relay's answer; false for anything else.
    bool control(const sockaddr_in &from, const uint8_t *d, size_t n)
    {
        std::string text(reinterpret_cast<const char *>(d), n < 512 ? n : 0);
        sockaddr_in to{};
        std::string punch, where;
        if (PunchOrder(text, &to, &punch, &where)) {
            sendto(fd_, punch.data(), punch.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            Log("PUNCH %s", where.c_str());
            return true;
        }
        char a[64] = {0}, id[64] = {0};
        unsigned port = 0;
        if (sscanf(text.c_str(), "JOIN %63s %u %63s", a, &port, id) == 3) {
            if (!ParseAddress(std::string(a) + ":" + std::to_string(port), &to)) return true;
            uint8_t request[zentoa::kNrutHeadSize];
            {
                std::lock_guard<std::mutex> hold(lock_);
                relay_ = KeyOf(to);
                relayAnswered_ = false;
                nonce_ = static_cast<uint32_t>(Seed());
                zentoa::NrutEncodeRequest(request, nonce_, id, zentoa::NrutRelayKey());
            }
            sendto(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            Log("JOIN %s", id);
            return true;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (KeyOf(from) != relay_ || !zentoa::NrutIsRelayMessage(d, n)) return false;
        zentoa::NrutHead h;
        if (zentoa::NrutDecode(d, n, h) == 0 && h.command == zentoa::kNrutAnswer) {
            token1_ = h.token1;
            token2_ = h.token2;
            relayAnswered_ = true;
        }
        return true;
    }

    Conn *connFor(uint64_t key)
    {
        auto it = conns_.find(key);
        if (it != conns_.end() && !it->second->over) return it->second;
        if (it != conns_.end()) {
            Conn *old = it->second;
            std::thread([old] {
                StopStream(*old);
                delete old;
            }).detach();
        }
        Conn *c = new Conn();
        c->sendRecord = [this, key](const void *d, size_t n) {
            bool ok;
            {
                std::lock_guard<std::mutex> hold(lock_);
                ok = answerer_.Send(key, static_cast<const uint8_t *>(d), n, rudppeer::NowMs());
            }
            char one = 1;
            if (write(wake_[1], &one, 1) < 0) {}
            return ok;
        };
        conns_[key] = c;
        Log("CONNECT");
        return c;
    }

    void run()
    {
        std::vector<uint8_t> buf(65536);
        while (!g_quit) {
            uint64_t now = rudppeer::NowMs(), due;
            {
                std::lock_guard<std::mutex> hold(lock_);
                due = answerer_.Update(now);
            }
            int timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 1000));
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, timeout) <= 0) continue;
            if (p[1].revents != 0) {
                char drain[64];
                if (read(wake_[0], drain, sizeof drain) < 0) {}
            }
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                ssize_t n =
                    recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
                if (n < 0) break;
                if (control(from, buf.data(), static_cast<size_t>(n))) continue;
                std::vector<std::pair<uint64_t, std::vector<char>>> arrived;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    answerer_.Input(KeyOf(from), buf.data(), static_cast<size_t>(n), rudppeer::NowMs());
                    arrived.swap(arrived_);
                }
                // Handled outside the lock: the answers go back through it.
                for (auto &a : arrived) Handle(*connFor(a.first), a.second.data(), a.second.size());
            }
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex lock_;
    rudppeer::Answerer answerer_;
    std::vector<std::pair<uint64_t, std::vector<char>>> arrived_;
    uint64_t relay_ = 0;
    bool relayAnswered_ = false;
    uint32_t nonce_ = 0, token1_ = 0, token2_ = 0;
    std::map<uint64_t, Conn *> conns_;  // the loop thread's
};

void OnTerm(int) { g_quit = 1; }

}  // namespace

int main(int argc, char **argv)
{
    if (!Configure(argc, argv, FrontOption)) {
        fprintf(stderr, "usage: soupdev --log <path> [--port n] [--bind a] [--user u:p[:e]] ...\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fronts.port);
    if (inet_pton(AF_INET, fronts.bind.c_str(), &a.sin_addr) != 1 ||
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 16) != 0) {
        perror("soupdev listen");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    sockaddr_in cloud{};
    if (!fronts.cloud.empty() && !ParseAddress(fronts.cloud, &cloud)) {
        fprintf(stderr, "soupdev: bad --cloud\n");
        return 1;
    }
    // Both live to the end of the process (their threads are detached).
    RuxFront *rux = nullptr;
    RudpFront *rudp = nullptr;
    if (fronts.rux == 1 || fronts.rux == 2) {
        rux = new RuxFront();
        if (!rux->Start(fronts.bind, fronts.ruxPort)) {
            fprintf(stderr, "soupdev: cannot bind the RUX port\n");
            return 1;
        }
        if (!fronts.cloud.empty()) rux->Greet(cloud);
    }
    if (fronts.rudp) {
        rudp = new RudpFront();
        if (!rudp->Start(fronts.bind, fronts.rudpPort)) {
            fprintf(stderr, "soupdev: cannot bind the reliable-UDP port\n");
            return 1;
        }
        if (!fronts.cloud.empty() && rux == nullptr) rudp->Greet(cloud);
    }
    std::string ready = "READY " + std::to_string(ntohs(a.sin_port));
    if (rux != nullptr) ready += " RUX " + std::to_string(rux->Port());
    if (rudp != nullptr) ready += " RUDP " + std::to_string(rudp->Port());
    printf("%s\n", ready.c_str());
    fflush(stdout);
    std::vector<std::thread> served;
    while (!g_quit) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        served.emplace_back(Serve, fd);
    }
    // SIGTERM: the connections end with the process.
    _exit(0);
}
