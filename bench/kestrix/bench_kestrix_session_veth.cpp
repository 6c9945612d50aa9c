// Session throughput and one-way latency of 1388-byte writes on the LAN path
// between two network namespaces (device: LAN-only login and ZOLT_Listen;
// client: ZOLT_Connect_ByUID), against plain UDP datagrams of the same size
// on the same veth in the same run; and LAN connect time against a TCP
// connect.
//
// Both transports run the same exchange: the sender keeps at most kWindow
// writes unacknowledged (the receiver acks its count every kAckEvery
// writes); the bulk runs of the two take turns, kRounds each, and the best
// of each counts. Paced writes (one per kPacedGapUs) give the latency. The session's receiver is a
// channel receive callback, the way the AV layer reads; a second latency run
// reads with ZOLT_Session_Read (time-out 1000 ms).
//
//   bench_kestrix_session_veth            (as root: the whole run, ~20 s)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "veth_pair_run.h"

using vethbench::NowNs;

namespace {

const char *kUid = "BENCHSESSIONDEV00001";
constexpr int kWrite = 1388;
constexpr int kWindow = 64;
constexpr int kAckEvery = 16;
constexpr int kBulkWrites = 60000;   // 83 MB per turn
constexpr int kPacedWrites = 2000;
constexpr int kPacedGapUs = 500;
constexpr int kConnects = 20;
constexpr int kRounds = 3;
constexpr uint16_t kUdpPort = 47310;
constexpr uint16_t kTcpPort = 47311;

enum Phase : uint8_t { kBulk = 1, kPaced = 2, kReport = 9 };

// Head of every measured write; the rest of the write is filler.
struct Stamp {
    uint32_t seq;
    uint8_t phase;
    uint8_t tag;  // report: 'U' plain UDP, 'K' session callback, 'R' session read
    uint8_t pad[2];
    uint64_t sent_ns;
};

// ---- receiving end (device) ------------------------------------------------

// Counts and times what arrives; prints one RESULT line per report.
class Sink {
public:
    // Answers the count to acknowledge, 0 for none.
    uint32_t take(const uint8_t *p, int len, uint64_t now) {
        if (len < int(sizeof(Stamp))) return 0;
        Stamp s;
        memcpy(&s, p, sizeof s);
        std::lock_guard<std::mutex> l(mu_);
        if (s.phase == kReport) {
            if (bulk_ + paced_ > 0) report(s.tag);
            return 0xFFFFFFFFu;
        }
        double lat_us = double(int64_t(now - s.sent_ns)) / 1e3;
        if (s.phase == kBulk) {
            if (bulk_ == 0) first_sent_ = s.sent_ns;
            last_arrival_ = now;
            bytes_ += uint64_t(len);
            bulk_lat_.push_back(lat_us);
            return ++bulk_ % kAckEvery == 0 ? bulk_ : 0;
        }
        if (s.phase == kPaced) {
            ++paced_;
            paced_lat_.push_back(lat_us);
        }
        return 0;
    }

private:
    void report(uint8_t tag) {
        double secs = double(last_arrival_ - first_sent_) / 1e9;
        printf("RESULT %c mbps %.2f writes %u paced %u bulk_p50 %.1f bulk_p99 %.1f paced_p50 %.1f paced_p99 %.1f\n",
               tag, secs > 0 ? double(bytes_) / 1e6 / secs : 0, bulk_, paced_,
               vethbench::Quantile(bulk_lat_, 0.5), vethbench::Quantile(bulk_lat_, 0.99),
               vethbench::Quantile(paced_lat_, 0.5), vethbench::Quantile(paced_lat_, 0.99));
        fflush(stdout);
        bulk_ = paced_ = 0;
        bytes_ = 0;
        bulk_lat_.clear();
        paced_lat_.clear();
    }

    std::mutex mu_;
    uint32_t bulk_ = 0, paced_ = 0;
    uint64_t bytes_ = 0, first_sent_ = 0, last_arrival_ = 0;
    std::vector<double> bulk_lat_, paced_lat_;
};

Sink gSink;
std::atomic<bool> gStop{false};

void onSessionData(int sid, unsigned char ch, char *data, int len, int) {
    if (!data) return;
    uint32_t ack = gSink.take(reinterpret_cast<uint8_t *>(data), len, NowNs());
    if (ack) ZOLT_Session_Write(sid, reinterpret_cast<const char *>(&ack), 4, ch);
}

void udpSink() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 1024000;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpPort);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    uint8_t buf[2048];
    while (!gStop) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n <= 0) continue;
        uint32_t ack = gSink.take(buf, int(n), NowNs());
        if (ack) sendto(s, &ack, 4, 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
    close(s);
}

