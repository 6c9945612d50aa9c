// One end of a kestrix session between two processes, for tests. Until the
// connect exists the two libraries are told about each other directly
// (zolt_test_AdoptSession): same random id on both sides, each pointing at
// the other's address.
//
//   kx_session_peer <own_port> <peer_ip> <peer_port> <dev|cli> <random_id> <command> ...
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
//       "EV <event> <monotonic ms>" for each: S<code>, R<ch><code>.
//   close <delay_ms>
//       close callbacks on channels 0 and 3; closes the session after the
//       delay, prints "EV C<ch>/<reason> <ms>" and "CLOSED <ms>".
//   idle <lifetime_ms>
// Each prints "READY <sid>" once its session exists, "EXIT" at the end.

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
#include "zolt_test_hooks.h"

namespace {

constexpr int kWrite = 1388;
constexpr int kWindow = 48;
constexpr int kAckEvery = 16;

int gSid = -1;
std::mutex gOut;

uint64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void say(const std::string &line) {
    std::lock_guard<std::mutex> l(gOut);
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void event(const std::string &what) { say("EV " + what + " " + std::to_string(nowMs())); }

// Content of write k on channel ch: the number, then bytes derived from both.
void fill(uint8_t *p, int len, uint32_t k, int ch) {
    for (int i = 0; i < len; ++i) p[i] = (uint8_t)(k * 131u + (uint32_t)i * 7u + (uint32_t)ch * 17u);
    if (len >= 4) memcpy(p, &k, 4);
}

int writeLength(uint32_t k, long long bytes) {
    long long left = bytes - (long long)k * kWrite;
    return left >= kWrite ? kWrite : (int)left;
}

uint32_t writesFor(long long bytes) { return (uint32_t)((bytes + kWrite - 1) / kWrite); }

std::vector<int> channelsOf(const char *list) {
    std::vector<int> out;
    for (const char *p = list; *p;) {
        out.push_back(atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return out;
}

void sendAck(int ch, uint32_t count) { ZOLT_Session_Write(gSid, (const char *)&count, 4, (unsigned char)ch); }

void writer(int ch, long long bytes, bool window) {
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
            while (takeAck(0) == 4) {
            }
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
    uint32_t take(int ch, const uint8_t *p, int len, char lost_flag) {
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

void onData(int, unsigned char ch, char *data, int len, int code) {
    if (!data || ch >= 32) return;
    uint32_t ack;
    {
        std::lock_guard<std::mutex> l(gCheckLock);
        ack = gChecks[ch].take(ch, (const uint8_t *)data, len, 0);
    }
    if (ack) sendAck(ch, ack);
    (void)code;
}

bool finished(int ch) {
    std::lock_guard<std::mutex> l(gCheckLock);
    const ChannelCheck &c = gChecks[ch];
    return c.bytes >= c.want || (c.last_ms && nowMs() - c.last_ms > 2000);
}

void reader(int ch) {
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

void report(int ch) {
    std::lock_guard<std::mutex> l(gCheckLock);
    const ChannelCheck &c = gChecks[ch];
    say("GOT " + std::to_string(ch) + " " + std::to_string(c.packets) + " " + std::to_string(c.bytes) + " " +
        std::to_string(c.bad) + " " + std::to_string(c.lost));
}

int cmdRecv(const char *spec, long long bytes, bool loss) {
    std::vector<std::thread> threads;
    std::vector<int> chans, cbs;
    for (const char *p = spec; *p;) {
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

int cmdSend(const char *list, long long bytes, bool window) {
    std::vector<std::thread> threads;
    for (int ch : channelsOf(list)) {
        if (ch) ZOLT_Session_Channel_ON(gSid, (unsigned char)ch);
        threads.emplace_back(writer, ch, bytes, window);
    }
    for (auto &t : threads) t.join();
    return 0;
}

void onStatus(int, int code) { event("S" + std::to_string(code)); }
void onEnd(int, unsigned char ch, char *data, int, int code) {
    if (!data) event("R" + std::to_string(ch) + std::to_string(code));
}
void onClose(int, unsigned char ch, int reason) { event("C" + std::to_string(ch) + "/" + std::to_string(reason)); }

int cmdWatch(int timeout_s, int lifetime_ms) {
    ZOLT_Setup_Session_Alive_Timeout((unsigned)timeout_s);
    ZOLT_Session_Check_ByCallBackFn(gSid, onStatus);
    for (unsigned char ch : {0, 2, 5}) {
        if (ch) ZOLT_Session_Channel_ON(gSid, ch);
        ZOLT_Session_Set_Channel_RcvCb(gSid, ch, onEnd, ZOLT_CALL_GUARD);
    }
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

int cmdClose(int delay_ms) {
    for (unsigned char ch : {0, 3}) ZOLT_Session_Set_CloseCb(gSid, ch, onClose, ZOLT_CALL_GUARD);
    usleep((useconds_t)delay_ms * 1000);
    ZOLT_Session_Close(gSid);
    say("CLOSED " + std::to_string(nowMs()));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: kx_session_peer <own_port> <peer_ip> <peer_port> <dev|cli> <random_id> <command> ...\n");
        return 2;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)atoi(argv[3]));
    if (inet_pton(AF_INET, argv[2], &peer.sin_addr) != 1) return 2;
    const int role = strcmp(argv[4], "dev") == 0 ? 1 : 0;
    const uint32_t rid = (uint32_t)strtoul(argv[5], nullptr, 0);
    const std::string cmd = argv[6];
    if (ZOLT_Initialize2((uint16_t)atoi(argv[1])) != 0) return 3;
    gSid = zolt_test_AdoptSession(&peer, role, rid, 0);
    if (gSid < 0) return 3;
    say("READY " + std::to_string(gSid));
    int r = 2;
    if (cmd == "send" && argc >= 10)
        r = cmdSend(argv[7], atoll(argv[8]), strcmp(argv[9], "window") == 0);
    else if (cmd == "recv" && argc >= 9)
        r = cmdRecv(argv[7], atoll(argv[8]), argc >= 10 && strcmp(argv[9], "loss") == 0);
    else if (cmd == "watch" && argc >= 9)
        r = cmdWatch(atoi(argv[7]), atoi(argv[8]));
    else if (cmd == "close" && argc >= 8)
        r = cmdClose(atoi(argv[7]));
    else if (cmd == "idle" && argc >= 8)
        usleep((useconds_t)atoi(argv[7]) * 1000), r = 0;
    ZOLT_DeInitialize();
    say("EXIT");
    return r;
}
