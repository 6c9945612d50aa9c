// A client of the peer-to-peer library driven by arguments.
//
//   kx_client search <total_ms> [--port-index N]
//       blocking LAN search; prints "FOUND <uid> <ip> <port> <name>" per
//       device and "COUNT <n>" (or the error code).
//   kx_client bgsearch <total_ms> <interval_ms> <poll_ms> [--port-index N]
//       background search; polls the results (mode 0) every poll_ms and
//       prints "NEW <uid> <ip> <port> <name>" for each new record, until a
//       poll answers a negative code: "END <code>".
//   kx_client connect <uid> [options]
//       connects by UID and prints "CONNECTED <sid> <ms>" and "MODE <mode>"
//       (from ZOLT_Session_Check), or "ERROR <code> <ms>". Options:
//         --parallel         on a slot from ZOLT_Get_SessionID, as the service does
//         --sequential       ZOLT_Set_Connection_Option 0 (never the parallel strategy)
//         --tcp-relay        ZOLT_TCPRelayOnly_TurnOn
//         --lan-timeout MS, --p2p-timeout MS
//         --step-ms MS       cut every server step of the connect to MS (tests)
//         --count N          N connects side by side (each --parallel), lines
//                            carry the connect's index: "CONNECTED <i> <sid> <ms>"
//         --times N          N connects one after the other, each closed
//         --uids A,B,...     the count connects go to these UIDs in turn
//         --ping N           N small messages on channel 0, counts the echoes: "PONG <n>",
//                            then "PING_US <median> <p95>" of their round trips
//         --echo BYTES       sends BYTES through the device's echo on channel 0
//                            and checks every byte: "ECHO <bytes> OK <ms>"
//                            (or "ECHO <bytes> BAD <reason>")
//         --wait-mode M MS   waits up to MS for the session's mode to become M
//         --hold MS          keeps the session open MS before closing it
//         --key K --mode M   a keyed connect (ZOLT_Connect_ByUID2; K "-" for
//                            no key); prints "SECURE <flag>" after MODE
//         --reliable N       N reliable writes "rel-<i>" on channel 5, each
//                            printed "RELIABLE <i> <code>" (--rtimeout MS,
//                            default 0; --rgap MS between them, default 20)
//       Also prints "RELAYTYPE <0 none, 1 UDP, 2 TCP>", "NAT <own type>",
//       "RT <n>" and "AT <n>" for a session.
//   kx_client capability <uid> [<uid2>]
//       asks a device on this host for its capabilities (for each UID):
//       "CAP <code> <result> <seven bytes> <record UID>", the record filled
//       with 0xEE before the call.
// Every run first prints "INIT <code>" and ends with "BYE <code>".

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "zolt_test_hooks.h"

namespace {

std::mutex gOut;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(gOut);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int argInt(int argc, char **argv, const char *name, int def)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]);
    return def;
}

const char *argStr(int argc, char **argv, const char *name, const char *def)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

bool hasFlag(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], name) == 0) return true;
    return false;
}

int search(int total)
{
    ZoltLanSearchInfo2 found[64];
    int n = ZOLT_Lan_Search2(found, 64, total);
    for (int i = 0; i < n; ++i)
        printf("FOUND %s %s %u %s\n", found[i].UID, found[i].IP, found[i].port, found[i].DeviceName);
    printf("COUNT %d\n", n);
    return n < 0 ? 1 : 0;
}

int bgsearch(int total, int interval, int poll)
{
    int r = ZOLT_Search_Device_Start(total, interval);
    printf("START %d\n", r);
    if (r != 0) return 1;
    // Bounded: the search ends after `total`, a few polls later at most.
    for (long waited = 0; waited <= (long)total + 20L * poll + 5000; waited += poll) {
        usleep((useconds_t)poll * 1000);
        ZoltSearchDeviceInfo recs[16];
        int n = ZOLT_Search_Device_Result(recs, 16, 0);
        if (n < 0) {
            printf("END %d\n", n);
            return 0;
        }
        for (int i = 0; i < n; ++i)
            printf("NEW %s %s %u %s %u\n", recs[i].UID, recs[i].IP, recs[i].port, recs[i].DeviceName, recs[i].nNew);
    }
    printf("END timeout\n");
    ZOLT_Search_Device_Stop();
    return 1;
}

