// The client of the stress run: many sessions to a serving device (kx_device
// --serve), each writing and reading four channels at once, while further
// sessions connect and close, and finally a deinitialisation runs under all
// of it.
//
//   kx_stress <uid> <sessions> <traffic_ms> [--lan-timeout MS]
//
// Channels 0 and 1 are read with ZOLT_Session_Read, 2 and 3 by receive
// callbacks; every echo is checked (magic, session, channel, content, order).
// Prints "CONNECTED <n>", then "CHANNEL <i> <ch> <echoes>" per session and
// channel, "CHURN <connects> <closes>", "CHURN_FAILED <n> <first code> <ms of the
// first>" (further connects refused, and how the first refusal came), "BAD <n>",
// "DEINIT <code>", "EXIT".

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrix.h"

namespace {

constexpr int kChannels = 4;
constexpr uint32_t kMagic = 0x5354524Eu;
constexpr int kMaxSessions = 64;

struct Channel {
    std::atomic<uint32_t> echoes{0};
    std::atomic<int64_t> last{-1};  // seq of the last echo
};

struct Session {
    int sid = -1;
    int index = 0;
    Channel ch[kChannels];
};

Session gSessions[kMaxSessions];
std::atomic<Session *> gBySid[128];  // callbacks find their session by id
std::atomic<uint32_t> gBad{0};
std::atomic<bool> gStop{false};

int argInt(int argc, char **argv, const char *name, int def)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]);
    return def;
}

int payloadLength(uint32_t seq) { return 20 + (int)(seq * 37 % 600); }

void fill(uint8_t *p, int len, uint32_t index, uint32_t ch, uint32_t seq)
{
    uint32_t head[4] = {kMagic, index, ch, seq};
    memcpy(p, head, sizeof head);
    for (int i = 16; i < len; ++i) p[i] = (uint8_t)(seq * 31u + (uint32_t)i * 7u + ch);
}

// One echo on channel `ch` of session s.
void check(Session &s, unsigned ch, const char *data, int len)
{
    uint32_t head[4];
    if (len < 16) {
        gBad++;
        return;
    }
    memcpy(head, data, sizeof head);
    uint8_t want[1400];
    if (head[0] != kMagic || head[1] != (uint32_t)s.index || head[2] != ch || len != payloadLength(head[3])) {
        gBad++;
        return;
    }
    fill(want, len, head[1], head[2], head[3]);
    // Datagrams may be lost, never reordered or changed.
    if (memcmp(want, data, (size_t)len) != 0 || (int64_t)head[3] <= s.ch[ch].last.load()) {
        gBad++;
        return;
    }
    s.ch[ch].last = head[3];
    s.ch[ch].echoes++;
}

void onEcho(int sid, unsigned char ch, char *data, int len, int)
{
    if (!data || sid < 0 || sid >= 128 || ch >= kChannels) return;
    if (Session *s = gBySid[sid].load()) check(*s, ch, data, len);
}

void writer(Session &s)
{
    uint8_t buf[1400];
    for (uint32_t seq = 0; !gStop; ++seq) {
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            int len = payloadLength(seq);
            fill(buf, len, (uint32_t)s.index, ch, seq);
            ZOLT_Session_Write(s.sid, reinterpret_cast<const char *>(buf), len, (unsigned char)ch);
        }
        usleep(2000);
    }
}

void reader(Session &s, unsigned char ch)
{
    char buf[1400];
    while (!gStop) {
        int r = ZOLT_Session_Read(s.sid, buf, sizeof buf, 100, ch);
        if (r > 0)
            check(s, ch, buf, r);
        else if (r != ZOLT_ER_TIMEOUT && r != 0)
            usleep(1000);  // ended with the library; the stop follows
    }
}

struct ChurnFailures {
    std::atomic<int> count{0};
    std::atomic<int> first{0};
    std::atomic<long> first_ms{0};
};

