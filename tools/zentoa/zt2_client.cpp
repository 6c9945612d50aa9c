// A client over the second-generation library of libzentoa.so, driven by
// arguments (kx_client's lines where the calls agree).
//
//   zt2_client connect <uid> [options]
//       connects by UID and prints "CONNECTED <sid> <ms>" and "MODE <mode>"
//       (from ZOLT_Session_Check), or "ERROR <code> <ms>". Options:
//         --nb               ZOLT_Connect_ByUIDNB; each callback prints
//                            "STATE <state> <code>"
//         --parallel         on a record from ZOLT_Get_SessionID
//         --sequential       ZOLT_Set_Connection_Option 0
//         --lan-timeout MS, --p2p-timeout MS
//         --echo BYTES       sends BYTES through the device's echo on channel 0
//                            and checks every byte: "ECHO <bytes> OK <ms>"
//                            (or "ECHO <bytes> BAD <reason>")
//         --times N          N connects in turn in this process, each closed
//                            before the next (one CONNECTED or ERROR line each)
//         --count N          N sessions open side by side, connected one after
//                            the other (--gap MS apart), lines carry the index:
//                            "CONNECTED <i> <sid> <ms>"; then held for --hold
//                            and closed. A connect the device turns away as busy
//                            (between two of its listens) prints "BUSY <i>" and
//                            is tried again
//         --hold MS          keeps the session(s) open MS before closing
//         --rdt BYTES        first BYTES each way on RDT channel 1, checked
//                            (the device runs --rdt with the same count):
//                            "RDT <bytes> OK <ms>" or "RDT <bytes> BAD <reason>"
// Every run first prints "INIT <code>" and ends with "BYE <code>".

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "zentoa_p2p.h"
#include "zt2_args.h"
#include "zt2_rdt.h"

