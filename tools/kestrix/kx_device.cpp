// A simulated device: logs in on the local network only and hands out the
// sessions that clients make.
//
//   kx_device <uid> [--name NAME] [--listen N] [--listen-timeout MS]
//             [--hold MS] [--max-sessions N] [--port-index N]
//             [--echo MS] [--serve] [--servers] [--tcp-relay] [--login-again]
//             [--callback-delay-us US]
//
// Prints, one per line:
//   INIT <code>            the library's initialisation
//   LOGIN <code>           ZOLT_Device_Login
//   LOGIN_AGAIN <code>     a second ZOLT_Device_Login (with --login-again)
//   READY                  answering searches and local connects
//   LISTEN <sid>           a session handed out by ZOLT_Listen
//   SESSION <sid> MODE <m> ROLE <r> PEER <uid>   its ZOLT_Session_Check
//   SESSION_END <sid> <code>   the echo ended (the session's read code);
//                          the device then closes the session
//   LISTEN_ERROR <code>    ZOLT_Listen failed (with every slot in use the
//                          device waits up to the listen time-out for one
//                          to free before it gives up)
//   BYE <code>             ZOLT_DeInitialize, before the exit
// With --echo MS it echoes what arrives on channel 0 of each session for
// up to MS (until the session ends) before it listens again. With --serve
// every session gets a thread of its own that echoes channels 0 to 3 (0 and
// 1 read with ZOLT_Session_Read, 2 and 3 from receive callbacks) until the
// session ends, and the device goes on listening at once.
// After N listens (default 1; 0 none) it stays up for --hold MS (default 0)
// so that clients can still find it, then ends.
// With --servers the device logs in at the master servers the environment
// names (KESTRIX_MASTER_SERVERS) instead of the local network only, and
// prints "NAT <type>" after the login and "LOGININFO <word>" whenever the
// login state changes; --tcp-relay turns the TCP-relay-only mode on first.
// With --key K --mode M it listens with ZOLT_Listen2 (K "-" for no key)
// and prints "SECURE <sid> <flag>" for each session. With --serve, channel
// 5 takes reliable writes: each is printed "RGOT <sid> <text>".
// With --serve and --callback-delay-us US every echo from a receive callback
// first waits US microseconds on the library's receive thread, so that a
// device can be made to fall behind its session traffic.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "kestrix.h"

namespace {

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

void echo(int sid, int ms)
{
    char buf[1400];
    int r = 0;
    for (int waited = 0; waited < ms;) {
        r = ZOLT_Session_Read(sid, buf, sizeof buf, 100, 0);
        if (r > 0) {
            ZOLT_Session_Write(sid, buf, r, 0);
        } else if (r == ZOLT_ER_TIMEOUT) {
            waited += 100;
        } else {
            break;
        }
    }
    printf("SESSION_END %d %d\n", sid, r);
}

void loginInfo(unsigned int state) { printf("LOGININFO %u\n", state); }

int gCallbackDelayUs = 0;

void echoCallback(int sid, unsigned char ch, char *data, int len, int)
{
    if (gCallbackDelayUs > 0) usleep((useconds_t)gCallbackDelayUs);
    if (data && len > 0) ZOLT_Session_Write(sid, data, len, ch);
}

// Echoes channels 0 to 3 of one session until it ends, then closes it.
void serve(int sid)
{
    for (unsigned char ch = 1; ch <= 3; ++ch) ZOLT_Session_Channel_ON(sid, ch);
    for (unsigned char ch = 2; ch <= 3; ++ch) ZOLT_Session_Set_Channel_RcvCb(sid, ch, echoCallback, ZOLT_CALL_GUARD);
    auto reader = [sid](unsigned char ch) {
        char buf[1400];
        for (;;) {
            int r = ZOLT_Session_Read(sid, buf, sizeof buf, 200, ch);
            if (r > 0)
                ZOLT_Session_Write(sid, buf, r, ch);
            else if (r != ZOLT_ER_TIMEOUT && r != 0)
                break;
        }
    };
    std::thread second(reader, 1);
    ZOLT_Session_Channel_ON(sid, 5);
    std::thread sink([sid] {
        char buf[1400];
        for (;;) {
            int r = ZOLT_Session_Read(sid, buf, sizeof buf - 1, 200, 5);
            if (r > 0)
                printf("RGOT %d %.*s\n", sid, r, buf);
            else if (r != ZOLT_ER_TIMEOUT && r != 0)
                break;
        }
    });
    reader(0);
    second.join();
    sink.join();
    char probe;
    printf("SESSION_END %d %d\n", sid, ZOLT_Session_Read(sid, &probe, 1, 0, 0));
    ZOLT_Session_Close(sid);
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        fprintf(stderr, "usage: kx_device <uid> [--name NAME] [--listen N] [--listen-timeout MS] "
                        "[--hold MS] [--max-sessions N] [--port-index N] [--echo MS] [--serve]\n");
        return 2;
    }
    const char *uid = argv[1];
    int listens = argInt(argc, argv, "--listen", 1);
    int listen_timeout = argInt(argc, argv, "--listen-timeout", 30000);
    int hold = argInt(argc, argv, "--hold", 0);
    int max_sessions = argInt(argc, argv, "--max-sessions", 0);
    int port_index = argInt(argc, argv, "--port-index", 0);
    int echo_ms = argInt(argc, argv, "--echo", 0);
    gCallbackDelayUs = argInt(argc, argv, "--callback-delay-us", 0);
    bool serving = false, servers = false, tcp_relay = false;
    for (int i = 2; i < argc; ++i) {
        serving |= strcmp(argv[i], "--serve") == 0;
        servers |= strcmp(argv[i], "--servers") == 0;
        tcp_relay |= strcmp(argv[i], "--tcp-relay") == 0;
    }
    std::vector<std::thread> served;
    const int mode = argInt(argc, argv, "--mode", -1);
    const char *key = argStr(argc, argv, "--key", nullptr);
    if (key && strcmp(key, "-") == 0) key = nullptr;