int ping(int sid, int count)
{
    int ok = 0;
    std::vector<uint64_t> us;
    for (int i = 0; i < count; ++i) {
        char msg[32], back[64];
        int n = snprintf(msg, sizeof msg, "ping %d", i);
        const uint64_t t0 = nowUs();
        if (ZOLT_Session_Write(sid, msg, n, 0) != n) break;
        int r = ZOLT_Session_Read(sid, back, sizeof back, 5000, 0);
        if (r == n && memcmp(msg, back, (size_t)n) == 0) {
            ++ok;
            us.push_back(nowUs() - t0);
        }
    }
    say("PONG %d\n", ok);
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        say("PING_US %llu %llu\n", (unsigned long long)us[us.size() / 2],
            (unsigned long long)us[(us.size() * 95) / 100 < us.size() ? (us.size() * 95) / 100 : us.size() - 1]);
    }
    return ok;
}

// The byte at offset i of the echoed stream.
uint8_t pattern(uint64_t i) { return (uint8_t)((i * 2654435761u) >> 13); }

// Sends `total` bytes in numbered chunks through the device's echo and
// checks them, with a window of chunks in flight and resends of chunks
// whose echo did not come back (the datagrams of a session may be lost).
void echo(int sid, uint64_t total)
{
    constexpr int kChunk = 1024, kWindow = 48, kResendMs = 300;
    const uint64_t chunks = (total + kChunk - 1) / kChunk;
    std::vector<uint64_t> sent_at(chunks, 0);
    std::vector<uint8_t> done(chunks, 0);
    uint64_t acked = 0, next = 0, resent = 0, low = 0;
    const uint64_t start = nowMs();
    const uint64_t deadline = start + 300000;
    char buf[1400];
    auto sendChunk = [&](uint64_t c) {
        const uint64_t off = c * kChunk;
        const int n = (int)std::min<uint64_t>(kChunk, total - off);
        memcpy(buf, &c, 8);
        for (int i = 0; i < n; ++i) buf[8 + i] = (char)pattern(off + (uint64_t)i);
        sent_at[c] = nowMs();
        return ZOLT_Session_Write(sid, buf, 8 + n, 0);
    };
    while (acked < chunks) {
        if (nowMs() > deadline) {
            say("ECHO %llu BAD timeout acked=%llu\n", (unsigned long long)total, (unsigned long long)acked);
            return;
        }
        while (next < chunks && next < low + kWindow) {
            // A send that found no room (a full TCP relay connection)
            // counts as lost: the chunk goes again with the resends.
            int w = sendChunk(next);
            if (w < 0 && w != ZOLT_ER_SEND_FAILED) {
                say("ECHO %llu BAD write %d\n", (unsigned long long)total, w);
                return;
            }
            ++next;
        }
        int r = ZOLT_Session_Read(sid, buf, sizeof buf, 50, 0);
        if (r > 8) {
            uint64_t c;
            memcpy(&c, buf, 8);
            const uint64_t off = c * kChunk;
            if (c >= chunks || r - 8 != (int)std::min<uint64_t>(kChunk, total - off)) {
                say("ECHO %llu BAD size chunk=%llu\n", (unsigned long long)total, (unsigned long long)c);
                return;
            }
            for (int i = 0; i < r - 8; ++i)
                if ((uint8_t)buf[8 + i] != pattern(off + (uint64_t)i)) {
                    say("ECHO %llu BAD content chunk=%llu\n", (unsigned long long)total, (unsigned long long)c);
                    return;
                }
            if (!done[c]) {
                done[c] = 1;
                ++acked;
            }
            while (low < chunks && done[low]) ++low;
        } else if (r < 0 && r != ZOLT_ER_TIMEOUT) {
            say("ECHO %llu BAD read %d\n", (unsigned long long)total, r);
            return;
        }
        const uint64_t now = nowMs();
        for (uint64_t c = low; c < next; ++c)
            if (!done[c] && now - sent_at[c] > (uint64_t)kResendMs) {
                sendChunk(c);
                ++resent;
            }
    }
    say("ECHO %llu OK %llu resent=%llu\n", (unsigned long long)total, (unsigned long long)(nowMs() - start),
        (unsigned long long)resent);
}

