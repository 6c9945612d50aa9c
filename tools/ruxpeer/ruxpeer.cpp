// ruxpeer: one end of a RUX2 stream for tests and benchmarks across processes
// and network namespaces.
//
//   ruxpeer listen  --bind IP:PORT [--timeout-s T] [--echo]
//                   [--save-dir DIR] [--file-sink]
//   ruxpeer connect --to IP:PORT (--bytes N | --duration-s D | --pingpong N | --file PATH)
//                   [--rtts FILE] [--record R] [--seed S] [--sdk] [--timeout-s T] [--verbose]
//   both: [--window PACKETS] [--float BYTES] [--no-hash] [--stats] [--gen 1|2]
//         [--relay IP:PORT --channel NAME]
//   ruxpeer serve   --bind IP:PORT [--bind2 IP:PORT] [--timeout-s T]
//   ruxpeer punch   --bind IP:PORT --server IP:PORT --name LOCAL --peer PEER [--timeout-s T]
//
// The connecting side sends seeded records (each starts with its index, big-
// endian) through the SDK's retry loop (SendBuff, then Wait(100) on refusal),
// then the message "END <records> <bytes> <sha256>". The listener checks the
// order of the indexes, hashes what arrives and answers "OK <sha256>". Both
// print one summary line. --sdk drives the engine as the SDK does: its own
// bound socket handed over with Attach, float-data size 2048, time-outs
// (10, 2, 30). --pingpong sends N 64-byte records one at a time to a listener
// started with --echo and reports round-trip percentiles; each ping after the
// first leaves from the read callback of the pong before it, as the echo
// leaves from the listener's (the stream's callbacks are where a RUX
// application answers; a thread of its own waiting in between would add a
// hand-over of the application's, not of the stream). --rtts writes each round
// trip in order, its microseconds and when it started (seconds of the
// monotonic clock, as perf record -k CLOCK_MONOTONIC stamps its events).
//
// --relay/--channel: both ends open the channel at the relay (an engine run
// with serve) and the stream goes through it. --file sends one file with the
// stream's file transfer; the listener takes it into --save-dir (the folder is
// set when the offer comes; --file-sink also installs a file sink, which
// resumes a broken transfer). serve runs an engine that relays and answers
// rendezvous registrations (on a second port with --bind2) until SIGTERM or
// the time-out, then prints its CPU time. punch meets PEER through the
// rendezvous server, prints the peer address it learnt and proves the hole by
// exchanging raw datagrams with it. --gen 1 runs the first-generation
// engine (its wire format; the SDK's connect time-out of 5 s with --sdk).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rux_info.h"
#include "rux1_runtime.h"
#include "rux2_runtime.h"
#include "ruxlink2/ruxlink2.h"
#include "sha256.h"

using namespace RUX2;
using Clock = std::chrono::steady_clock;

namespace {

int g_gen = 2;

// An engine of the chosen generation.
IRuxlink *NewEngine() { return g_gen == 1 ? RUX1::CreateEngine() : RUX2::CreateRuxlink(); }
IRuxGlobalCfg *EngineCfg() { return g_gen == 1 ? RUX1::Rux1Library().Cfg() : RUX2::GetRuxGlobalCfg(); }

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

struct Options {
    std::string mode;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    HostPort relay;   // --relay
    HostPort bind2;   // serve: a second port
    HostPort server;  // punch: the rendezvous server
    std::string channel;
    std::string file;     // connect: the file to send
    std::string saveDir;  // listen: where offered files go
    bool fileSink = false;
    bool verbose = false;
    std::string name, peer;
    uint64_t bytes = 0;
    double duration = 0;
    int pingpong = 0;
    std::string rttsFile;  // connect --pingpong: every round trip, in order
    int record = 65536;
    uint64_t seed = 1;
    bool sdk = false;
    bool echo = false;
    bool stats = false;
    int window = 0;     // data window in packets (both ends must agree)
    int floatSize = 0;  // fixed float-data size; 0 = automatic
    bool nohash = false;
    double timeout = 120;
};

bool SplitHostPort(const std::string &s, HostPort *o)
{
    size_t c = s.rfind(':');
    if (c == std::string::npos) return false;
    o->host = s.substr(0, c);
    o->port = static_cast<uint16_t>(atoi(s.c_str() + c + 1));
    return true;
}

bool SplitHostPort(const std::string &s, Options *o)
{
    HostPort hp;
    if (!SplitHostPort(s, &hp)) return false;
    o->host = hp.host;
    o->port = hp.port;
    return true;
}

std::string AddrText(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string HashFile(const std::string &path, uint64_t *bytes)
{
    Sha256 sha;
    *bytes = 0;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "missing";
    std::vector<unsigned char> buf(1 << 16);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
        sha.Update(buf.data(), n);
        *bytes += n;
    }
    fclose(f);
    return sha.HexDigest();
}

// The file callbacks of either end: a resume is taken whenever one is offered.
class FileSide : public IRuxFSink {
public:
    int OnFileOffer(const RuxFileInfo *, int canResume) override { return canResume != 0 ? 2 : 1; }
    void OnFileStart(const char *, int) override {}
    void OnFileAbort(int readSide) override
    {
        Note([&] { aborted = readSide != 0 ? 1 : 2; });
    }
    void OnFileDone(const char *path, int isSend) override
    {
        Note([&] {
            done = true;
            donePath = path;
            (void)isSend;
        });
    }
    void OnFileResume(long long pos, int) override
    {
        Note([&] { resumedAt = pos; });
    }
    void OnFileReadBytes(long long) override {}
    void OnFileSendBytes(long long) override {}
    void OnFileSendData(const unsigned char *, long long) override {}
    void OnFileReadData(const unsigned char *, long long) override {}
    int OnFileOverwrite(const RuxFileInfo *) override { return 0; }
    void OnFileError(int) override
    {
        Note([&] { errors++; });
    }
    void OnFileCancelled(int) override {}

