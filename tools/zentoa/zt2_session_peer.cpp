// One end of a second-generation session between two processes, for tests.
// The session comes from the test hook: both ends name each other's address
// and port and share the client random ID, as if a connect had made it.
//
//   zt2_session_peer <client|device> <local port> <peer host> <peer port> <command> ...
//
// Commands:
//   source <channel> <count> <seed> <bytes>
//       writes <count> packets of <bytes> (at most 1388) of seeded content,
//       a short pause every 8; prints "SENT <count> <failures>". Channel 32
//       is every channel in turn: packet k on channel k % 32.
//   sink <channel> <count> <seed> <bytes>
//       reads until <count> packets came or 3 s pass without one; checks
//       content and order; prints "GOT <packets> <bad> <lost> <gaps>
//       <channels>": lost counts the packets the library flagged as following
//       a loss, gaps the breaks in the numbering the reader saw, channels
//       those that got packets. Channel 32: a reader on each channel, each
//       checking its own share; a channel whose flags and gaps differ also
//       prints "CHANNEL <channel> <packets> <bad> <lost> <gaps>".
//   echo <channel> <lifetime ms>
//       writes every packet read on the channel back.
//   rsource <channel> <count> <seed>
//       reliable writes of numbered messages, waiting while the queue is
//       full; then waits until all are acknowledged; prints "RSENT <count>".
//   rsink <channel> <count> <seed>
//       reads <count> reliable messages; prints "RGOT <count> <bad>" (bad:
//       wrong content, a duplicate or a gap).
//   watch <alive timeout s> <lifetime ms>
//       status and receive callbacks on channels 0 and 2; prints
//       "EV S<code>" and "EV R<channel>:<code>" with a monotonic time.
//   close <delay ms>
//   rdt-source <channel> <bytes> <seed> <max write> [seconds]
//       an RDT channel that writes <bytes> of the seeded stream (0: no
//       limit) in random sizes 1..<max write>, stopping early after
//       <seconds> or at SIGUSR2; then RDT_Destroy. Prints "RDT_WROTE <bytes>
//       <code> <ms> <resent> <first sends> <cpu s>" and "RDT_DESTROY <rc>
//       <ms>". SIGUSR1 asks for 20 ZOLT_Session_Check calls, 50 ms apart:
//       "CHECKS <calls> <answers of 0> <p50 us> <max us>".
//   rdt-echo <channel> <lifetime ms> [bad after]
//       an RDT channel whose reads are written back until a read fails or
//       the lifetime ends; once <bad after> bytes are echoed, a frame head
//       without the "LTCP" mark follows. Prints "RDT_ECHO <bytes> <code>",
//       then RDT_Destroy as above.
//   rdt-sink <channel> <seed> <max read> [alive timeout s]
//       an RDT channel read in random sizes 1..<max read> and checked byte
//       by byte until a read fails; "RDT_AT <MiB>" at every MiB, then
//       "RDT_READ <bytes> <code> <intact> <end ms> <first ms> <last ms>
//       <cpu s>", then RDT_Destroy as above.
// Each prints "READY <sid>" once its session exists, "EXIT" at the end.
// RDT on channel 0 leaves that channel to the stream: the ends meet on 1.
// Times are CLOCK_MONOTONIC, which network namespaces share.
// Before any command the two ends meet: each sends "HI" on channel 0 until
// it has read the other's.

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rdt_api.h"
#include "rdt_internal.h"
#include "rdt_stream.h"
#include "zentoa_p2p.h"
#include "zt2_test_hooks.h"