void tcpAcceptor() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(s, 64);
    while (!gStop) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(s, nullptr, nullptr);
        if (c >= 0) close(c);
    }
    close(s);
}

// Reads channel 0 of one session with ZOLT_Session_Read until it ends.
void sessionReader(int sid) {
    char buf[2048];
    while (!gStop) {
        int r = ZOLT_Session_Read(sid, buf, sizeof buf, 1000, 0);
        if (r == ZOLT_ER_TIMEOUT) continue;
        if (r < 0) break;
        uint32_t ack = gSink.take(reinterpret_cast<uint8_t *>(buf), r, NowNs());
        if (ack) ZOLT_Session_Write(sid, reinterpret_cast<const char *>(&ack), 4, 0);
    }
}

// Hands out sessions until the client says it is done. Each session is
// asked for its mode with one byte: 'C' callback receiver, 'R' blocking
// reads, anything else (or nothing: a connect-time probe) just waits for the
// close. The device answers 'A' once its receiver is in place.
int runDevice() {
    ZOLT_Set_Log_Path(nullptr, 0);
    ZOLT_Set_Max_Session_Number(64);
    if (ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD) != 0 ||
        ZOLT_Device_Login(kUid, nullptr, nullptr) != 0) {
        printf("DEVICE_ERROR login\n");
        return 1;
    }
    std::thread udp(udpSink), tcp(tcpAcceptor);
    printf("READY\n");
    fflush(stdout);
    std::vector<std::thread> sessions;
    const uint64_t end = NowNs() + 90ull * 1000000000u;
    while (!gStop && NowNs() < end) {
        int sid = ZOLT_Listen(1000);
        if (sid == ZOLT_ER_TIMEOUT) continue;
        if (sid < 0) break;
        sessions.emplace_back([sid] {
            char mode = 0;
            int r = ZOLT_Session_Read(sid, &mode, 1, 5000, 0);
            if (r == 1 && mode == 'C') {
                ZOLT_Session_Set_Channel_RcvCb(sid, 0, onSessionData, ZOLT_CALL_GUARD);
                ZOLT_Session_Write(sid, "A", 1, 0);
                ZoltSessionInfo info;
                while (!gStop && ZOLT_Session_Check(sid, &info) >= 0) usleep(20000);
            } else if (r == 1 && mode == 'R') {
                ZOLT_Session_Write(sid, "A", 1, 0);
                sessionReader(sid);
            } else if (r == 1 && mode == 'Q') {
                gStop = true;
            } else {
                ZoltSessionInfo info;
                for (int i = 0; i < 500 && !gStop && ZOLT_Session_Check(sid, &info) >= 0; ++i) usleep(10000);
            }
            ZOLT_Session_Close(sid);
        });
    }
    gStop = true;
    for (auto &t : sessions) t.join();
    udp.join();
    tcp.join();
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

// ---- sending end (client) ---------------------------------------------------

std::atomic<uint32_t> gAcked{0};
std::atomic<bool> gReportAcked{false};

void noteAck(const uint8_t *p, int len) {
    if (len != 4) return;
    uint32_t a;
    memcpy(&a, p, 4);
    if (a == 0xFFFFFFFFu)
        gReportAcked = true;
    else if (a > gAcked)
        gAcked = a;
}

void onAck(int, unsigned char, char *data, int len, int) {
    if (data) noteAck(reinterpret_cast<uint8_t *>(data), len);
}