    template <typename F>
    void Note(F f)
    {
        std::lock_guard<std::mutex> g(m);
        f();
        cv.notify_all();
    }
    bool Wait(double seconds)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::duration<double>(seconds),
                           [&] { return done || aborted != 0 || errors > 0; });
    }

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int aborted = 0;
    int errors = 0;
    long long resumedAt = -1;
    std::string donePath;
};

uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

void FillRecord(std::vector<unsigned char> &r, uint32_t index, uint64_t seed)
{
    uint64_t x = Mix(seed ^ (static_cast<uint64_t>(index) << 20));
    for (size_t i = 0; i < r.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        size_t n = std::min<size_t>(8, r.size() - i);
        memcpy(r.data() + i, &x, n);
    }
    if (r.size() >= 4) {
        r[0] = static_cast<unsigned char>(index >> 24);
        r[1] = static_cast<unsigned char>(index >> 16);
        r[2] = static_cast<unsigned char>(index >> 8);
        r[3] = static_cast<unsigned char>(index);
    }
}

double CpuSeconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Peer : public IRuxTcpSink {
public:
    explicit Peer(const Options &o) : opt_(o) {}

    void OnStreamConnect(IRuxTcp *t, int code) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (stream_ == nullptr || t == stream_) {
            stream_ = t;
            connectedAt_ = Clock::now();
            cpuAtConnect_ = CpuSeconds();
            connectCode_ = code;
            if (code == 0 && opt_.sdk) {
                t->SetFloatDataSize(2048);
                t->SetTimeOut(10, 2, 30);
            }
            if (code == 0 && opt_.floatSize > 0) {
                t->EnableAutoAjustBuffs(0);
                t->SetFloatDataSize(opt_.floatSize);
            }
        }
        cv_.notify_all();
    }
    void OnFileStreamConnect(IRuxTcp *t, int) override
    {
        if (!opt_.saveDir.empty()) t->SetSaveFileDir(&opt_.saveDir[0]);
        if (opt_.fileSink) t->SetFSink(&files_);
    }
    void OnStreamBroken(IRuxTcp *t) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (t == stream_) broken_ = true;
        cv_.notify_all();
    }
    void OnStreamRead(IRuxTcp *t, unsigned char *d, int n) override
    {
        if (opt_.echo) {
            t->SendBuff(d, n);
            return;
        }
        if (pingsLeft_ > 0) {
            OnPong(t);
            return;
        }
        if (n >= 4) {
            uint32_t idx = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
            if (idx != nextIndex_) ++disorder_;
            nextIndex_ = idx + 1;
        }
        if (!opt_.nohash) sha_.Update(d, static_cast<size_t>(n));
        if (bytes_ == 0) firstByte_ = Clock::now();
        bytes_ += static_cast<uint64_t>(n);
        if (firstMiBMs_ < 0 && bytes_ >= 1048576)
            firstMiBMs_ = std::chrono::duration<double, std::milli>(Clock::now() - connectedAt_).count();
        ++records_;
        std::lock_guard<std::mutex> g(m_);
        MaybeReply(t);
    }

    // Messages and data travel on separate channels: the end notice may
    // overtake the last records, so the answer waits for all announced bytes.
    void MaybeReply(IRuxTcp *t)
    {
        if (!endSeen_ || replied_ || bytes_ < expectBytes_) return;
        replied_ = true;
        mySha_ = sha_.HexDigest();
        std::string reply = "OK " + mySha_;
        t->SendMsg(reinterpret_cast<unsigned char *>(&reply[0]), static_cast<int>(reply.size()));
        endAt_ = Clock::now();
        cv_.notify_all();
    }
    void OnStreamMsgRead(IRuxTcp *t, unsigned char *d, int n) override
    {
        std::string msg(reinterpret_cast<char *>(d), static_cast<size_t>(n));
        std::lock_guard<std::mutex> g(m_);
        if (msg.compare(0, 4, "END ") == 0) {
            unsigned long long recs = 0, bytes = 0;
            if (sscanf(msg.c_str() + 4, "%llu %llu", &recs, &bytes) == 2) expectBytes_ = bytes;
            endSeen_ = true;
            MaybeReply(t);
        } else if (msg.compare(0, 3, "OK ") == 0) {
            reply_ = msg.substr(3);
        }
        cv_.notify_all();
    }
    void OnStreamMsgWrite(IRuxTcp *, unsigned char *d, int n) override
    {
        std::string msg(reinterpret_cast<char *>(d), static_cast<size_t>(n));
        std::lock_guard<std::mutex> g(m_);
        if (msg.compare(0, 3, "OK ") == 0) replyDelivered_ = true;
        cv_.notify_all();
    }

    int Listen(IRuxlink *e)
    {
        if (!opt_.saveDir.empty()) return ListenFile();
        std::unique_lock<std::mutex> g(m_);
        bool done = cv_.wait_for(g, std::chrono::duration<double>(opt_.timeout),
                                 [&] { return (replyDelivered_ && replied_) || broken_; });
        if (opt_.echo) return 0;
        double span = std::chrono::duration<double>(endAt_ - firstByte_).count();
        printf("RECEIVED records=%llu bytes=%llu sha256=%s disorder=%llu seconds=%.3f rate=%.2fMB/s "
               "first_mib_ms=%.1f cpu_s=%.3f\n",
               static_cast<unsigned long long>(records_), static_cast<unsigned long long>(bytes_), mySha_.c_str(),
               static_cast<unsigned long long>(disorder_), span,
               span > 0 ? static_cast<double>(bytes_) / 1048576.0 / span : 0.0, firstMiBMs_,
               CpuSeconds() - cpuAtConnect_);
        fflush(stdout);
        (void)e;
        return done && replied_ ? 0 : 1;
    }

    int Connect(IRuxlink *e)
    {
        auto start = Clock::now();
        char *channel = opt_.channel.empty() ? nullptr : const_cast<char *>(opt_.channel.c_str());
        IRuxTcp *t = e->Connect(channel != nullptr ? nullptr : const_cast<char *>(opt_.host.c_str()), opt_.port, 0, 0,
                                0, 50, channel, nullptr, nullptr);
        if (t == nullptr) return Fail("no stream");
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait_for(g, std::chrono::seconds(15), [&] { return stream_ != nullptr; });
            if (stream_ == nullptr || connectCode_ != 0) {
                printf("CONNECT code=%d\n", stream_ != nullptr ? connectCode_ : -1);
                return 1;
            }
        }
        double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!opt_.file.empty()) return SendOneFile(t, connectMs);
        if (opt_.pingpong > 0) return PingPong(t, connectMs);
        return Stream(t, connectMs);
    }

