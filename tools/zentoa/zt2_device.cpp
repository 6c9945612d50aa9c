// A device over the second-generation library of libzentoa.so: logs in at
// the masters the environment names (ZENTOA_P2P2_MASTER_NAMES and the other
// settings of the library) and hands out the sessions clients open.
//
//   zt2_device <uid> [--nb] [--tcp-relay] [--listen N] [--listen-timeout MS]
//              [--echo MS] [--rdt BYTES] [--hold MS] [--soup <simulated SOUP device options>]
//
// Prints, one per line (kx_device's lines where the calls agree):
//   INIT <code>            the library's initialisation
//   LOGIN_STATE <s> <c>    a state of the non-blocking login (--nb)
//   LOGIN <code>           the login's result
//   LOGININFO <word>       the login state changed
//   READY                  logged in, listening
//   LISTEN <sid>           a session handed out by ZOLT_Listen
//   SESSION <sid> MODE <m> ROLE <r> PEER <uid>   its ZOLT_Session_Check
//   SESSION_END <sid> <code>   the echo ended (the session's read code)
//   RDT <sid> <bytes> OK|BAD <reason>   the RDT exchange of --rdt ended
//   LISTEN_ERROR <code>    ZOLT_Listen failed
//   RDT_INIT <code>        RDT_Initialize (--soup)
//   SOUP_OPEN <sid> <id>, SOUP_ERROR <sid> <code>, SOUP_END <sid> <code>
//                          the RDT channel of the SOUP device (--soup)
//   BYE <code>             ZOLT_DeInitialize, before the exit
// With --rdt BYTES each session first carries BYTES each way on RDT channel
// 1 (zt2_client --rdt, checked at both ends). With --echo MS it echoes
// channel 0 of each session for up to MS; with --soup it serves the
// simulated SOUP device over RDT on channel 0 instead (zt2_soup_rdt.h; the
// options after --soup are soupdev's). After N listens (default 1; 0 none)
// it stays up for --hold MS, then ends.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rdt_api.h"
#include "zentoa_p2p.h"
#include "zt2_args.h"
#include "zt2_rdt.h"
#include "zt2_soup_rdt.h"

namespace {

std::atomic<int> gNBResult{1};

void onLoginInfo(unsigned int word) { printf("LOGININFO %u\n", word); }

void onLoginState(int state, int code, void *)
{
    printf("LOGIN_STATE %d %d\n", state, code);
    if (state == 4 || state == -1) gNBResult = state == 4 ? 0 : code;
}

void echo(int sid, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[1400];
    int r = 0;
    while (std::chrono::steady_clock::now() < end) {
        r = ZOLT_Session_Read(sid, buf, sizeof buf, 100, 0);
        if (r > 0) {
            ZOLT_Session_Write(sid, buf, (unsigned)r, 0);
        } else if (r != ZOLT_ER_TIMEOUT) {
            break;
        }
    }
    printf("SESSION_END %d %d\n", sid, r);
    ZOLT_Session_Close(sid);
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        fprintf(stderr, "usage: zt2_device <uid> [--nb] [--tcp-relay] [--listen N] [--listen-timeout MS] "
                        "[--echo MS] [--rdt BYTES] [--hold MS]\n");
        return 2;
    }
    const char *uid = argv[1];
    int soupAt = 0;
    for (int i = 2; i < argc && soupAt == 0; ++i)
        if (strcmp(argv[i], "--soup") == 0) soupAt = i;
    if (soupAt > 0) {
        if (!SoupOverRdtConfigure(argc - soupAt, argv + soupAt)) {
            fprintf(stderr, "zt2_device: bad --soup options\n");
            return 2;
        }
        argc = soupAt;
    }
    const int listens = argInt(argc, argv, "--listen", 1);
    const int listen_ms = argInt(argc, argv, "--listen-timeout", 30000);
    const int echo_ms = argInt(argc, argv, "--echo", 0);
    const int hold_ms = argInt(argc, argv, "--hold", 0);
    const long long rdt = atoll(argStr(argc, argv, "--rdt", "0"));
    int r = ZOLT_Initialize();
    printf("INIT %d\n", r);
    if (r != 0) return 1;
    if (soupAt > 0) printf("RDT_INIT %d\n", RDT_Initialize());
    ZOLT_Get_Login_Info_ByCallBackFn(onLoginInfo);
    if (hasArg(argc, argv, "--tcp-relay")) ZOLT_TCPRelayOnly_TurnOn();
    if (hasArg(argc, argv, "--nb")) {
        r = ZOLT_Device_LoginNB(uid, nullptr, nullptr, onLoginState, nullptr);
        // The result comes by the callback; 60 s is the monitor's own limit.
        for (int i = 0; r == 0 && gNBResult == 1 && i < 700; ++i) usleep(100000);
        if (r == 0) r = gNBResult == 1 ? ZOLT_ER_TIMEOUT : gNBResult.load();
    } else {
        r = ZOLT_Device_Login(uid, nullptr, nullptr);
    }
    printf("LOGIN %d\n", r);
    if (r == 0) {
        printf("READY\n");
        for (int i = 0; i < listens; ++i) {
            int sid = ZOLT_Listen((unsigned)listen_ms);
            if (sid < 0) {
                printf("LISTEN_ERROR %d\n", sid);
                break;
            }
            printf("LISTEN %d\n", sid);
            ZoltSessionInfo info;
            if (ZOLT_Session_Check(sid, &info) == 0)
                printf("SESSION %d MODE %d ROLE %d PEER %.20s\n", sid, info.Mode, info.CorD, info.RemoteUID);
            if (rdt > 0) {
                // The device writes seed 2 and reads the client's seed 1.
                const Zt2RdtResult x = Zt2RdtExchange(sid, (uint64_t)rdt, 2, 1, 120000);
                printf("RDT %d %lld %s %s\n", sid, rdt, x.error.empty() ? "OK" : "BAD", x.error.c_str());
            }
            if (soupAt > 0)
                ServeSoupOverRdt(sid);
            else if (echo_ms > 0)
                echo(sid, echo_ms);
        }
        if (hold_ms > 0) usleep((useconds_t)hold_ms * 1000u);
        if (rdt > 0) RDT_DeInitialize();
    }
    if (soupAt > 0) RDT_DeInitialize();
    printf("BYE %d\n", ZOLT_DeInitialize());
    return r == 0 ? 0 : 1;
}