namespace {

uint64_t nowMs()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<int> gNBState{0};
std::atomic<int> gNBCode{0};

void onState(int state, int code, void *)
{
    printf("STATE %d %d\n", state, code);
    gNBCode = code;
    gNBState = state;
}

char byteAt(uint64_t i) { return (char)('a' + (i * 7 + i / 251) % 26); }

// Writes `total` bytes in chunks on channel 0 and reads the echo back,
// comparing every byte.
void echo(int sid, uint64_t total)
{
    const uint64_t start = nowMs();
    const size_t kChunk = 1000;
    uint64_t sent = 0, got = 0;
    char buf[1400];
    while (got < total) {
        if (nowMs() - start > 20000) {
            printf("ECHO %llu BAD timeout got=%llu\n", (unsigned long long)total, (unsigned long long)got);
            return;
        }
        // At most a few chunks in flight: the session's channel is not reliable.
        while (sent < total && sent - got < 4 * kChunk) {
            const size_t n = (size_t)(total - sent < kChunk ? total - sent : kChunk);
            for (size_t k = 0; k < n; ++k) buf[k] = byteAt(sent + k);
            const int w = ZOLT_Session_Write(sid, buf, (unsigned)n, 0);
            if (w < 0) {
                printf("ECHO %llu BAD write %d\n", (unsigned long long)total, w);
                return;
            }
            sent += n;
        }
        const int r = ZOLT_Session_Read(sid, buf, sizeof buf, 200, 0);
        if (r == ZOLT_ER_TIMEOUT) continue;
        if (r < 0) {
            printf("ECHO %llu BAD read %d\n", (unsigned long long)total, r);
            return;
        }
        for (int k = 0; k < r; ++k)
            if (buf[k] != byteAt(got + (uint64_t)k)) {
                printf("ECHO %llu BAD content at=%llu\n", (unsigned long long)total, (unsigned long long)(got + k));
                return;
            }
        got += (uint64_t)r;
    }
    printf("ECHO %llu OK %llu\n", (unsigned long long)total, (unsigned long long)(nowMs() - start));
}

int connectNB(const char *uid, int sid)
{
    const int r = sid >= 0 ? ZOLT_Connect_ByUID_ParallelNB(uid, sid, onState, nullptr)
                           : ZOLT_Connect_ByUIDNB(uid, onState, nullptr);
    if (r < 0) return r;
    // The monitor's own bound is 65 s.
    for (int i = 0; i < 700 && gNBState != 2 && gNBState != -1; ++i) usleep(100000);
    if (gNBState == 2) return r;
    return gNBState == -1 ? gNBCode.load() : ZOLT_ER_TIMEOUT;
}

// One connect with its CONNECTED (or ERROR) and MODE lines; `tag` prefixes
// the index when several sessions are open. A busy device's refusal is
// left to a caller that tries again.
int openSession(const char *uid, int argc, char **argv, const std::string &tag = "", bool retrying = false)
{
    int sid = -1;
    if (hasArg(argc, argv, "--parallel")) {
        sid = ZOLT_Get_SessionID();
        if (sid < 0) return sid;
    }
    const uint64_t start = nowMs();
    int r;
    if (hasArg(argc, argv, "--nb"))
        r = connectNB(uid, sid);
    else
        r = sid >= 0 ? ZOLT_Connect_ByUID_Parallel(uid, sid) : ZOLT_Connect_ByUID(uid);
    const unsigned long long ms = (unsigned long long)(nowMs() - start);
    if (r < 0) {
        printf("%s %s%d %llu\n", retrying && r == ZOLT_ER_DEVICE_BUSY ? "BUSY" : "ERROR", tag.c_str(), r, ms);
        return r;
    }
    printf("CONNECTED %s%d %llu\n", tag.c_str(), r, ms);
    ZoltSessionInfo info;
    if (ZOLT_Session_Check(r, &info) == 0) printf("MODE %s%d\n", tag.c_str(), info.Mode);
    return r;
}

void hold(int argc, char **argv)
{
    const int ms = argInt(argc, argv, "--hold", 0);
    if (ms > 0) usleep((useconds_t)ms * 1000u);
}

// `count` sessions open at once, then held and closed.
int openMany(const char *uid, int count, int argc, char **argv)
{
    std::vector<int> sids;
    const int gap = argInt(argc, argv, "--gap", 0);
    int r = 0;
    for (int i = 0; i < count && r >= 0; ++i) {
        if (i > 0 && gap > 0) usleep((useconds_t)gap * 1000u);
        // Bounded: the device listens again within milliseconds.
        const std::string tag = std::to_string(i) + " ";
        for (int tries = 0; tries < 250; ++tries) {
            if ((r = openSession(uid, argc, argv, tag, tries < 249)) != ZOLT_ER_DEVICE_BUSY) break;
            usleep(20000);
        }
        if (r >= 0) sids.push_back(r);
    }
    hold(argc, argv);
    for (int sid : sids) ZOLT_Session_Close(sid);
    return r < 0 ? r : 0;
}

int connect(const char *uid, int argc, char **argv)
{
    const int r = openSession(uid, argc, argv);
    if (r < 0) return r;
    const long long rdt = atoll(argStr(argc, argv, "--rdt", "0"));
    if (rdt > 0) {
        // The client writes seed 1 and reads the device's seed 2.
        const Zt2RdtResult x = Zt2RdtExchange(r, (uint64_t)rdt, 1, 2, 120000);
        if (x.error.empty())
            printf("RDT %lld OK %lld\n", rdt, x.ms);
        else
            printf("RDT %lld BAD %s sent=%llu got=%llu\n", rdt, x.error.c_str(), (unsigned long long)x.sent,
                   (unsigned long long)x.got);
        RDT_DeInitialize();
    }
    const int bytes = argInt(argc, argv, "--echo", 0);
    if (bytes > 0) echo(r, (uint64_t)bytes);
    hold(argc, argv);
    ZOLT_Session_Close(r);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3 || strcmp(argv[1], "connect") != 0) {
        fprintf(stderr,
                "usage: zt2_client connect <uid> [--nb] [--parallel] [--sequential] [--lan-timeout MS] "
                "[--p2p-timeout MS] [--times N] [--count N] [--gap MS] [--hold MS] [--echo BYTES] [--rdt BYTES]\n");
        return 2;
    }
    int r = ZOLT_Initialize();
    printf("INIT %d\n", r);
    if (r != 0) return 1;
    const int lan = argInt(argc, argv, "--lan-timeout", -1);
    if (lan >= 0) ZOLT_Setup_LANConnection_Timeout(lan);
    const int p2p = argInt(argc, argv, "--p2p-timeout", -1);
    if (p2p >= 0) ZOLT_Setup_P2PConnection_Timeout(p2p);
    if (hasArg(argc, argv, "--sequential")) {
        const unsigned char option = 0;
        ZOLT_Set_Connection_Option(&option);
    }
    const int count = argInt(argc, argv, "--count", 1);
    const int times = argInt(argc, argv, "--times", 1);
    if (count > 1)
        r = openMany(argv[2], count, argc, argv);
    else
        for (int i = 0; i < times; ++i) r = connect(argv[2], argc, argv);
    printf("BYE %d\n", ZOLT_DeInitialize());
    return r < 0 ? 1 : 0;
}