private:
    // Waits for one offered file; the folder was set when the offer came.
    int ListenFile()
    {
        bool ok = files_.Wait(opt_.timeout) && files_.done;
        uint64_t bytes = 0;
        std::string sha = ok ? HashFile(files_.donePath, &bytes) : "-";
        printf("FILERECEIVED ok=%d path=%s bytes=%llu sha256=%s resumed=%lld cpu_s=%.3f\n", ok ? 1 : 0,
               files_.donePath.c_str(), static_cast<unsigned long long>(bytes), sha.c_str(), files_.resumedAt,
               CpuSeconds() - cpuAtConnect_);
        fflush(stdout);
        // The completion notice must leave before the engine goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ok ? 0 : 1;
    }

    int SendOneFile(IRuxTcp *t, double connectMs)
    {
        t->SetFSink(&files_);
        auto start = Clock::now();
        double cpu0 = CpuSeconds();
        if (t->SendFile(&opt_.file[0]) == 0) return Fail("file not offered");
        bool ok = files_.Wait(opt_.timeout) && files_.done;
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        uint64_t bytes = 0;
        std::string sha = HashFile(opt_.file, &bytes);
        printf("FILESENT ok=%d bytes=%llu sha256=%s seconds=%.3f rate=%.2fMB/s resumed=%lld cpu_s=%.3f "
               "connect_ms=%.1f\n",
               ok ? 1 : 0, static_cast<unsigned long long>(bytes), sha.c_str(), seconds,
               static_cast<double>(bytes) / 1048576.0 / seconds, files_.resumedAt, CpuSeconds() - cpu0, connectMs);
        fflush(stdout);
        return ok ? 0 : 1;
    }

    int Fail(const char *why)
    {
        printf("FAILED %s\n", why);
        fflush(stdout);
        return 1;
    }

    bool Offer(IRuxTcp *t, std::vector<unsigned char> &r, Clock::time_point end)
    {
        while (t->IsConnected() != 0) {
            if (t->SendBuff(r.data(), static_cast<int>(r.size())) != 0) return true;
            if (Clock::now() > end) return false;
            t->GetWaitEvent()->Wait(100);
        }
        return false;
    }

    int Stream(IRuxTcp *t, double connectMs)
    {
        Sha256 sha;
        std::vector<unsigned char> rec;
        uint64_t sent = 0;
        uint32_t index = 0;
        auto start = Clock::now();
        double cpu0 = CpuSeconds();
        auto hardEnd = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.timeout));
        auto stopAt =
            opt_.duration > 0
                ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.duration))
                : hardEnd;
        double firstMiB = -1;
        auto nextStats = start + std::chrono::seconds(1);
        while (Clock::now() < stopAt && (opt_.bytes == 0 || sent < opt_.bytes)) {
            uint64_t left = opt_.bytes == 0 ? static_cast<uint64_t>(opt_.record) : opt_.bytes - sent;
            size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(opt_.record), left));
            if (!opt_.nohash || rec.size() != want) {
                rec.resize(want);
                FillRecord(rec, index, opt_.seed);
            } else if (want >= 4) {
                // Without hashes the content is not checked: only the index changes,
                // so the benchmark counts the transport's work, as its TCP reference does.
                rec[0] = static_cast<unsigned char>(index >> 24);
                rec[1] = static_cast<unsigned char>(index >> 16);
                rec[2] = static_cast<unsigned char>(index >> 8);
                rec[3] = static_cast<unsigned char>(index);
            }
            if (!Offer(t, rec, hardEnd)) return Fail("send refused until the time-out or the stream broke");
            if (!opt_.nohash) sha.Update(rec.data(), rec.size());
            sent += rec.size();
            if (opt_.stats && Clock::now() > nextStats) {
                nextStats += std::chrono::seconds(1);
                CRuxInfo *in = static_cast<CRuxInfo *>(t->GetRuxInfo());
                fprintf(stderr, "stats rate=%lld wnd=%lld rtt=%lld minrtt=%lld float=%d sent=%lld resends=%lld\n",
                        (long long)(int64_t)in->sendRate, (long long)(int64_t)in->windowPackets,
                        (long long)(int64_t)in->rtt, (long long)(int64_t)in->minRtt, t->GetFloatDataSize(),
                        (long long)(int64_t)in->transmissions, (long long)(int64_t)in->resends);
            }
            ++index;
            if (firstMiB < 0 && sent >= 1048576)
                firstMiB = std::chrono::duration<double, std::milli>(Clock::now() - start).count() + connectMs;
        }
        std::string digest = sha.HexDigest();
        std::string end = "END " + std::to_string(index) + " " + std::to_string(sent) + " " + digest;
        t->SendMsg(reinterpret_cast<unsigned char *>(&end[0]), static_cast<int>(end.size()));
        std::unique_lock<std::mutex> g(m_);
        bool got =
            cv_.wait_for(g, std::chrono::duration<double>(opt_.timeout), [&] { return !reply_.empty() || broken_; });
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = CpuSeconds() - cpu0;
        CRuxInfo *info = static_cast<CRuxInfo *>(t->GetRuxInfo());
        printf("SENT records=%u bytes=%llu sha256=%s reply=%s seconds=%.3f rate=%.2fMB/s first_mib_ms=%.1f "
               "cpu_s=%.3f connect_ms=%.1f resends=%lld transmissions=%lld\n",
               index, static_cast<unsigned long long>(sent), digest.c_str(), got ? reply_.c_str() : "-", seconds,
               static_cast<double>(sent) / 1048576.0 / seconds, firstMiB, cpu, connectMs,
               static_cast<long long>(static_cast<int64_t>(info->resends)),
               static_cast<long long>(static_cast<int64_t>(info->transmissions)));
        fflush(stdout);
        return got && reply_ == digest ? 0 : 1;
    }

    // On the stream's worker: the pong's round trip, then the next ping.
    void OnPong(IRuxTcp *t)
    {
        auto now = Clock::now();
        rtts_.push_back(std::chrono::duration<double, std::micro>(now - pingAt_).count());
        starts_.push_back(std::chrono::duration<double>(pingAt_.time_since_epoch()).count());
        if (--pingsLeft_ > 0) {
            pingAt_ = Clock::now();
            if (t->SendBuff(ping_.data(), static_cast<int>(ping_.size())) != 0) return;
            pingRefused_ = true;  // a 64-byte record never finds the queue full
        }
        std::lock_guard<std::mutex> g(m_);
        pingsDone_ = true;
        cv_.notify_all();
    }

    int PingPong(IRuxTcp *t, double connectMs)
    {
        ping_.assign(64, 0x5A);
        rtts_.reserve(static_cast<size_t>(opt_.pingpong));
        starts_.reserve(static_cast<size_t>(opt_.pingpong));
        pingsLeft_ = opt_.pingpong;
        auto hardEnd =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.timeout));
        pingAt_ = Clock::now();
        if (!Offer(t, ping_, hardEnd)) return Fail("ping refused");
        {
            // Bounded: a lost stream ends it by its break, a silent one by this.
            std::unique_lock<std::mutex> g(m_);
            if (!cv_.wait_until(g, hardEnd, [&] { return pingsDone_ || broken_; })) return Fail("no pong");
            if (!pingsDone_) return Fail("stream broke during the ping-pong");
        }
        if (pingRefused_) return Fail("ping refused");
        std::vector<double> &rtts = rtts_;
        if (!opt_.rttsFile.empty()) {
            FILE *f = fopen(opt_.rttsFile.c_str(), "w");
            if (f == nullptr) return Fail("cannot write the round trips");
            for (size_t i = 0; i < rtts.size(); ++i) fprintf(f, "%.1f %.9f\n", rtts[i], starts_[i]);
            fclose(f);
        }
        std::sort(rtts.begin(), rtts.end());
        printf("PINGPONG n=%zu p50_us=%.1f p99_us=%.1f connect_ms=%.1f\n", rtts.size(), rtts[rtts.size() / 2],
               rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)], connectMs);
        fflush(stdout);
        return 0;
    }

    Options opt_;
    FileSide files_;
    std::mutex m_;
    std::condition_variable cv_;
    IRuxTcp *stream_ = nullptr;
    int connectCode_ = -1;
    bool broken_ = false;
    Sha256 sha_;
    std::string mySha_;
    uint64_t bytes_ = 0, records_ = 0, disorder_ = 0;
    uint32_t nextIndex_ = 0;
    bool endSeen_ = false;
    bool replied_ = false;
    uint64_t expectBytes_ = 0;
    bool replyDelivered_ = false;
    std::string reply_;
    // Ping-pong: set before the first ping, then touched only by the stream's
    // worker (one callback at a time) until pingsDone_.
    std::vector<unsigned char> ping_;
    std::vector<double> rtts_;
    std::vector<double> starts_;
    int pingsLeft_ = 0;
    bool pingRefused_ = false;
    Clock::time_point pingAt_;
    bool pingsDone_ = false;  // under m_
    Clock::time_point firstByte_ = Clock::now(), endAt_ = Clock::now(), connectedAt_ = Clock::now();
    double firstMiBMs_ = -1;
    double cpuAtConnect_ = 0;
};