int modeOf(int sid)
{
    ZoltSessionInfo info{};
    return ZOLT_Session_Check(sid, &info) == 0 ? info.Mode : -1;
}

struct Options {
    bool parallel = false;
    int pings = 0;
    uint64_t echo_bytes = 0;
    int wait_mode = -1, wait_ms = 0;
    int hold_ms = 0;
    int mode = -1;  // keyed connect when 0 to 2
    const char *key = nullptr;
    int reliable = 0, rtimeout = 0, rgap = 20;
};

void reliableWrites(int sid, const Options &o)
{
    ZOLT_Session_Channel_ON(sid, 5);
    say("RSTART\n");
    for (int i = 1; i <= o.reliable; ++i) {
        char msg[32];
        int n = snprintf(msg, sizeof msg, "rel-%d", i);
        say("RELIABLE %d %d\n", i, ZOLT_Session_Write_Reliable(sid, msg, n, 5, (unsigned)o.rtimeout));
        usleep((useconds_t)o.rgap * 1000);
    }
}

// One connect and what follows it; `tag` prefixes the index when several run.
void connectOnce(const char *uid, const Options &o, const std::string &tag)
{
    const uint64_t t0 = nowMs();
    int r;
    if (o.parallel) {
        int sid = ZOLT_Get_SessionID();
        r = sid < 0 ? sid : ZOLT_Connect_ByUID_Parallel(uid, sid);
    } else if (o.mode >= 0) {
        r = ZOLT_Connect_ByUID2(uid, o.key, o.mode);
    } else {
        r = ZOLT_Connect_ByUID(uid);
    }
    const uint64_t ms = nowMs() - t0;
    if (r < 0) {
        say("ERROR %s%d %llu\n", tag.c_str(), r, (unsigned long long)ms);
        return;
    }
    say("CONNECTED %s%d %llu\n", tag.c_str(), r, (unsigned long long)ms);
    say("MODE %s%d\n", tag.c_str(), modeOf(r));
    if (o.mode >= 0) {
        ZoltSessionInfo info{};
        ZOLT_Session_Check(r, &info);
        say("SECURE %s%d\n", tag.c_str(), info.isSecure);
    }
    ZoltSessionInfoEx ex{};
    ex.Size = sizeof ex;
    if (ZOLT_Session_Check_Ex(r, &ex) == 0) say("RELAYTYPE %s%u\n", tag.c_str(), ex.RelayType);
    say("NAT %s%d\n", tag.c_str(), ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    say("RT %s%d\n", tag.c_str(), RT(r, ZOLT_CALL_GUARD));
    say("AT %s%d\n", tag.c_str(), AT(r, ZOLT_CALL_GUARD));
    if (o.pings > 0) ping(r, o.pings);
    if (o.echo_bytes > 0) echo(r, o.echo_bytes);
    if (o.reliable > 0) reliableWrites(r, o);
    if (o.wait_mode >= 0) {
        const uint64_t end = nowMs() + (uint64_t)o.wait_ms;
        while (modeOf(r) != o.wait_mode && nowMs() < end) usleep(50 * 1000);
        say("MODE %s%d\n", tag.c_str(), modeOf(r));
    }
    if (o.hold_ms > 0) usleep((useconds_t)o.hold_ms * 1000);
    ZOLT_Session_Close(r);
    say("CLOSED %s%d\n", tag.c_str(), r);
}

int connect(const char *uid, int argc, char **argv)
{
    Options o;
    o.parallel = hasFlag(argc, argv, "--parallel");
    o.pings = argInt(argc, argv, "--ping", 0);
    o.echo_bytes = (uint64_t)strtoull(argStr(argc, argv, "--echo", "0"), nullptr, 10);
    for (int i = 1; i + 2 < argc; ++i)
        if (strcmp(argv[i], "--wait-mode") == 0) {
            o.wait_mode = atoi(argv[i + 1]);
            o.wait_ms = atoi(argv[i + 2]);
        }
    o.hold_ms = argInt(argc, argv, "--hold", 0);
    o.mode = argInt(argc, argv, "--mode", -1);
    o.key = argStr(argc, argv, "--key", nullptr);
    if (o.key && strcmp(o.key, "-") == 0) o.key = nullptr;
    o.reliable = argInt(argc, argv, "--reliable", 0);
    o.rtimeout = argInt(argc, argv, "--rtimeout", 0);
    o.rgap = argInt(argc, argv, "--rgap", 20);
    const int count = argInt(argc, argv, "--count", 1);
    const int times = argInt(argc, argv, "--times", 1);
    std::vector<std::string> uids;
    std::string list = argStr(argc, argv, "--uids", uid);
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) uids.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    if (count > 1) {
        o.parallel = true;
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back(connectOnce, uids[(size_t)i % uids.size()].c_str(), std::cref(o),
                                 std::to_string(i) + " ");
        for (auto &t : threads) t.join();
        return 0;
    }
    for (int i = 0; i < times; ++i) connectOnce(uid, o, times > 1 ? std::to_string(i) + " " : "");
    return 0;
}

