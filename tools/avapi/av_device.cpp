// A simulated device with an AV channel: logs in on the local network only,
// waits for one client session, opens the AV server channel on channel 0 and
// runs one scenario.
//
//   av_device <uid> <scenario> [count]
//     video N   send frames 0..N-1, then wait for the client's "done" message
//     audio N   send audio frames 0..N-1, then wait for "done"
//     audioafter N  the same, with an IO-control "sent" (type 0x101) after the last
//     ioctl     echo every IO-control message until type 0xFFFF
//     close     wait for one message, then close the session
//     localclose wait until the client's close shows
// (RECV <code> reports how that wait ended)
//
// Prints, one per line: READY, LISTEN <sid>, SERV <index> <resend> or
// SERV_ERROR <code>, SENT <n>, SEND_ERROR <n> <code>, CLOSED, BYE.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "avapi.h"
#include "av_tool_frames.h"
#include "kestrix.h"

namespace {

int check_login(const char *account, const char *password)
{
    return strcmp(account, "admin") == 0 && strcmp(password, "s3cret") == 0;
}

void wait_done(int idx)
{
    unsigned type = 0;
    char buf[64];
    for (int i = 0; i < 60; ++i) {
        int rc = avRecvIOCtrl(idx, &type, buf, sizeof buf, 1000);
        if (rc >= 0 || (rc != AV_ER_TIMEOUT && rc != AV_ER_DATA_NOT_READY)) return;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: av_device <uid> video|audio|ioctl|close [count]\n");
        return 2;
    }
    const char *scenario = argv[2];
    const int count = argc > 3 ? atoi(argv[3]) : 0;
    if (ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD) != 0) return 1;
    if (ZOLT_Device_Login(argv[1], nullptr, nullptr) != 0) return 1;
    avInitialize(16);
    printf("READY\n");
    int sid = ZOLT_Listen(30000);
    printf("LISTEN %d\n", sid);
    if (sid < 0) return 1;
    int resend = 0;
    int idx = avServStart3(sid, check_login, 20, 1, 0, &resend);
    if (idx < 0) {
        printf("SERV_ERROR %d\n", idx);
        ZOLT_Session_Close(sid);
        ZOLT_DeInitialize();
        return 0;
    }
    printf("SERV %d %d\n", idx, resend);
    avServSetResendSize(idx, 4096);

    if (strcmp(scenario, "video") == 0) {
        std::vector<char> frame;
        char info[16];
        for (int n = 0; n < count; ++n) {
            av_tool_frame_fill(static_cast<uint32_t>(n), frame);
            av_tool_frame_info(static_cast<uint32_t>(n), info);
            int rc = AV_ER_TOO_LARGE;
            for (int tries = 0; tries < 60000 && rc == AV_ER_TOO_LARGE; ++tries) {
                rc = avSendFrameData(idx, frame.data(), static_cast<int>(frame.size()), info, 16);
                if (rc == AV_ER_TOO_LARGE) usleep(1000);
            }
            if (rc != 0) {
                printf("SEND_ERROR %d %d\n", n, rc);
                break;
            }
        }
        printf("SENT %d\n", count);
        wait_done(idx);
    } else if (strcmp(scenario, "audio") == 0 || strcmp(scenario, "audioafter") == 0) {
        for (int n = 0; n < count; ++n) {
            unsigned v = static_cast<unsigned>(n);
            avSendAudioData(idx, reinterpret_cast<char *>(&v), 4, nullptr, 0);
            usleep(2000);
        }
        printf("SENT %d\n", count);
        // A reader that waits for the whole run learns here that it is over.
        if (strcmp(scenario, "audioafter") == 0) avSendIOCtrl(idx, 0x101, "sent", 4);
        wait_done(idx);
    } else if (strcmp(scenario, "ioctl") == 0) {
        for (int i = 0; i < 2000; ++i) {
            unsigned type = 0;
            char buf[1100];
            int rc = avRecvIOCtrl(idx, &type, buf, sizeof buf, 1000);
            if (rc == AV_ER_TIMEOUT) continue;
            if (rc < 0 || type == 0xFFFF) break;
            if (avSendIOCtrl(idx, type, buf, rc) != 0) break;
        }
    } else if (strcmp(scenario, "localclose") == 0) {
        unsigned type = 0;
        char buf[16];
        int rc = AV_ER_TIMEOUT;
        for (int i = 0; i < 30 && rc == AV_ER_TIMEOUT; ++i) rc = avRecvIOCtrl(idx, &type, buf, sizeof buf, 1000);
        printf("RECV %d\n", rc);
    } else if (strcmp(scenario, "close") == 0) {
        wait_done(idx);
        ZOLT_Session_Close(sid);
        printf("CLOSED\n");
        usleep(500 * 1000);
    }
    avServStop(idx);
    ZOLT_Session_Close(sid);
    avDeInitialize();
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}