// serve: an engine that relays and answers rendezvous registrations.
int Serve(const Options &o)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any engine thread exists
    IRuxlink *e = NewEngine();
    if (!o.verbose) EngineCfg()->logOff = 1;
    if (e->Create(const_cast<char *>(o.host.c_str()), o.port) == 0 ||
        (!o.bind2.host.empty() && e->AddBinding(const_cast<char *>(o.bind2.host.c_str()), o.bind2.port) == 0)) {
        fprintf(stderr, "ruxpeer: cannot bind\n");
        e->Destroy();
        return 1;
    }
    double cpu0 = CpuSeconds();
    printf("READY %u\n", ntohs(reinterpret_cast<sockaddr_in *>(e->GetLocalAddr())->sin_port));
    fflush(stdout);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(o.timeout);
    ts.tv_nsec = 0;
    sigtimedwait(&stop, nullptr, &ts);
    printf("SERVED cpu_s=%.3f\n", CpuSeconds() - cpu0);
    fflush(stdout);
    e->Destroy();
    return 0;
}

// punch: meet the peer through the rendezvous server, then prove the hole.
class Puncher : public IRuxP2pSink, public IRuxUnkownPackSink {
public:
    void OnP2pResult(sockaddr peer, int result, char *, char *, long long) override
    {
        std::lock_guard<std::mutex> g(m);
        memcpy(&peer_, &peer, sizeof(peer_));
        result_ = result;
        cv.notify_all();
    }
    void OnUnkownData(sockaddr *from, unsigned char *data, long len) override
    {
        if (len < 6 || memcmp(data, "HELLO ", 6) != 0) return;  // the server's "1" answers too
        std::lock_guard<std::mutex> g(m);
        if (!got_) helloFrom_ = AddrText(*reinterpret_cast<sockaddr_in *>(from));
        got_ = true;
        cv.notify_all();
    }