namespace {

int gSid = -1;
std::mutex gOut;

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void say(const std::string &line)
{
    std::lock_guard<std::mutex> l(gOut);
    printf("%s\n", line.c_str());
    fflush(stdout);
}

// Packet k of a seeded stream: its number, then bytes derived from both.
void fill(uint8_t *p, int len, uint32_t k, uint32_t seed)
{
    for (int i = 0; i < len; ++i) p[i] = (uint8_t)(k * 131u + (uint32_t)i * 7u + seed * 17u);
    if (len >= 4) memcpy(p, &k, 4);
}

// Channel-0 packets that came during the meeting and were not greetings:
// the other end may start its command before this one has ended the
// meeting. The reads below take them first.
struct Early {
    std::string data;
    unsigned short seq;
    unsigned char lost;
};
std::deque<Early> gEarly;
unsigned char gMeetCh = 0;  // the channel of the greetings

bool meet()
{
    char buf[2048];
    uint64_t end = nowMs() + 20000, next_hi = 0;
    bool heard = false;
    int extra = 0;
    while (nowMs() < end) {
        if (nowMs() >= next_hi) {
            ZOLT_Session_Write(gSid, "HI", 2, gMeetCh);
            next_hi = nowMs() + 50;
            if (heard && ++extra >= 5) return true;  // a few more for the other end
        }
        unsigned short seq = 0;
        unsigned char lost = 0;
        int r = ZOLT_Session_Read_Check_Lost(gSid, buf, sizeof buf, 20, &seq, &lost, gMeetCh);
        if (r == 2 && memcmp(buf, "HI", 2) == 0)
            heard = true;
        else if (r > 0)
            gEarly.push_back({std::string(buf, (size_t)r), seq, lost});
    }
    return false;
}

// Reads past the greetings of the other end.
int readData(char *buf, int size, unsigned timeout, unsigned char ch, unsigned short *seq, unsigned char *lost)
{
    if (ch == gMeetCh && !gEarly.empty()) {
        const Early e = gEarly.front();
        gEarly.pop_front();
        int n = std::min(size, (int)e.data.size());
        memcpy(buf, e.data.data(), (size_t)n);
        if (seq) *seq = e.seq;
        if (lost) *lost = e.lost;
        return n;
    }
    for (;;) {
        int r = ZOLT_Session_Read_Check_Lost(gSid, buf, size, timeout, seq, lost, ch);
        if (!(ch == gMeetCh && r == 2 && memcmp(buf, "HI", 2) == 0)) return r;
    }
}

// Channel 32 stands for every channel: packet k goes on channel k % 32.
constexpr unsigned kChannels = 32;
constexpr unsigned char kEveryChannel = kChannels;

int cmdSource(unsigned char ch, uint32_t count, uint32_t seed, int bytes)
{
    uint8_t buf[1388];
    uint32_t failures = 0;
    for (uint32_t k = 0; k < count; ++k) {
        fill(buf, bytes, k, seed);
        const unsigned char on = ch == kEveryChannel ? (unsigned char)(k % kChannels) : ch;
        if (ZOLT_Session_Write(gSid, (const char *)buf, (unsigned)bytes, on) != bytes) ++failures;
        if (k % 8 == 7) usleep(1000);
    }
    say("SENT " + std::to_string(count) + " " + std::to_string(failures));
    return 0;
}

struct SinkCount {
    uint32_t packets = 0, bad = 0, lost = 0, gaps = 0;
};

// One channel's share of a seeded stream whose packet numbers step by
// `step` from `first`.
SinkCount sinkChannel(unsigned char ch, uint32_t first, uint32_t step, uint32_t count, uint32_t seed, int bytes)
{
    uint8_t buf[2048], want[1388];
    SinkCount c;
    uint32_t next = first;
    while (next < count) {
        unsigned short seq = 0;
        unsigned char l = 0;
        int r = readData((char *)buf, sizeof buf, 3000, ch, &seq, &l);
        if (r == ZOLT_ER_TIMEOUT) break;
        if (r <= 0) continue;
        uint32_t k = 0;
        memcpy(&k, buf, 4);
        fill(want, bytes, k, seed);
        if (r != bytes || k < next || k % step != first || memcmp(buf, want, (size_t)bytes) != 0) ++c.bad;
        c.gaps += k != next;
        c.lost += l;
        next = k + step;
        ++c.packets;
    }
    return c;
}

int cmdSink(unsigned char ch, uint32_t count, uint32_t seed, int bytes)
{
    std::vector<SinkCount> counts(ch == kEveryChannel ? kChannels : 1);
    if (ch == kEveryChannel) {
        std::vector<std::thread> readers;
        for (unsigned c = 0; c < kChannels; ++c)
            readers.emplace_back(
                [&, c] { counts[c] = sinkChannel((unsigned char)c, c, kChannels, count, seed, bytes); });
        for (std::thread &t : readers) t.join();
    } else {
        counts[0] = sinkChannel(ch, 0, 1, count, seed, bytes);
    }
    SinkCount all;
    uint32_t channels = 0;
    for (const SinkCount &c : counts) {
        if (c.lost != c.gaps)
            say("CHANNEL " + std::to_string(&c - counts.data()) + " " + std::to_string(c.packets) + " " +
                std::to_string(c.bad) + " " + std::to_string(c.lost) + " " + std::to_string(c.gaps));
        all.packets += c.packets;
        all.bad += c.bad;
        all.lost += c.lost;
        all.gaps += c.gaps;
        channels += c.packets > 0;
    }
    say("GOT " + std::to_string(all.packets) + " " + std::to_string(all.bad) + " " + std::to_string(all.lost) + " " +
        std::to_string(all.gaps) + " " + std::to_string(channels));
    return 0;
}

int cmdEcho(unsigned char ch, int lifetime_ms)
{
    char buf[2048];
    uint64_t end = nowMs() + (uint64_t)lifetime_ms;
    while (nowMs() < end) {
        int r = readData(buf, sizeof buf, 200, ch, nullptr, nullptr);
        if (r > 0) ZOLT_Session_Write(gSid, buf, (unsigned)r, ch);
    }
    return 0;
}

int cmdRSource(unsigned char ch, uint32_t count, uint32_t seed)
{
    char msg[64];
    for (uint32_t k = 0; k < count; ++k) {
        int len = snprintf(msg, sizeof msg, "R%u:%u", seed, k);
        int r;
        uint64_t end = nowMs() + 60000;
        while ((r = ZOLT_Session_Write_Reliable_NB(gSid, msg, (unsigned)len, ch)) == ZOLT_ER_RELIABLE_QUEUE_FULL &&
               nowMs() < end)
            usleep(2000);
        if (r != 0) {
            say("RFAIL " + std::to_string(k) + " " + std::to_string(r));
            return 1;
        }
    }
    uint64_t end = nowMs() + 60000;
    while (ZOLT_Reliable_All_MSG_Is_Sent(gSid, ch) != 1 && nowMs() < end) usleep(5000);
    say("RSENT " + std::to_string(count));
    return 0;
}

int cmdRSink(unsigned char ch, uint32_t count, uint32_t seed)
{
    char buf[128];
    uint32_t got = 0, bad = 0;
    uint64_t end = nowMs() + 120000;
    while (got < count && nowMs() < end) {
        int r = readData(buf, sizeof buf - 1, 500, ch, nullptr, nullptr);
        if (r <= 0) continue;
        buf[r] = '\0';
        char want[64];
        snprintf(want, sizeof want, "R%u:%u", seed, got);
        if (strcmp(buf, want) != 0) ++bad;
        ++got;
    }
    say("RGOT " + std::to_string(got) + " " + std::to_string(bad));
    return 0;
}

void event(const std::string &what) { say("EV " + what + " " + std::to_string(nowMs())); }
void onStatus(int, int code) { event("S" + std::to_string(code)); }
void onData(int, unsigned char ch, char *data, int, int code)
{
    if (!data) event("R" + std::to_string(ch) + ":" + std::to_string(code));
}

int cmdWatch(unsigned timeout_s, int lifetime_ms)
{
    ZOLT_Setup_Session_Alive_Timeout(timeout_s);
    ZOLT_Session_Check_ByCallBackFn(gSid, onStatus);
    ZOLT_Session_Channel_ON(gSid, 2);
    ZOLT_Session_Set_Channel_RcvCb(gSid, 0, onData, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_Channel_RcvCb(gSid, 2, onData, ZOLT_CALL_GUARD);
    say("WATCHING " + std::to_string(nowMs()));
    uint64_t end = nowMs() + (uint64_t)lifetime_ms;
    ZoltSessionInfo info;
    while (nowMs() < end && ZOLT_Session_Check(gSid, &info) == 0) usleep(20000);
    usleep(200 * 1000);
    return 0;
}

// ---- RDT ----

std::atomic<bool> gStopWriting{false};
int gCheckFd = -1;  // eventfd: SIGUSR1 asks for session checks

void onSignal(int sig)
{
    if (sig == SIGUSR2) gStopWriting = true;
    if (sig == SIGUSR1 && gCheckFd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(gCheckFd, &one, sizeof one);
        (void)r;
    }
}

double cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string num(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f", v);
    return b;
}

int openRdt(unsigned char ch)
{
    int r = RDT_Initialize();
    if (r < 0) {
        say("RDT_ERROR init " + std::to_string(r));
        return r;
    }
    int id = RDT_Create(gSid, 30000, ch);
    say(id < 0 ? "RDT_ERROR create " + std::to_string(id) : "RDT_OPEN " + std::to_string(id));
    return id;
}

void destroyRdt(int id)
{
    uint64_t t0 = nowMs();
    int rc = RDT_Destroy(id);
    say("RDT_DESTROY " + std::to_string(rc) + " " + std::to_string(nowMs() - t0));
}

// Session checks on request while the channel runs: how long each call takes
// and what it answers.
void checker(const std::atomic<bool> &done)
{
    while (!done) {
        pollfd p = {gCheckFd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        uint64_t v;
        if (read(gCheckFd, &v, sizeof v) != sizeof v) continue;
        std::vector<double> us;
        int zero = 0;
        for (int i = 0; i < 20; ++i) {
            ZoltSessionInfo info;
            timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            int r = ZOLT_Session_Check(gSid, &info);
            clock_gettime(CLOCK_MONOTONIC, &b);
            us.push_back((double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3);
            zero += r == 0;
            usleep(50000);
        }
        std::sort(us.begin(), us.end());
        say("CHECKS " + std::to_string(us.size()) + " " + std::to_string(zero) + " " + num(us[us.size() / 2]) + " " +
            num(us.back()));
    }
}

int cmdRdtSource(unsigned char ch, uint64_t bytes, uint64_t seed, size_t maxWrite, unsigned seconds)
{
    int id = openRdt(ch);
    if (id < 0) return 1;
    std::atomic<bool> done{false};
    std::thread t(checker, std::cref(done));
    const uint64_t t0 = nowMs(), end = seconds ? t0 + seconds * 1000ull : UINT64_MAX;
    const double cpu0 = cpuSeconds();
    rdtpeer::StreamResult res = rdtpeer::Source(id, seed, bytes ? bytes : UINT64_MAX, maxWrite, seed * 31 + 7,
                                                [&] { return !gStopWriting && nowMs() < end; });
    rdt::ChannelProbe probe;
    if (!rdt::ProbeChannel(id, &probe)) probe = rdt::ChannelProbe();
    say("RDT_WROTE " + std::to_string(res.bytes) + " " + std::to_string(res.endCode) + " " +
        std::to_string(nowMs() - t0) + " " + std::to_string(probe.stats.resent) + " " +
        std::to_string(probe.stats.dataSent) + " " + num(cpuSeconds() - cpu0));
    if (!res.error.empty()) say("RDT_NOTE " + res.error);
    destroyRdt(id);
    done = true;
    t.join();
    return 0;
}

int cmdRdtEcho(unsigned char ch, int lifetime_ms, uint64_t badAfter)
{
    int id = openRdt(ch);
    if (id < 0) return 1;
    std::vector<char> buf(65536);
    const uint64_t end = nowMs() + (uint64_t)lifetime_ms;
    uint64_t bytes = 0;
    int code = 0;
    bool badSent = false;
    auto writeAll = [&](const char *p, int n) {
        for (int off = 0; off < n;) {
            int w = RDT_Write(id, p + off, n - off);
            if (w < 0) return w;
            off += w;
        }
        return 0;
    };
    while (nowMs() < end && code == 0) {
        int r = RDT_Read(id, buf.data(), (int)buf.size(), 100);
        if (r == RDT_ER_TIMEOUT) continue;
        if (r < 0) {
            code = r;
            break;
        }
        code = writeAll(buf.data(), r);
        bytes += (uint64_t)r;
        if (badAfter && bytes >= badAfter && !badSent && code == 0) {
            static const char bad[12] = {'B', 'A', 'D', 'H', 0, 0, 0, 4, 'x', 'x', 'x', 'x'};
            code = writeAll(bad, sizeof bad);
            badSent = true;
        }
    }
    say("RDT_ECHO " + std::to_string(bytes) + " " + std::to_string(code));
    destroyRdt(id);
    return 0;
}

int cmdRdtSink(unsigned char ch, uint64_t seed, size_t maxRead, unsigned alive_s)
{
    if (alive_s) ZOLT_Setup_Session_Alive_Timeout(alive_s);
    int id = openRdt(ch);
    if (id < 0) return 1;
    const double cpu0 = cpuSeconds();
    uint64_t first = 0, last = 0, mib = 0;
    rdtpeer::StreamResult res = rdtpeer::Sink(id, seed, maxRead, 1000, seed * 17 + 3, 120, [&](uint64_t n) {
        last = nowMs();
        if (!first) first = last;
        for (; (n >> 20) > mib; ++mib) say("RDT_AT " + std::to_string(mib + 1));
    });
    say("RDT_READ " + std::to_string(res.bytes) + " " + std::to_string(res.endCode) + " " +
        std::to_string(res.intact ? 1 : 0) + " " + std::to_string(nowMs()) + " " + std::to_string(first) + " " +
        std::to_string(last) + " " + num(cpuSeconds() - cpu0));
    if (!res.error.empty()) say("RDT_NOTE " + res.error);
    destroyRdt(id);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: zt2_session_peer client|device <local port> <peer host> <peer port> <command> ...\n");
        return 2;
    }
    const bool device = strcmp(argv[1], "device") == 0;
    gCheckFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    signal(SIGUSR1, onSignal);
    signal(SIGUSR2, onSignal);
    if (ZOLT_Initialize2((uint16_t)atoi(argv[2])) != 0) {
        say("ERROR init");
        return 3;
    }
    ZoltTestSession t;
    t.peer_host = argv[3];
    t.peer_port = (uint16_t)atoi(argv[4]);
    t.role = device ? 1 : 0;
    t.path = 1;
    gSid = zt2_test_AdoptSession(t);
    const std::string cmd = argv[5];
    auto arg = [&](int i) { return i < argc ? strtoul(argv[i], nullptr, 10) : 0ul; };
    const bool rdt = cmd.rfind("rdt-", 0) == 0;
    const bool on_channel =
        rdt || cmd == "source" || cmd == "sink" || cmd == "echo" || cmd == "rsource" || cmd == "rsink";
    unsigned char ch = on_channel ? (unsigned char)arg(6) : 0;
    if (rdt && ch == 0) gMeetCh = 1;
    if (gMeetCh) ZOLT_Session_Channel_ON(gSid, gMeetCh);
    // Before the other end may send on it.
    if (ch == kEveryChannel)
        for (unsigned c = 1; c < kChannels; ++c) ZOLT_Session_Channel_ON(gSid, (unsigned char)c);
    else if (ch)
        ZOLT_Session_Channel_ON(gSid, ch);
    if (gSid < 0 || !meet()) {
        say("ERROR session " + std::to_string(gSid));
        ZOLT_DeInitialize();
        return 3;
    }
    say("READY " + std::to_string(gSid));
    int r = 2;
    if (cmd == "source")
        r = cmdSource(ch, (uint32_t)arg(7), (uint32_t)arg(8), (int)arg(9));
    else if (cmd == "sink")
        r = cmdSink(ch, (uint32_t)arg(7), (uint32_t)arg(8), (int)arg(9));
    else if (cmd == "echo")
        r = cmdEcho(ch, (int)arg(7));
    else if (cmd == "rsource")
        r = cmdRSource(ch, (uint32_t)arg(7), (uint32_t)arg(8));
    else if (cmd == "rsink")
        r = cmdRSink(ch, (uint32_t)arg(7), (uint32_t)arg(8));
    else if (cmd == "watch")
        r = cmdWatch((unsigned)arg(6), (int)arg(7));
    else if (cmd == "rdt-source")
        r = cmdRdtSource(ch, arg(7), arg(8), (size_t)std::max(1ul, arg(9)), (unsigned)arg(10));
    else if (cmd == "rdt-echo")
        r = cmdRdtEcho(ch, (int)arg(7), arg(8));
    else if (cmd == "rdt-sink")
        r = cmdRdtSink(ch, arg(7), (size_t)std::max(1ul, arg(8)), (unsigned)arg(9));
    else if (cmd == "close") {
        usleep((useconds_t)arg(6) * 1000);
        ZOLT_Session_Close(gSid);
        say("CLOSED");
        r = 0;
    }
    if (rdt) RDT_DeInitialize();
    ZOLT_DeInitialize();
    say("EXIT");
    return r;
}
