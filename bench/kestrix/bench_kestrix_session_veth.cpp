// Session throughput and one-way latency of 1388-byte writes on the LAN path
// between two network namespaces (device: LAN-only login and ZOLT_Listen;
// client: ZOLT_Connect_ByUID), against plain UDP datagrams of the same size
// on the same veth in the same run; and LAN connect time against a TCP
// connect.
//
// Both transports run the same exchange: the sender keeps at most kWindow
// writes unacknowledged (the receiver acks its count every kAckEvery
// writes); the bulk runs of the two take turns, kRounds each, and the best
// of each counts. Paced writes (one per kPacedGapUs) give the latency, also
// in turns, the lowest median of each counting. The session's receiver is a
// channel receive callback, the way the AV layer reads; a second latency run
// reads with ZOLT_Session_Read (time-out 1000 ms).
//
// Parallel sessions: kParallel sessions between the same two libraries, a
// writer thread and a reader thread (ZOLT_Session_Read) each, the same
// exchange on every session at once, against one session alone (same total
// of writes), in turns.
//
//   bench_kestrix_session_veth            (as root: the whole run, ~40 s)
//
// Another benchmark may run the two ends in namespaces of its own as its
// reference: "device", then "client <device address> bulk", which runs only
// the bulk turns (session with the receive callback, and plain UDP); the
// device prints a "RESULT K ..." / "RESULT U ..." line per turn.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "kx_lan_device.h"
#include "veth_pair_run.h"

using vethbench::NowNs;

namespace {

const char *kUid = "BENCHSESSIONDEV00001";
constexpr int kWrite = 1388;
constexpr int kWindow = 64;
constexpr int kAckEvery = 16;
constexpr int kBulkWrites = 60000;  // 83 MB per turn
constexpr int kPacedWrites = 1000;
constexpr int kParallel = 8;
constexpr int kParallelWrites = 96000;  // per turn, shared by the sessions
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
    uint8_t tag;  // report: 'U' plain UDP, 'K' session callback, 'R' session read,
                  // '1' one session alone, 'P' parallel sessions
    uint8_t pad[2];
    uint64_t sent_ns;
};

// ---- receiving end (device) ------------------------------------------------

// CPU ticks of every thread of this process, by thread id.
std::map<int, long> threadTicks()
{
    std::map<int, long> out;
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
        FILE *f = fopen(path, "r");
        if (!f) continue;
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char *p = strrchr(buf, ')');  // fields after the name
        long ut = 0, st = 0;
        if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &ut, &st) == 2)
            out[tid] = ut + st;
    }
    closedir(d);
    return out;
}

// Counts and times what arrives; prints one RESULT line per report.
class Sink {
public:
    // Answers the count to acknowledge to this source (a session id, or
    // kUdpSource), 0 for none.
    static constexpr int kUdpSource = 64;
    uint32_t take(const uint8_t *p, int len, uint64_t now, int source)
    {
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
            if (bulk_ == 0) ticks_ = threadTicks();
            if (bulk_ == 0 || s.sent_ns < first_sent_) first_sent_ = s.sent_ns;
            last_arrival_ = now;
            bytes_ += uint64_t(len);
            bulk_lat_.push_back(lat_us);
            ++bulk_;
            uint32_t n = ++per_source_[source < 0 || source > kUdpSource ? kUdpSource : source];
            return n % kAckEvery == 0 ? n : 0;
        }
        if (s.phase == kPaced) {
            ++paced_;
            paced_lat_.push_back(lat_us);
        }
        return 0;
    }

private:
    void report(uint8_t tag)
    {
        double secs = double(last_arrival_ - first_sent_) / 1e9;
        // The busiest thread of the receiving process over the bulk turn.
        long busiest = 0;
        for (const auto &t : threadTicks()) {
            auto was = ticks_.find(t.first);
            busiest = std::max(busiest, t.second - (was == ticks_.end() ? 0 : was->second));
        }
        double busy = bulk_ && secs > 0 ? 100.0 * double(busiest) / double(sysconf(_SC_CLK_TCK)) / secs : 0;
        printf("RESULT %c mbps %.2f writes %u paced %u bulk_p50 %.1f bulk_p99 %.1f paced_p50 %.1f paced_p99 %.1f"
               " busiest_thread_pct %.0f\n",
               tag, secs > 0 ? double(bytes_) / 1e6 / secs : 0, bulk_, paced_, vethbench::Quantile(bulk_lat_, 0.5),
               vethbench::Quantile(bulk_lat_, 0.99), vethbench::Quantile(paced_lat_, 0.5),
               vethbench::Quantile(paced_lat_, 0.99), busy);
        fflush(stdout);
        bulk_ = paced_ = 0;
        for (uint32_t &n : per_source_) n = 0;
        bytes_ = 0;
        bulk_lat_.clear();
        paced_lat_.clear();
    }

    std::mutex mu_;
    uint32_t bulk_ = 0, paced_ = 0;
    uint32_t per_source_[kUdpSource + 1] = {};
    uint64_t bytes_ = 0, first_sent_ = 0, last_arrival_ = 0;
    std::vector<double> bulk_lat_, paced_lat_;
    std::map<int, long> ticks_;
};

