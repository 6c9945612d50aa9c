// One end of a kestrix session between two processes, for tests. The device
// logs in on the local network and listens; the client connects by UID.
//
//   kx_session_peer device <uid> <command> ...
//   kx_session_peer client <uid> <command> ...
//
// Once its session exists and its callbacks are set, a side that receives
// (recv, watch) sends "GO" on channel 0 a few times; a side that sends or
// closes (send, close) waits for it first.
//
// Commands:
//   send <channels> <bytes> window|paced
//       writes <bytes> on each channel ("0,3") in 1388-byte writes. window:
//       at most 48 unacknowledged writes per channel (the reader acks on the
//       same channel); paced: 1 ms pause every 8 writes, no acks.
//       Prints "SENT <ch> <writes> <failures>".
//   recv <ch:read|cb,...> <bytes> [loss]
//       reads each channel with ZOLT_Session_Read_Check_Lost (read) or a
//       receive callback (cb), checks order and content, acks every 16
//       packets (not with "loss"). Ends when all bytes came or after 2 s
//       without data. Prints "GOT <ch> <packets> <bytes> <bad> <lost>".
//   watch <alive_timeout_s> <lifetime_ms>
//       status callback and receive callbacks on channels 0, 2 and 5; prints
//       "EV <event> <monotonic ms>" for each: S<code>, R<ch><code>, and
//       D5 for data that arrives on channel 5 (the peer sends none there).
//   close <delay_ms>
//       close callbacks on channels 0 and 3; closes the session after the
//       delay, prints "EV C<ch>/<reason> <ms>" and "CLOSED <ms>".
//   idle <lifetime_ms>
// Each prints "READY <sid> MODE <mode>" once its session exists, "EXIT" at
// the end.

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"