// One exchange over a transport: bulk with a window and/or paced writes,
// then the report.
template <class Send>
void exchange(Send send, uint8_t tag, bool bulk, bool paced) {
    uint8_t buf[kWrite];
    for (int i = 0; i < kWrite; ++i) buf[i] = uint8_t(i * 7);
    Stamp s{};
    gAcked = 0;
    gReportAcked = false;
    auto put = [&](uint8_t phase, uint32_t seq) {
        s.seq = seq;
        s.phase = phase;
        s.tag = tag;
        s.sent_ns = NowNs();
        memcpy(buf, &s, sizeof s);
        return send(buf, kWrite);
    };
    if (bulk) {
        for (uint32_t k = 0; k < uint32_t(kBulkWrites); ++k) {
            // A lost write leaves the count behind for good: after 200 ms of
            // a full window the sender goes on.
            uint64_t stall_end = NowNs() + 200000000u;
            while (k - gAcked.load() >= uint32_t(kWindow) && NowNs() < stall_end) sched_yield();
            put(kBulk, k);
        }
        usleep(100000);
    }
    uint64_t t = NowNs();
    for (uint32_t k = 0; paced && k < uint32_t(kPacedWrites); ++k) {
        t += kPacedGapUs * 1000ull;
        vethbench::SleepUntilNs(t);
        put(kPaced, k);
    }
    usleep(100000);
    for (int i = 0; i < 50 && !gReportAcked; ++i) {
        put(kReport, 0);
        usleep(20000);
    }
}

double median(std::vector<double> v) { return vethbench::Quantile(std::move(v), 0.5); }