Sink gSink;
std::atomic<bool> gStop{false};

void onSessionData(int sid, unsigned char ch, char *data, int len, int)
{
    if (!data) return;
    uint32_t ack = gSink.take(reinterpret_cast<uint8_t *>(data), len, NowNs(), sid);
    if (ack) ZOLT_Session_Write(sid, reinterpret_cast<const char *>(&ack), 4, ch);
}

void udpSink()
{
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
        uint32_t ack = gSink.take(buf, int(n), NowNs(), Sink::kUdpSource);
        if (ack) sendto(s, &ack, 4, 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
    close(s);
}

void tcpAcceptor()
{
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
void sessionReader(int sid)
{
    char buf[2048];
    while (!gStop) {
        int r = ZOLT_Session_Read(sid, buf, sizeof buf, 1000, 0);
        if (r == ZOLT_ER_TIMEOUT) continue;
        if (r < 0) break;
        uint32_t ack = gSink.take(reinterpret_cast<uint8_t *>(buf), r, NowNs(), sid);
        if (ack) ZOLT_Session_Write(sid, reinterpret_cast<const char *>(&ack), 4, 0);
    }
}

// Hands out sessions until the client says it is done. Each session is
// asked for its mode with one byte: 'C' callback receiver, 'R' blocking
// reads, anything else (or nothing: a connect-time probe) just waits for the
// close. The device answers 'A' once its receiver is in place.
int runDevice()
{
    if (!KxLanDeviceLogin(kUid)) return 1;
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

// What the receiver acknowledged on one session (or on plain UDP). A sender
// with a full window sleeps until an acknowledgement arrives, so that
// waiting senders leave the CPUs to the receivers.
struct Acks {
    std::atomic<uint32_t> acked{0};
    std::atomic<bool> report{false};
    std::mutex mu;
    std::condition_variable cv;
    void note(const uint8_t *p, int len)
    {
        if (len != 4) return;
        uint32_t a;
        memcpy(&a, p, 4);
        {
            std::lock_guard<std::mutex> l(mu);
            if (a == 0xFFFFFFFFu)
                report = true;
            else if (a > acked)
                acked = a;
        }
        cv.notify_all();
    }
    // Waits until fewer than kWindow of the first `sent` are unacknowledged,
    // at most until `deadline_ns`.
    void waitWindow(uint32_t sent, uint64_t deadline_ns)
    {
        std::unique_lock<std::mutex> l(mu);
        while (sent - acked.load() >= uint32_t(kWindow)) {
            uint64_t now = NowNs();
            if (now >= deadline_ns) return;
            cv.wait_for(l, std::chrono::nanoseconds(deadline_ns - now));
        }
    }
};
Acks gUdpAcks;
Acks gSessionAcks[128];  // by session id

void onAck(int sid, unsigned char, char *data, int len, int)
{
    if (data && sid >= 0 && sid < 128) gSessionAcks[sid].note(reinterpret_cast<uint8_t *>(data), len);
}

// The windowed bulk writes of one sender: at most kWindow unacknowledged.
template <class Send>
void bulkWrites(Send send, Acks &acks, uint8_t tag, uint32_t count)
{
    uint8_t buf[kWrite];
    for (int i = 0; i < kWrite; ++i) buf[i] = uint8_t(i * 7);
    Stamp s{};
    s.phase = kBulk;
    s.tag = tag;
    for (uint32_t k = 0; k < count; ++k) {
        // A lost write leaves the count behind for good: after 200 ms of a
        // full window the sender goes on.
        if (k - acks.acked.load() >= uint32_t(kWindow)) acks.waitWindow(k, NowNs() + 200000000u);
        s.seq = k;
        s.sent_ns = NowNs();
        memcpy(buf, &s, sizeof s);
        send(buf, kWrite);
    }
}

// One exchange over a transport: bulk with a window and/or paced writes,
// then the report.
template <class Send>
void exchange(Send send, Acks &acks, uint8_t tag, bool bulk, bool paced)
{
    uint8_t buf[kWrite];
    for (int i = 0; i < kWrite; ++i) buf[i] = uint8_t(i * 7);
    Stamp s{};
    acks.acked = 0;
    acks.report = false;
    auto put = [&](uint8_t phase, uint32_t seq) {
        s.seq = seq;
        s.phase = phase;
        s.tag = tag;
        s.sent_ns = NowNs();
        memcpy(buf, &s, sizeof s);
        return send(buf, kWrite);
    };
    if (bulk) {
        bulkWrites(send, acks, tag, kBulkWrites);
        usleep(100000);
    }
    uint64_t t = NowNs();
    for (uint32_t k = 0; paced && k < uint32_t(kPacedWrites); ++k) {
        t += kPacedGapUs * 1000ull;
        vethbench::SleepUntilNs(t);
        put(kPaced, k);
    }
    usleep(100000);
    for (int i = 0; i < 50 && !acks.report; ++i) {
        put(kReport, 0);
        usleep(20000);
    }
}

// Bulk writes on `n` sessions at once, a thread each, kParallelWrites in all;
// the report goes on the first session once every writer is done.
void parallelTurn(const std::vector<int> &sids, int n, uint8_t tag)
{
    for (int i = 0; i < n; ++i) {
        gSessionAcks[sids[i]].acked = 0;
        gSessionAcks[sids[i]].report = false;
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < n; ++i) {
        int sid = sids[i];
        writers.emplace_back([sid, n, tag] {
            auto send = [sid](const uint8_t *p, int len) {
                return ZOLT_Session_Write(sid, reinterpret_cast<const char *>(p), len, 0) == len;
            };
            bulkWrites(send, gSessionAcks[sid], tag, uint32_t(kParallelWrites / n));
        });
    }
    for (auto &t : writers) t.join();
    usleep(100000);
    Stamp s{};
    s.phase = kReport;
    s.tag = tag;
    uint8_t buf[kWrite] = {};
    memcpy(buf, &s, sizeof s);
    for (int i = 0; i < 50 && !gSessionAcks[sids[0]].report; ++i) {
        ZOLT_Session_Write(sids[0], reinterpret_cast<const char *>(buf), kWrite, 0);
        usleep(20000);
    }
}

double median(std::vector<double> v) { return vethbench::Quantile(std::move(v), 0.5); }

int runClient(const char *device_ip, bool bulkOnly)
{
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
    for (int i = 0; i < kConnects && !bulkOnly; ++i) {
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
    for (int i = 0; i < kConnects && !bulkOnly; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = dev;
        a.sin_port = htons(kTcpPort);
        uint64_t t0 = NowNs();
        int r = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        uint64_t t1 = NowNs();
        close(s);
        if (r == 0) tcp_ms.push_back(double(t1 - t0) / 1e6);
    }
    printf("CONNECT kx_median_ms %.3f kx_count %zu tcp_median_ms %.3f\n", median(kx_ms), kx_ms.size(), median(tcp_ms));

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
            if (n > 0) gUdpAcks.note(b, int(n));
        }
    });

    // The session, read by a callback, then by ZOLT_Session_Read. Bulk and
    // paced runs take turns with UDP, kRounds each, so that load from
    // elsewhere on the machine hits both alike; the best of each counts.
    auto open = [](char mode) {
        int sid = ZOLT_Connect_ByUID(kUid);
        if (sid < 0) {
            printf("CONNECT_ERROR %d\n", sid);
            return -1;
        }
        ZOLT_Session_Write(sid, &mode, 1, 0);
        char a = 0;
        if (ZOLT_Session_Read(sid, &a, 1, 5000, 0) != 1 || a != 'A') {
            printf("SESSION_ERROR no answer\n");
            ZOLT_Session_Close(sid);
            return -1;
        }
        ZOLT_Session_Set_Channel_RcvCb(sid, 0, onAck, ZOLT_CALL_GUARD);
        return sid;
    };
    for (char mode : {'C', 'R'}) {
        int sid = open(mode);
        if (sid < 0) break;
        auto kxSend = [&](const uint8_t *p, int n) {
            return ZOLT_Session_Write(sid, reinterpret_cast<const char *>(p), n, 0) == n;
        };
        for (int round = 0; round < kRounds; ++round) {
            if (mode == 'C') {
                exchange(udpSend, gUdpAcks, 'U', true, false);
                exchange(kxSend, gSessionAcks[sid], 'K', true, false);
                if (bulkOnly) continue;
                exchange(udpSend, gUdpAcks, 'U', false, true);
            }
            exchange(kxSend, gSessionAcks[sid], mode == 'C' ? 'K' : 'R', false, true);
        }
        ZOLT_Session_Close(sid);
        if (bulkOnly) break;
    }

    // Parallel sessions against one alone. Each session is read by its own
    // thread with ZOLT_Session_Read, which also acknowledges: the way an
    // application spreads the work of many sessions over its threads.
    std::vector<int> sids;
    for (int i = 0; i < kParallel && !bulkOnly; ++i) {
        int sid = open('R');
        if (sid < 0) break;
        sids.push_back(sid);
    }
    if (int(sids.size()) == kParallel) {
        for (int round = 0; round < kRounds; ++round) {
            parallelTurn(sids, 1, '1');
            parallelTurn(sids, kParallel, 'P');
        }
    }
    for (int sid : sids) ZOLT_Session_Close(sid);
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

void printRow(const char *what, double value, double ref, const char *unit)
{
    printf("  %-44s %10.2f %-5s reference %10.2f  ratio %.2f\n", what, value, unit, ref, ref > 0 ? value / ref : 0);
}

int runBench()
{
    if (!vethbench::CanRun("bench_kestrix_session_veth")) return 0;
    vethbench::PairOutput out = vethbench::RunPair({}, {}, 120000);
    if (!out.ok) {
        fprintf(stderr, "run failed: %s\n--- device\n%s--- client\n%s", out.why.c_str(), out.device.c_str(),
                out.client.c_str());
        return 1;
    }
    // Per transport: the bulk turn with the best throughput, and the paced
    // turn with the lowest median.
    auto lines = [&](char tag, bool paced) {
        std::vector<std::string> all;
        size_t at = 0;
        std::string key = std::string("RESULT ") + tag + " ";
        while ((at = out.device.find(key, at)) != std::string::npos) {
            std::string l = out.device.substr(at, out.device.find('\n', at) - at);
            at += key.size();
            if (vethbench::Field(l, paced ? "paced" : "writes") > 0) all.push_back(l);
        }
        return all;
    };
    auto pick = [&](char tag, bool paced) {
        std::string best;
        for (const std::string &l : lines(tag, paced)) {
            if (best.empty() || (paced ? vethbench::Field(l, "paced_p50") < vethbench::Field(best, "paced_p50")
                                       : vethbench::Field(l, "mbps") > vethbench::Field(best, "mbps")))
                best = l;
        }
        return best;
    };
    auto turns = [&](char tag, bool paced = false) {
        std::string all;
        for (const std::string &l : lines(tag, paced)) {
            char b[64];
            if (paced)
                snprintf(b, sizeof b, " %.0f", vethbench::Field(l, "paced_p50"));
            else
                snprintf(b, sizeof b, " %.0f (%.0f%%)", vethbench::Field(l, "mbps"),
                         vethbench::Field(l, "busiest_thread_pct"));
            all += b;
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
           "reference: plain UDP, same exchange, same veth, same run\n",
           kWrite, kWindow, kAckEvery);
    printf("  bulk, best of %d turns each: %.0f of %d writes arrived by session, %.0f by UDP\n", kRounds,
           Field(k, "writes"), kBulkWrites, Field(u, "writes"));
    printf("  bulk turns, MB/s (busiest receiving thread, %% of a core): session%s, UDP%s\n", turns('K').c_str(),
           turns('U').c_str());
    printf("  paced turns, p50 us: session%s, UDP%s\n", turns('K', true).c_str(), turns('U', true).c_str());
    printRow("throughput, session (receive callback)", Field(k, "mbps"), Field(u, "mbps"), "MB/s");
    printRow("one-way latency p50, paced 1/500us, callback", Field(kp, "paced_p50"), Field(up, "paced_p50"), "us");
    printRow("one-way latency p99, paced 1/500us, callback", Field(kp, "paced_p99"), Field(up, "paced_p99"), "us");
    printRow("one-way latency p50, paced, ZOLT_Session_Read", Field(r, "paced_p50"), Field(up, "paced_p50"), "us");
    printRow("one-way latency p99, paced, ZOLT_Session_Read", Field(r, "paced_p99"), Field(up, "paced_p99"), "us");
    printRow("one-way latency p50 under bulk load", Field(k, "bulk_p50"), Field(u, "bulk_p50"), "us");
    printRow("one-way latency p99 under bulk load", Field(k, "bulk_p99"), Field(u, "bulk_p99"), "us");
    std::string one = pick('1', false), par = pick('P', false);
    printf("  %d sessions at once against one alone, %d writes per turn in all, best of %d turns each:\n", kParallel,
           kParallelWrites, kRounds);
    printf("  turns, MB/s: %d sessions%s, one session%s\n", kParallel, turns('P').c_str(), turns('1').c_str());
    printRow("throughput, all sessions together", Field(par, "mbps"), Field(one, "mbps"), "MB/s");
    printf("  LAN connect by UID, median of %d (%.0f made)    %10.2f ms    reference TCP connect %.3f ms  ratio %.0f\n",
           kConnects, Field(out.client, "kx_count"), Field(out.client, "kx_median_ms"),
           Field(out.client, "tcp_median_ms"), Field(out.client, "kx_median_ms") / Field(out.client, "tcp_median_ms"));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "device") == 0) return runDevice();
    if (argc >= 3 && strcmp(argv[1], "client") == 0)
        return runClient(argv[2], argc >= 4 && strcmp(argv[3], "bulk") == 0);
    return runBench();
}