namespace {

constexpr int kWrite = 1388;
constexpr int kWindow = 48;
constexpr int kAckEvery = 16;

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

void event(const std::string &what) { say("EV " + what + " " + std::to_string(nowMs())); }

// Content of write k on channel ch: the number, then bytes derived from both.
void fill(uint8_t *p, int len, uint32_t k, int ch)
{
    for (int i = 0; i < len; ++i) p[i] = (uint8_t)(k * 131u + (uint32_t)i * 7u + (uint32_t)ch * 17u);
    if (len >= 4) memcpy(p, &k, 4);
}

int writeLength(uint32_t k, long long bytes)
{
    long long left = bytes - (long long)k * kWrite;
    return left >= kWrite ? kWrite : (int)left;
}

uint32_t writesFor(long long bytes) { return (uint32_t)((bytes + kWrite - 1) / kWrite); }

std::vector<int> channelsOf(const char *list)
{
    std::vector<int> out;
    for (const char *p = list; *p;) {
        out.push_back(atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return out;
}

void sendGo()
{
    for (int i = 0; i < 5; ++i) {
        ZOLT_Session_Write(gSid, "GO", 2, 0);
        usleep(20 * 1000);
    }
}

bool waitGo()
{
    char buf[16];
    for (uint64_t end = nowMs() + 20000; nowMs() < end;) {
        int r = ZOLT_Session_Read(gSid, buf, sizeof buf, 200, 0);
        if (r == 2 && memcmp(buf, "GO", 2) == 0) return true;
        if (r < 0 && r != ZOLT_ER_TIMEOUT) return false;
    }
    return false;
}

void sendAck(int ch, uint32_t count) { ZOLT_Session_Write(gSid, (const char *)&count, 4, (unsigned char)ch); }

void writer(int ch, long long bytes, bool window)
{
    const uint32_t n = writesFor(bytes);
    uint32_t acked = 0, failures = 0;
    uint8_t buf[kWrite];
    auto takeAck = [&](unsigned int timeout) {
        uint32_t a = 0;
        int r = ZOLT_Session_Read(gSid, (char *)&a, 4, timeout, (unsigned char)ch);
        if (r == 4 && a > acked) acked = a;
        return r;
    };
    for (uint32_t k = 0; k < n; ++k) {
        if (window) {
            uint64_t stall_end = nowMs() + 10000;
            while (k - acked >= (uint32_t)kWindow && nowMs() < stall_end) takeAck(100);
            if (k - acked >= (uint32_t)kWindow) break;  // the reader stopped acking
            while (takeAck(0) == 4) {}
        } else if (k % 8 == 7) {
            usleep(1000);
        }
        int len = writeLength(k, bytes);
        fill(buf, len, k, ch);
        if (ZOLT_Session_Write(gSid, (const char *)buf, len, (unsigned char)ch) != len) ++failures;
    }
    if (window) {
        uint64_t end = nowMs() + 10000;
        while (acked < n && nowMs() < end) takeAck(100);
    }
    say("SENT " + std::to_string(ch) + " " + std::to_string(window ? acked : n) + " " + std::to_string(failures));
}

struct ChannelCheck {
    uint32_t next = 0;  // expected write number
    uint32_t packets = 0;
    long long bytes = 0;
    uint32_t bad = 0;
    uint32_t lost = 0;
    uint64_t last_ms = 0;
    bool loss = false;  // writes may be missing: numbers only have to grow
    long long want = 0;

    // Answers the count to acknowledge, 0 for none; the caller sends it
    // without holding gCheckLock (the receive thread holds the library's
    // lock when it calls in).
    uint32_t take(int ch, const uint8_t *p, int len, char lost_flag)
    {
        last_ms = nowMs();
        uint32_t k = 0;
        if (len >= 4) memcpy(&k, p, 4);
        uint8_t expect[kWrite];
        bool in_order = loss ? k >= next : k == next;
        if (len < 4 || len > kWrite || !in_order || len != writeLength(k, want)) {
            ++bad;
        } else {
            fill(expect, len, k, ch);
            if (memcmp(expect, p, (size_t)len) != 0) ++bad;
        }
        if (lost_flag) ++lost;
        next = k + 1;
        ++packets;
        bytes += len;
        return (!loss && (packets % kAckEvery == 0 || bytes >= want)) ? packets : 0;
    }
};

ChannelCheck gChecks[32];
std::mutex gCheckLock;

void onData(int, unsigned char ch, char *data, int len, int code)
{
    if (!data || ch >= 32) return;
    uint32_t ack;
    {
        std::lock_guard<std::mutex> l(gCheckLock);
        ack = gChecks[ch].take(ch, (const uint8_t *)data, len, 0);
    }
    if (ack) sendAck(ch, ack);
    (void)code;
}

bool finished(int ch)
{
    std::lock_guard<std::mutex> l(gCheckLock);
    const ChannelCheck &c = gChecks[ch];
    return c.bytes >= c.want || (c.last_ms && nowMs() - c.last_ms > 2000);
}

void reader(int ch)
{
    uint8_t buf[2048];
    uint64_t start = nowMs();
    while (!finished(ch)) {
        unsigned short number = 0;
        char lost = 0;
        int r = ZOLT_Session_Read_Check_Lost(gSid, (char *)buf, sizeof buf, 500, &number, &lost, (unsigned char)ch);
        uint32_t ack = 0;
        {
            std::lock_guard<std::mutex> l(gCheckLock);
            if (r > 0)
                ack = gChecks[ch].take(ch, buf, r, lost);
            else if (r != ZOLT_ER_TIMEOUT)
                break;
            if (gChecks[ch].last_ms == 0 && nowMs() - start > 30000) break;
        }
        if (ack) sendAck(ch, ack);
    }
}

void report(int ch)
{
    std::lock_guard<std::mutex> l(gCheckLock);
    const ChannelCheck &c = gChecks[ch];
    say("GOT " + std::to_string(ch) + " " + std::to_string(c.packets) + " " + std::to_string(c.bytes) + " " +
        std::to_string(c.bad) + " " + std::to_string(c.lost));
}

int cmdRecv(const char *plan, long long bytes, bool loss)
{
    std::vector<std::thread> threads;
    std::vector<int> chans, cbs;
    for (const char *p = plan; *p;) {
        int ch = atoi(p);
        const char *colon = strchr(p, ':');
        if (!colon || ch < 0 || ch > 31) return 2;
        bool cb = strncmp(colon + 1, "cb", 2) == 0;
        gChecks[ch].want = bytes;
        gChecks[ch].loss = loss;
        if (ch) ZOLT_Session_Channel_ON(gSid, (unsigned char)ch);
        chans.push_back(ch);
        if (cb) {
            ZOLT_Session_Set_Channel_RcvCb(gSid, (unsigned char)ch, onData, ZOLT_CALL_GUARD);
            cbs.push_back(ch);
        }
        p = strchr(p, ',');
        p = p ? p + 1 : "";
    }
    say("LISTENING");
    sendGo();
    for (int ch : chans) {
        bool cb = false;
        for (int c : cbs) cb = cb || c == ch;
        if (!cb) threads.emplace_back(reader, ch);
    }
    uint64_t end = nowMs() + 120000;
    for (int ch : cbs) {
        uint64_t start = nowMs();
        while (!finished(ch) && nowMs() < end) {
            usleep(10000);
            std::lock_guard<std::mutex> l(gCheckLock);
            if (gChecks[ch].last_ms == 0 && nowMs() - start > 30000) break;
        }
    }
    for (auto &t : threads) t.join();
    for (int ch : chans) report(ch);
    return 0;
}

int cmdSend(const char *list, long long bytes, bool window)
{
    if (!waitGo()) {
        say("NO GO");
        return 1;
    }
    std::vector<std::thread> threads;
    for (int ch : channelsOf(list)) {
        if (ch) ZOLT_Session_Channel_ON(gSid, (unsigned char)ch);
        threads.emplace_back(writer, ch, bytes, window);
    }
    for (auto &t : threads) t.join();
    return 0;
}

void onStatus(int, int code) { event("S" + std::to_string(code)); }
void onEnd(int, unsigned char ch, char *data, int, int code)
{
    if (!data)
        event("R" + std::to_string(ch) + std::to_string(code));
    else if (ch == 5)
        event("D5");  // nobody sends there: only a stranger's data
}
void onClose(int, unsigned char ch, int reason) { event("C" + std::to_string(ch) + "/" + std::to_string(reason)); }

int cmdWatch(int timeout_s, int lifetime_ms)
{
    ZOLT_Setup_Session_Alive_Timeout((unsigned)timeout_s);
    ZOLT_Session_Check_ByCallBackFn(gSid, onStatus);
    for (unsigned char ch : {0, 2, 5}) {
        if (ch) ZOLT_Session_Channel_ON(gSid, ch);
        ZOLT_Session_Set_Channel_RcvCb(gSid, ch, onEnd, ZOLT_CALL_GUARD);
    }
    sendGo();
    say("WATCHING");
    uint64_t end = nowMs() + (uint64_t)lifetime_ms;
    int r = 0;
    while (nowMs() < end) {
        ZoltSessionInfo info;
        if ((r = ZOLT_Session_Check(gSid, &info)) < 0) break;
        usleep(20000);
    }
    if (r < 0) {
        usleep(300 * 1000);  // let the channel callbacks land
        char buf[4];
        say("READ " + std::to_string(ZOLT_Session_Read(gSid, buf, 4, 0, 0)));
    }
    return 0;
}

int cmdClose(int delay_ms)
{
    for (unsigned char ch : {0, 3}) ZOLT_Session_Set_CloseCb(gSid, ch, onClose, ZOLT_CALL_GUARD);
    if (!waitGo()) {
        say("NO GO");
        return 1;
    }
    usleep((useconds_t)delay_ms * 1000);
    ZOLT_Session_Close(gSid);
    say("CLOSED " + std::to_string(nowMs()));
    return 0;
}

// The session: a device logs in and waits for one client, a client
// connects by UID. Answers the session id or a negative code.
int openSession(bool device, const char *uid)
{
    int r;
    if (device) {
        r = ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD);
        if (r == 0) r = ZOLT_Device_Login(uid, nullptr, nullptr);
        if (r != 0) return r;
        say("LOGGED");
        return ZOLT_Listen(60000);
    }
    ZOLT_Setup_LANConnection_Timeout(20000);
    r = ZOLT_Initialize2(0);
    return r != 0 ? r : ZOLT_Connect_ByUID(uid);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[1], "device") != 0 && strcmp(argv[1], "client") != 0)) {
        fprintf(stderr, "usage: kx_session_peer device|client <uid> <command> ...\n");
        return 2;
    }
    const std::string cmd = argv[3];
    gSid = openSession(strcmp(argv[1], "device") == 0, argv[2]);
    if (gSid < 0) {
        say("ERROR " + std::to_string(gSid));
        ZOLT_DeInitialize();
        return 3;
    }
    ZoltSessionInfo info{};
    ZOLT_Session_Check(gSid, &info);
    say("READY " + std::to_string(gSid) + " MODE " + std::to_string(info.Mode));
    int r = 2;
    if (cmd == "send" && argc >= 7)
        r = cmdSend(argv[4], atoll(argv[5]), strcmp(argv[6], "window") == 0);
    else if (cmd == "recv" && argc >= 6)
        r = cmdRecv(argv[4], atoll(argv[5]), argc >= 7 && strcmp(argv[6], "loss") == 0);
    else if (cmd == "watch" && argc >= 6)
        r = cmdWatch(atoi(argv[4]), atoi(argv[5]));
    else if (cmd == "close" && argc >= 5)
        r = cmdClose(atoi(argv[4]));
    else if (cmd == "idle" && argc >= 5)
        usleep((useconds_t)atoi(argv[4]) * 1000), r = 0;
    ZOLT_DeInitialize();
    say("EXIT");
    return r;
}
