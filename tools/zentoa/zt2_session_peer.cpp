// One end of a second-generation session between two processes, for tests.
// The session comes from the test hook: both ends name each other's address
// and port and share the client random ID, as if a connect had made it.
//
//   zt2_session_peer <client|device> <local port> <peer host> <peer port> <command> ...
//
// Commands:
//   source <channel> <count> <seed> <bytes>
//       writes <count> packets of <bytes> (at most 1388) of seeded content,
//       a short pause every 8; prints "SENT <count> <failures>".
//   sink <channel> <count> <seed> <bytes>
//       reads until <count> packets came or 3 s pass without one; checks
//       content and order; prints "GOT <packets> <bad> <lost> <gaps>": lost
//       counts the packets the library flagged as following a loss, gaps the
//       breaks in the numbering the reader saw.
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
// Each prints "READY <sid>" once its session exists, "EXIT" at the end.
// Before any command the two ends meet: each sends "HI" on channel 0 until
// it has read the other's.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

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

bool meet()
{
    char buf[64];
    uint64_t end = nowMs() + 20000, next_hi = 0;
    bool heard = false;
    int extra = 0;
    while (nowMs() < end) {
        if (nowMs() >= next_hi) {
            ZOLT_Session_Write(gSid, "HI", 2, 0);
            next_hi = nowMs() + 50;
            if (heard && ++extra >= 5) return true;  // a few more for the other end
        }
        int r = ZOLT_Session_Read(gSid, buf, sizeof buf, 20, 0);
        if (r == 2 && memcmp(buf, "HI", 2) == 0) heard = true;
    }
    return false;
}

// Reads past the greetings of the other end.
int readData(char *buf, int size, unsigned timeout, unsigned char ch, unsigned short *seq, unsigned char *lost)
{
    for (;;) {
        int r = ZOLT_Session_Read_Check_Lost(gSid, buf, size, timeout, seq, lost, ch);
        if (!(ch == 0 && r == 2 && memcmp(buf, "HI", 2) == 0)) return r;
    }
}

int cmdSource(unsigned char ch, uint32_t count, uint32_t seed, int bytes)
{
    uint8_t buf[1388];
    uint32_t failures = 0;
    for (uint32_t k = 0; k < count; ++k) {
        fill(buf, bytes, k, seed);
        if (ZOLT_Session_Write(gSid, (const char *)buf, (unsigned)bytes, ch) != bytes) ++failures;
        if (k % 8 == 7) usleep(1000);
    }
    say("SENT " + std::to_string(count) + " " + std::to_string(failures));
    return 0;
}

int cmdSink(unsigned char ch, uint32_t count, uint32_t seed, int bytes)
{
    uint8_t buf[2048], want[1388];
    uint32_t packets = 0, bad = 0, lost = 0, gaps = 0, next = 0;
    while (packets < count) {
        unsigned short seq = 0;
        unsigned char l = 0;
        int r = readData((char *)buf, sizeof buf, 3000, ch, &seq, &l);
        if (r == ZOLT_ER_TIMEOUT) break;
        if (r <= 0) continue;
        uint32_t k = 0;
        memcpy(&k, buf, 4);
        fill(want, bytes, k, seed);
        if (r != bytes || k < next || memcmp(buf, want, (size_t)bytes) != 0) ++bad;
        gaps += k != next;
        lost += l;
        next = k + 1;
        ++packets;
    }
    say("GOT " + std::to_string(packets) + " " + std::to_string(bad) + " " + std::to_string(lost) + " " +
        std::to_string(gaps));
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: zt2_session_peer client|device <local port> <peer host> <peer port> <command> ...\n");
        return 2;
    }
    const bool device = strcmp(argv[1], "device") == 0;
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
    const bool on_channel = cmd == "source" || cmd == "sink" || cmd == "echo" || cmd == "rsource" || cmd == "rsink";
    unsigned char ch = on_channel ? (unsigned char)arg(6) : 0;
    if (ch) ZOLT_Session_Channel_ON(gSid, ch);  // before the other end may send on it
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
    else if (cmd == "close") {
        usleep((useconds_t)arg(6) * 1000);
        ZOLT_Session_Close(gSid);
        say("CLOSED");
        r = 0;
    }
    ZOLT_DeInitialize();
    say("EXIT");
    return r;
}
