// A client of the peer-to-peer library driven by arguments.
//
//   kx_client search <total_ms> [--port-index N]
//       blocking LAN search; prints "FOUND <uid> <ip> <port> <name>" per
//       device and "COUNT <n>" (or the error code).
//   kx_client bgsearch <total_ms> <interval_ms> <poll_ms> [--port-index N]
//       background search; polls the results (mode 0) every poll_ms and
//       prints "NEW <uid> <ip> <port> <name>" for each new record, until a
//       poll answers a negative code: "END <code>".
//   kx_client connect <uid> [--parallel] [--lan-timeout MS] [--port-index N]
//                     [--ping N]
//       connects by UID (on a slot from ZOLT_Get_SessionID with
//       --parallel); prints "CONNECTED <sid>" and "MODE <mode>" (from
//       ZOLT_Session_Check), or "ERROR <code>". With --ping it writes N
//       messages on channel 0 and counts the echoes: "PONG <n>". The session
//       is closed before the end.
// Every run first prints "INIT <code>" and ends with "BYE <code>".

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

bool hasFlag(int argc, char **argv, const char *name) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], name) == 0) return true;
    return false;
}

int search(int total) {
    ZoltLanSearchInfo2 found[64];
    int n = ZOLT_Lan_Search2(found, 64, total);
    for (int i = 0; i < n; ++i)
        printf("FOUND %s %s %u %s\n", found[i].UID, found[i].IP, found[i].port, found[i].DeviceName);
    printf("COUNT %d\n", n);
    return n < 0 ? 1 : 0;
}

int bgsearch(int total, int interval, int poll) {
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
            printf("NEW %s %s %u %s %u\n", recs[i].UID, recs[i].IP, recs[i].port, recs[i].DeviceName,
                   recs[i].nNew);
    }
    printf("END timeout\n");
    ZOLT_Search_Device_Stop();
    return 1;
}

int ping(int sid, int count) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        char msg[32], back[64];
        int n = snprintf(msg, sizeof msg, "ping %d", i);
        if (ZOLT_Session_Write(sid, msg, n, 0) != n) break;
        int r = ZOLT_Session_Read(sid, back, sizeof back, 5000, 0);
        if (r == n && memcmp(msg, back, (size_t)n) == 0) ++ok;
    }
    printf("PONG %d\n", ok);
    return ok;
}

int connect(const char *uid, bool parallel, int pings) {
    int r;
    if (parallel) {
        int sid = ZOLT_Get_SessionID();
        if (sid < 0) {
            printf("ERROR %d\n", sid);
            return 1;
        }
        r = ZOLT_Connect_ByUID_Parallel(uid, sid);
    } else {
        r = ZOLT_Connect_ByUID(uid);
    }
    if (r < 0) {
        printf("ERROR %d\n", r);
        return 0;
    }
    printf("CONNECTED %d\n", r);
    ZoltSessionInfo info{};
    if (ZOLT_Session_Check(r, &info) == 0) printf("MODE %u\n", info.Mode);
    if (pings > 0) ping(r, pings);
    ZOLT_Session_Close(r);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: kx_client search <total_ms> | bgsearch <total_ms> <interval_ms> <poll_ms> | "
                        "connect <uid> [--parallel] [--lan-timeout MS]  [--port-index N]\n");
        return 2;
    }
    ZOLT_Setup_Device_Search_VirtualPort((unsigned)argInt(argc, argv, "--port-index", 0));
    int lan_timeout = argInt(argc, argv, "--lan-timeout", -1);
    if (lan_timeout >= 0) ZOLT_Setup_LANConnection_Timeout((unsigned)lan_timeout);
    int r = ZOLT_Initialize2(0);
    printf("INIT %d\n", r);
    if (r != 0) return 1;
    int rc = 2;
    if (strcmp(argv[1], "search") == 0) {
        rc = search(atoi(argv[2]));
    } else if (strcmp(argv[1], "bgsearch") == 0 && argc >= 5) {
        rc = bgsearch(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    } else if (strcmp(argv[1], "connect") == 0) {
        rc = connect(argv[2], hasFlag(argc, argv, "--parallel"), argInt(argc, argv, "--ping", 0));
    }
    printf("BYE %d\n", ZOLT_DeInitialize());
    return rc;
}