    int Run(const Options &o)
    {
        IRuxlink *e = NewEngine();
        if (!o.verbose) EngineCfg()->logOff = 1;
        e->SetUnkownPackSink(this);
        if (e->Create(const_cast<char *>(o.host.c_str()), o.port) == 0) {
            e->Destroy();
            return 1;
        }
        IRuxP2pClient *c = e->GetP2pClient();
        c->SetSink(this);
        c->SetNatServer(const_cast<char *>(o.server.host.c_str()), o.server.port);
        c->ConnectServer(const_cast<char *>(o.name.c_str()), const_cast<char *>(o.peer.c_str()), 0);
        auto start = Clock::now();
        c->Start();
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::duration<double>(o.timeout), [&] { return result_ >= 0; });
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        printf("P2P result=%d peer=%s ms=%.1f\n", result_, AddrText(peer_).c_str(), ms);
        fflush(stdout);
        int rc = 1;
        if (result_ == 0) {
            // Both ends keep sending a while after hearing each other.
            std::string hello = "HELLO " + o.name;
            auto end = Clock::now() + std::chrono::seconds(5);
            int after = 0;
            while (Clock::now() < end && after < 5) {
                g.unlock();
                e->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&peer_), reinterpret_cast<unsigned char *>(&hello[0]),
                                  static_cast<int>(hello.size()));
                g.lock();
                cv.wait_for(g, std::chrono::milliseconds(100), [&] { return false; });
                if (got_) ++after;
            }
            printf("HELLO got=%d from=%s\n", got_ ? 1 : 0, helloFrom_.c_str());
            fflush(stdout);
            rc = got_ ? 0 : 1;
        }
        g.unlock();
        c->Stop();
        e->Destroy();
        return rc;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    sockaddr_in peer_{};
    int result_ = -1;
    bool got_ = false;
    std::string helloFrom_;
};