    if (max_sessions > 0) ZOLT_Set_Max_Session_Number((unsigned)max_sessions);
    ZOLT_Setup_Device_Search_VirtualPort((unsigned)port_index);
    ZOLT_Set_Device_Name(argStr(argc, argv, "--name", uid));
    ZOLT_Get_Login_Info_ByCallBackFn(loginInfo);
    int r = servers ? ZOLT_Initialize2(0)
                    : ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD);
    printf("INIT %d\n", r);
    if (r != 0) return 1;
    if (tcp_relay) ZOLT_TCPRelayOnly_TurnOn();
    r = ZOLT_Device_Login(uid, nullptr, nullptr);
    printf("LOGIN %d\n", r);
    if (servers) printf("NAT %d\n", ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    if (r != 0) {
        ZOLT_DeInitialize();
        return 1;
    }
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], "--login-again") == 0) printf("LOGIN_AGAIN %d\n", ZOLT_Device_Login(uid, nullptr, nullptr));
    printf("READY\n");
    int full_waits = 0;
    for (int i = 0; i < listens; ++i) {
        int sid = mode >= 0 ? ZOLT_Listen2((unsigned)listen_timeout, key, mode) : ZOLT_Listen((unsigned)listen_timeout);
        if (sid == ZOLT_ER_NO_FREE_SESSION && ++full_waits * 100 <= listen_timeout) {
            usleep(100 * 1000);  // a served session still holds its slot
            --i;
            continue;
        }
        full_waits = 0;
        if (sid < 0) {
            printf("LISTEN_ERROR %d\n", sid);
            // A refused keyed session ends that client only.
            if (mode >= 0 && sid != ZOLT_ER_TIMEOUT && sid != ZOLT_ER_NOT_INITIALIZED) continue;
            break;
        }
        printf("LISTEN %d\n", sid);
        ZoltSessionInfo info{};
        int c = ZOLT_Session_Check(sid, &info);
        if (c == 0) printf("SESSION %d MODE %u ROLE %u PEER %s\n", sid, info.Mode, info.CorD, info.RemoteUID);
        if (c == 0 && mode >= 0) printf("SECURE %d %u\n", sid, info.isSecure);
        if (serving) {
            served.emplace_back(serve, sid);
        } else if (echo_ms > 0) {
            echo(sid, echo_ms);
            ZOLT_Session_Close(sid);
        }
    }
    if (hold > 0) usleep((useconds_t)hold * 1000);
    printf("BYE %d\n", ZOLT_DeInitialize());
    for (auto &t : served) t.join();  // their reads end with the library
    return 0;
}