// Further sessions that connect, exchange one echo and close, over and over.
void churn(const char *uid, std::atomic<int> *connects, std::atomic<int> *closes, ChurnFailures *failed)
{
    while (!gStop) {
        const auto begin = std::chrono::steady_clock::now();
        int sid = ZOLT_Connect_ByUID(uid);
        if (sid < 0) {
            if (failed->count == 0) {
                failed->first = sid;
                failed->first_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - begin)
                                       .count();
            }
            ++failed->count;
            usleep(20000);
            continue;
        }
        ++*connects;
        char ping[32] = "churn", back[64];
        ZOLT_Session_Write(sid, ping, sizeof ping, 0);
        ZOLT_Session_Read(sid, back, sizeof back, 200, 0);
        ZOLT_Session_Close(sid);
        ++*closes;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4) {
        fprintf(stderr, "usage: kx_stress <uid> <sessions> <traffic_ms> [--lan-timeout MS]\n");
        return 2;
    }
    const char *uid = argv[1];
    int count = atoi(argv[2]);
    int traffic_ms = atoi(argv[3]);
    if (count < 1 || count > kMaxSessions) return 2;
    ZOLT_Set_Max_Session_Number(kMaxSessions + 8);
    ZOLT_Setup_LANConnection_Timeout((unsigned)argInt(argc, argv, "--lan-timeout", 15000));
    if (ZOLT_Initialize2(0) != 0) return 1;

    // The sessions connect at once.
    std::vector<std::thread> connects;
    for (int i = 0; i < count; ++i) {
        gSessions[i].index = i;
        connects.emplace_back([i, uid] { gSessions[i].sid = ZOLT_Connect_ByUID(uid); });
    }
    for (auto &t : connects) t.join();
    int connected = 0;
    for (int i = 0; i < count; ++i) {
        Session &s = gSessions[i];
        if (s.sid < 0 || s.sid >= 128) continue;
        ++connected;
        gBySid[s.sid] = &s;
        for (unsigned char ch = 1; ch < kChannels; ++ch) ZOLT_Session_Channel_ON(s.sid, ch);
        for (unsigned char ch = 2; ch < kChannels; ++ch)
            ZOLT_Session_Set_Channel_RcvCb(s.sid, ch, onEcho, ZOLT_CALL_GUARD);
    }
    printf("CONNECTED %d\n", connected);

    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        Session &s = gSessions[i];
        if (s.sid < 0 || s.sid >= 128) continue;
        threads.emplace_back(writer, std::ref(s));
        threads.emplace_back(reader, std::ref(s), 0);
        threads.emplace_back(reader, std::ref(s), 1);
    }
    std::atomic<int> churn_connects{0}, churn_closes{0};
    ChurnFailures churn_failed;
    threads.emplace_back(churn, uid, &churn_connects, &churn_closes, &churn_failed);

    usleep((useconds_t)traffic_ms * 1000);
    // A loaded host may not finish a further connect within the traffic
    // time; the end waits for one (bounded), so the churn is always shown.
    for (int i = 0; i < 300 && churn_closes.load() == 0; ++i) usleep(100000);
    // The library ends under the running traffic; every call answers an
    // error from then on, and the threads stop after it.
    int deinit = ZOLT_DeInitialize();
    usleep(200000);
    gStop = true;
    for (auto &t : threads) t.join();

    for (int i = 0; i < count; ++i)
        for (int ch = 0; ch < kChannels; ++ch)
            if (gSessions[i].sid >= 0) printf("CHANNEL %d %d %u\n", i, ch, gSessions[i].ch[ch].echoes.load());
    printf("CHURN %d %d\n", churn_connects.load(), churn_closes.load());
    printf("CHURN_FAILED %d %d %ld\n", churn_failed.count.load(), churn_failed.first.load(),
           churn_failed.first_ms.load());
    printf("BAD %u\n", gBad.load());
    printf("DEINIT %d\n", deinit);
    printf("EXIT\n");
    return 0;
}
