// A simulated device: logs in on the local network only and hands out the
// sessions that clients make.
//
//   kx_device <uid> [--name NAME] [--listen N] [--listen-timeout MS]
//             [--hold MS] [--max-sessions N] [--port-index N]
//
// Prints, one per line:
//   INIT <code>            the library's initialisation
//   LOGIN <code>           ZOLT_Device_Login
//   READY                  answering searches and local connects
//   LISTEN <sid>           a session handed out by ZOLT_Listen
//   LISTEN_ERROR <code>    ZOLT_Listen failed
//   BYE <code>             ZOLT_DeInitialize, before the exit
// After N listens (default 1; 0 none) it stays up for --hold MS (default 0)
// so that clients can still find it, then ends.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"

namespace {

int argInt(int argc, char **argv, const char *name, int def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]);
    return def;
}

const char *argStr(int argc, char **argv, const char *name, const char *def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        fprintf(stderr, "usage: kx_device <uid> [--name NAME] [--listen N] [--listen-timeout MS] "
                        "[--hold MS] [--max-sessions N] [--port-index N]\n");
        return 2;
    }
    const char *uid = argv[1];
    int listens = argInt(argc, argv, "--listen", 1);
    int listen_timeout = argInt(argc, argv, "--listen-timeout", 30000);
    int hold = argInt(argc, argv, "--hold", 0);
    int max_sessions = argInt(argc, argv, "--max-sessions", 0);
    int port_index = argInt(argc, argv, "--port-index", 0);

    if (max_sessions > 0) ZOLT_Set_Max_Session_Number((unsigned)max_sessions);
    ZOLT_Setup_Device_Search_VirtualPort((unsigned)port_index);
    ZOLT_Set_Device_Name(argStr(argc, argv, "--name", uid));
    int r = ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD);
    printf("INIT %d\n", r);
    if (r != 0) return 1;
    r = ZOLT_Device_Login(uid, nullptr, nullptr);
    printf("LOGIN %d\n", r);
    if (r != 0) {
        ZOLT_DeInitialize();
        return 1;
    }
    printf("READY\n");
    for (int i = 0; i < listens; ++i) {
        int sid = ZOLT_Listen((unsigned)listen_timeout);
        if (sid < 0) {
            printf("LISTEN_ERROR %d\n", sid);
            break;
        }
        printf("LISTEN %d\n", sid);
    }
    if (hold > 0) usleep((useconds_t)hold * 1000);
    printf("BYE %d\n", ZOLT_DeInitialize());
    return 0;
}