int capability(int argc, char **argv)
{
    for (int i = 2; i < argc && argv[i][0] != '-'; ++i) {
        ZoltCapability rec;
        memset(&rec, 0xEE, sizeof rec);
        int r = ZOLT_Get_Capability(argv[i], &rec, ZOLT_CALL_GUARD);
        say("CAP %d %d %u %u %u %u %u %u %u %.28s\n", r, rec.result, rec.capability[0], rec.capability[1],
            rec.capability[2], rec.capability[3], rec.capability[4], rec.capability[5], rec.capability[6],
            rec.UID[0] == (char)0xEE ? "-" : rec.UID);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: kx_client search <total_ms> | bgsearch <total_ms> <interval_ms> <poll_ms> | "
                        "connect <uid> [options]\n");
        return 2;
    }
    ZOLT_Setup_Device_Search_VirtualPort((unsigned)argInt(argc, argv, "--port-index", 0));
    int lan_timeout = argInt(argc, argv, "--lan-timeout", -1);
    if (lan_timeout >= 0) ZOLT_Setup_LANConnection_Timeout((unsigned)lan_timeout);
    int p2p_timeout = argInt(argc, argv, "--p2p-timeout", -1);
    if (p2p_timeout >= 0) ZOLT_Setup_P2PConnection_Timeout((unsigned)p2p_timeout);
    zolt_test_SetServerStepMs((uint32_t)argInt(argc, argv, "--step-ms", 0));
    if (hasFlag(argc, argv, "--sequential")) {
        ZoltConnectionOption opt{};
        opt.parallel = 0;
        ZOLT_Set_Connection_Option(&opt);
    }
    ZOLT_Set_Max_Session_Number(64);
    int r = ZOLT_Initialize2(0);
    printf("INIT %d\n", r);
    if (r != 0) return 1;
    if (hasFlag(argc, argv, "--tcp-relay")) ZOLT_TCPRelayOnly_TurnOn();
    int rc = 2;
    if (strcmp(argv[1], "search") == 0) {
        rc = search(atoi(argv[2]));
    } else if (strcmp(argv[1], "bgsearch") == 0 && argc >= 5) {
        rc = bgsearch(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    } else if (strcmp(argv[1], "capability") == 0) {
        rc = capability(argc, argv);
    } else if (strcmp(argv[1], "connect") == 0) {
        rc = connect(argv[2], argc, argv);
    }
    printf("BYE %d\n", ZOLT_DeInitialize());
    return rc;
}