int runClient(const char *device_ip) {
    ZOLT_Set_Log_Path(nullptr, 0);
    ZOLT_Setup_LANConnection_Timeout(20000);
    if (ZOLT_Initialize2(0) != 0) {
        printf("CLIENT_ERROR init\n");
        return 1;
    }
    sockaddr_in dev{};
    dev.sin_family = AF_INET;
    inet_pton(AF_INET, device_ip, &dev.sin_addr);

    // Connect time: session by UID, and the TCP reference.
    std::vector<double> kx_ms, tcp_ms;
    for (int i = 0; i < kConnects; ++i) {
        uint64_t t0 = NowNs();
        int sid = ZOLT_Connect_ByUID(kUid);
        uint64_t t1 = NowNs();
        if (sid < 0) {
            printf("CONNECT_ERROR %d\n", sid);
            continue;
        }
        kx_ms.push_back(double(t1 - t0) / 1e6);
        ZOLT_Session_Close(sid);
        usleep(20000);
    }
    for (int i = 0; i < kConnects; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = dev;
        a.sin_port = htons(kTcpPort);
        uint64_t t0 = NowNs();
        int r = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        uint64_t t1 = NowNs();
        close(s);
        if (r == 0) tcp_ms.push_back(double(t1 - t0) / 1e6);
    }
    printf("CONNECT kx_median_ms %.3f kx_count %zu tcp_median_ms %.3f\n", median(kx_ms), kx_ms.size(),
           median(tcp_ms));

    // Plain UDP.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 1024000;
    setsockopt(u, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(u, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    dev.sin_port = htons(kUdpPort);
    connect(u, reinterpret_cast<sockaddr *>(&dev), sizeof dev);
    auto udpSend = [&](const uint8_t *p, int n) { return send(u, p, size_t(n), 0) == n; };
    std::atomic<bool> udp_stop{false};
    std::thread acks([&] {
        uint8_t b[64];
        while (!udp_stop) {
            pollfd p = {u, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(u, b, sizeof b, 0);
            if (n > 0) noteAck(b, int(n));
        }
    });

    // The session, read by a callback, then by ZOLT_Session_Read. Bulk runs
    // take turns with UDP, kRounds each, so that load from elsewhere on the
    // machine hits both alike; the best of each counts.
    for (char mode : {'C', 'R'}) {
        int sid = ZOLT_Connect_ByUID(kUid);
        if (sid < 0) {
            printf("CONNECT_ERROR %d\n", sid);
            break;
        }
        ZOLT_Session_Write(sid, &mode, 1, 0);
        char a = 0;
        if (ZOLT_Session_Read(sid, &a, 1, 5000, 0) != 1 || a != 'A') {
            printf("SESSION_ERROR no answer\n");
            ZOLT_Session_Close(sid);
            break;
        }
        ZOLT_Session_Set_Channel_RcvCb(sid, 0, onAck, ZOLT_CALL_GUARD);
        auto kxSend = [&](const uint8_t *p, int n) {
            return ZOLT_Session_Write(sid, reinterpret_cast<const char *>(p), n, 0) == n;
        };
        if (mode == 'C') {
            for (int round = 0; round < kRounds; ++round) {
                exchange(udpSend, 'U', true, false);
                exchange(kxSend, 'K', true, false);
            }
            exchange(udpSend, 'U', false, true);
        }
        exchange(kxSend, mode == 'C' ? 'K' : 'R', false, true);
        ZOLT_Session_Close(sid);
    }
    udp_stop = true;
    acks.join();
    close(u);
    int sid = ZOLT_Connect_ByUID(kUid);
    if (sid >= 0) {
        ZOLT_Session_Write(sid, "Q", 1, 0);
        usleep(200000);
        ZOLT_Session_Close(sid);
    }
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

// ---- the run -------------------------------------------------------------

void printRow(const char *what, double value, double ref, const char *unit) {
    printf("  %-44s %10.2f %-5s reference %10.2f  ratio %.2f\n", what, value, unit, ref,
           ref > 0 ? value / ref : 0);
}

int runBench() {
    if (!vethbench::CanRun("bench_kestrix_session_veth")) return 0;
    vethbench::PairOutput out = vethbench::RunPair({}, {}, 120000);
    if (!out.ok) {
        fprintf(stderr, "run failed: %s\n--- device\n%s--- client\n%s", out.why.c_str(), out.device.c_str(),
                out.client.c_str());
        return 1;
    }
    // Per transport: the bulk round with the best throughput, and the paced run.
    auto pick = [&](char tag, bool paced) {
        std::string best;
        size_t at = 0;
        std::string key = std::string("RESULT ") + tag + " ";
        while ((at = out.device.find(key, at)) != std::string::npos) {
            std::string l = out.device.substr(at, out.device.find('\n', at) - at);
            at += key.size();
            if (paced ? vethbench::Field(l, "paced") > 0
                      : vethbench::Field(l, "writes") > 0 && vethbench::Field(l, "mbps") > vethbench::Field(best, "mbps"))
                best = l;
        }
        return best;
    };
    auto turns = [&](char tag) {
        std::string all;
        size_t at = 0;
        std::string key = std::string("RESULT ") + tag + " ";
        while ((at = out.device.find(key, at)) != std::string::npos) {
            std::string l = out.device.substr(at, out.device.find('\n', at) - at);
            at += key.size();
            char b[32];
            snprintf(b, sizeof b, " %.0f", vethbench::Field(l, "mbps"));
            if (vethbench::Field(l, "writes") > 0) all += b;
        }
        return all;
    };
    std::string u = pick('U', false), k = pick('K', false), up = pick('U', true), kp = pick('K', true),
                r = pick('R', true);
    if (u.empty() || k.empty() || up.empty() || kp.empty() || r.empty()) {
        fprintf(stderr, "missing results\n--- device\n%s--- client\n%s", out.device.c_str(), out.client.c_str());
        return 1;
    }
    using vethbench::Field;
    printf("kestrix session over a veth pair, %d-byte writes, window %d (acks every %d); "
           "reference: plain UDP, same exchange, same veth, same run\n", kWrite, kWindow, kAckEvery);
    printf("  bulk, best of %d turns each: %.0f of %d writes arrived by session, %.0f by UDP\n", kRounds,
           Field(k, "writes"), kBulkWrites, Field(u, "writes"));
    printf("  bulk turns, MB/s: session%s, UDP%s\n", turns('K').c_str(), turns('U').c_str());
    printRow("throughput, session (receive callback)", Field(k, "mbps"), Field(u, "mbps"), "MB/s");
    printRow("one-way latency p50, paced 1/500us, callback", Field(kp, "paced_p50"), Field(up, "paced_p50"), "us");
    printRow("one-way latency p99, paced 1/500us, callback", Field(kp, "paced_p99"), Field(up, "paced_p99"), "us");
    printRow("one-way latency p50, paced, ZOLT_Session_Read", Field(r, "paced_p50"), Field(up, "paced_p50"), "us");
    printRow("one-way latency p99, paced, ZOLT_Session_Read", Field(r, "paced_p99"), Field(up, "paced_p99"), "us");
    printRow("one-way latency p50 under bulk load", Field(k, "bulk_p50"), Field(u, "bulk_p50"), "us");
    printRow("one-way latency p99 under bulk load", Field(k, "bulk_p99"), Field(u, "bulk_p99"), "us");
    printf("  LAN connect by UID, median of %d (%.0f made)    %10.2f ms    reference TCP connect %.3f ms  ratio %.0f\n",
           kConnects, Field(out.client, "kx_count"), Field(out.client, "kx_median_ms"),
           Field(out.client, "tcp_median_ms"),
           Field(out.client, "kx_median_ms") / Field(out.client, "tcp_median_ms"));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "device") == 0) return runDevice();
    if (argc >= 3 && strcmp(argv[1], "client") == 0) return runClient(argv[2]);
    return runBench();
}