int Usage()
{
    fprintf(stderr, "usage: ruxpeer listen --bind IP:PORT [--timeout-s T] [--echo]\n"
                    "       ruxpeer connect --to IP:PORT (--bytes N | --duration-s D | --pingpong N | --file PATH)\n"
                    "               [--rtts FILE] [--record R] [--seed S] [--sdk] [--timeout-s T] [--gen 1|2]\n"
                    "       both: [--relay IP:PORT --channel NAME] listen: [--save-dir DIR] [--file-sink]\n"
                    "       ruxpeer serve --bind IP:PORT [--bind2 IP:PORT] [--timeout-s T]\n"
                    "       ruxpeer punch --bind IP:PORT --server IP:PORT --name LOCAL --peer PEER [--timeout-s T]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return Usage();
    Options o;
    bool verbose = false;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--bind" || a == "--to") {
            if (!SplitHostPort(next(), &o)) return Usage();
        } else if (a == "--relay") {
            if (!SplitHostPort(next(), &o.relay)) return Usage();
        } else if (a == "--bind2") {
            if (!SplitHostPort(next(), &o.bind2)) return Usage();
        } else if (a == "--server") {
            if (!SplitHostPort(next(), &o.server)) return Usage();
        } else if (a == "--channel") {
            o.channel = next();
        } else if (a == "--file") {
            o.file = next();
        } else if (a == "--save-dir") {
            o.saveDir = next();
        } else if (a == "--file-sink") {
            o.fileSink = true;
        } else if (a == "--name") {
            o.name = next();
        } else if (a == "--peer") {
            o.peer = next();
        } else if (a == "--bytes") {
            o.bytes = strtoull(next(), nullptr, 10);
        } else if (a == "--duration-s") {
            o.duration = atof(next());
        } else if (a == "--pingpong") {
            o.pingpong = atoi(next());
        } else if (a == "--rtts") {
            o.rttsFile = next();
        } else if (a == "--record") {
            o.record = atoi(next());
        } else if (a == "--seed") {
            o.seed = strtoull(next(), nullptr, 10);
        } else if (a == "--timeout-s") {
            o.timeout = atof(next());
        } else if (a == "--gen") {
            g_gen = atoi(next()) == 1 ? 1 : 2;
        } else if (a == "--sdk") {
            o.sdk = true;
        } else if (a == "--echo") {
            o.echo = true;
        } else if (a == "--window") {
            o.window = atoi(next());
        } else if (a == "--float") {
            o.floatSize = atoi(next());
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--no-hash") {
            o.nohash = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return Usage();
        }
    }
    if (o.record < 1) o.record = 1;
    o.verbose = verbose;
    if (o.mode == "serve") return Serve(o);
    if (o.mode == "punch") {
        Puncher p;
        return p.Run(o);
    }
    if ((o.relay.port == 0) != o.channel.empty()) return Usage();
    Peer peer(o);
    IRuxlink *e = NewEngine();
    if (!verbose) EngineCfg()->logOff = 1;  // keep standard output for the summary
    e->SetSink(&peer);
    {
        // A connecting peer listens to no written events (a file transfer
        // counts on them): its streams raise none. The first generation has
        // no word for it and always raises them.
        RuxCfg *pre = e->GetPreCreateRuxTcpCfg();
        pre->apply = 1;
        if (g_gen != 1 && o.mode == "connect" && o.file.empty()) pre->writeReport = 0;
        if (o.window > 0) pre->dataWindow = o.window;
    }
    int fd = -1;
    int rc = 1;
    if (o.mode == "listen") {
        if (e->Create(const_cast<char *>(o.host.c_str()), o.port) == 0) {
            fprintf(stderr, "ruxpeer: cannot bind %s:%u\n", o.host.c_str(), o.port);
            e->Destroy();
            return 1;
        }
        if (!o.channel.empty())
            e->GetRuxTrans()->OpenChannel(const_cast<char *>(o.relay.host.c_str()), o.relay.port,
                                          const_cast<char *>(o.channel.c_str()));
        printf("READY %u\n", ntohs(reinterpret_cast<sockaddr_in *>(e->GetLocalAddr())->sin_port));
        fflush(stdout);
        rc = peer.Listen(e);
    } else if (o.mode == "connect") {
        if (o.sdk) {
            // The SDK binds its own socket and hands it to the engine.
            e->Create(nullptr, 0);
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any;
            memset(&any, 0, sizeof(any));
            any.sin_family = AF_INET;
            bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any));
            e->Attach(fd);
            if (g_gen == 1) e->SetConnectTimeOut(5);
        } else if (e->Create(nullptr, 0) == 0) {
            e->Destroy();
            return 1;
        }
        if (!o.channel.empty())
            e->GetRuxTrans()->OpenChannel(const_cast<char *>(o.relay.host.c_str()), o.relay.port,
                                          const_cast<char *>(o.channel.c_str()));
        rc = peer.Connect(e);
        if (o.sdk) e->Dettach();
    } else {
        e->Destroy();
        return Usage();
    }
    e->Destroy();
    if (fd >= 0) close(fd);
    return rc;
}
