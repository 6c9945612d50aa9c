// The client end of the AV test pair: connects to a device by UID on the
// local network, starts an AV channel on channel 0 and runs one scenario.
//
//   av_client <uid> <password> <scenario> [count]
//     login     start and stop
//     video N   read frames 0..N-1 and check every byte and the order
//     audio N   read audio frames until N were delivered or skipped
//     audioafter N  wait until the device has sent, then read what is held
//     ioctl     send messages, check the echoes arrive in order
//     close     ask the device to close, then read until the end shows
//     localclose close the session here, then read
//
// With AV_CLIENT_GO_FILE set, the client waits (up to 10 s) after START
// until that file exists, so a test can put its loss rules in place before
// any scenario traffic flows.
//
// Prints: CONNECTED <sid> or CONNECT_ERROR <code>, START <index or code>
// <resend>, then VIDEO_OK <n> / VIDEO_BAD <n> <why>, AUDIO <delivered>
// <skipped>, IOCTL_OK <n> / IOCTL_BAD <n>, READ <code>.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "avapi.h"
#include "av_tool_frames.h"
#include "kestrix.h"

namespace {

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void video(int idx, int count)
{
    std::vector<char> buf(1024 * 1024), expect;
    char info[16], want_info[16];
    const double end = now_s() + 240;
    for (int n = 0; n < count; ++n) {
        int rc = AV_ER_DATA_NOT_READY, actual = 0, fsize = 0, isize = 0;
        unsigned fno = 0;
        while (rc == AV_ER_DATA_NOT_READY && now_s() < end) {
            rc = avRecvFrameData2(idx, buf.data(), static_cast<int>(buf.size()), &actual, &fsize, info, 16, &isize,
                                  &fno);
            if (rc == AV_ER_DATA_NOT_READY) usleep(1000);
        }
        av_tool_frame_fill(static_cast<uint32_t>(n), expect);
        av_tool_frame_info(static_cast<uint32_t>(n), want_info);
        if (rc != static_cast<int>(expect.size()) || fno != static_cast<unsigned>(n) ||
            memcmp(buf.data(), expect.data(), expect.size()) != 0 || isize != 16 || memcmp(info, want_info, 16) != 0) {
            printf("VIDEO_BAD %d rc=%d fno=%u size=%zu\n", n, rc, fno, expect.size());
            return;
        }
    }
    printf("VIDEO_OK %d\n", count);
}

void audio(int idx, int count)
{
    int delivered = 0, skipped = 0;
    const double end = now_s() + 60;
    while (delivered + skipped < count && now_s() < end) {
        char buf[64];
        unsigned fno = 0;
        int rc = avRecvAudioData(idx, buf, sizeof buf, nullptr, 0, &fno);
        if (rc == 4)
            ++delivered;
        else if (rc == AV_ER_LOSED_THIS_FRAME)
            ++skipped;
        else if (rc == AV_ER_DATA_NOT_READY)
            usleep(2000);
        else
            break;
    }
    printf("AUDIO %d %d\n", delivered, skipped);
}

// Waits for the device's word that it has sent every frame, then until the
// audio count has stayed the same for 500 ms, for the resends (bounded). A
// device held up while sending is not taken for one that is done.
int settled_audio(int idx)
{
    unsigned type = 0;
    char msg[16];
    for (int i = 0; i < 60 && type != 0x101; ++i) {
        int rc = avRecvIOCtrl(idx, &type, msg, sizeof msg, 1000);
        if (rc < 0 && rc != AV_ER_TIMEOUT && rc != AV_ER_DATA_NOT_READY) return rc;
    }
    int last = -1, same = 0;
    const double end = now_s() + 30;
    while (now_s() < end && same < 50) {
        int n = avCheckAudioBuf(idx);
        if (n < 0) return n;
        same = (n == last && n > 0) ? same + 1 : 0;
        last = n;
        usleep(10000);
    }
    return last;
}

// Reads everything buffered once the device is done: how the first read
// ended, then how many frames came and how many were skipped among the first
// 'head' frame numbers.
void audio_after(int idx, int head)
{
    int held = settled_audio(idx);
    char buf[64];
    unsigned fno = 0;
    int first = avRecvAudioData(idx, buf, sizeof buf, nullptr, 0, &fno);
    unsigned first_no = fno;
    int delivered = first == 4 ? 1 : 0, skipped_head = 0;
    if (first == AV_ER_LOSED_THIS_FRAME && fno < static_cast<unsigned>(head)) ++skipped_head;
    bool in_order = true;
    unsigned expect = first_no + 1;
    for (int i = 0; i < 2000; ++i) {
        int rc = avRecvAudioData(idx, buf, sizeof buf, nullptr, 0, &fno);
        if (rc == AV_ER_DATA_NOT_READY) break;
        if (rc == AV_ER_LOSED_THIS_FRAME) {
            if (fno < static_cast<unsigned>(head)) ++skipped_head;
        } else if (rc == 4) {
            unsigned v;
            memcpy(&v, buf, 4);
            in_order = in_order && v == fno && fno == expect;
            ++delivered;
        } else {
            break;
        }
        expect = fno + 1;
    }
    printf("AUDIO_AFTER held=%d first=%d first_no=%u delivered=%d skipped_head=%d order=%d\n", held, first, first_no,
           delivered, skipped_head, in_order ? 1 : 0);
}

void ioctl(int idx)
{
    const int kCount = 100;
    for (int i = 0; i < kCount; ++i) {
        char msg[1020];
        memset(msg, i, sizeof msg);
        int len = 1 + (i * 37) % 1020;
        if (avSendIOCtrl(idx, 0x1000 + i, msg, len) != 0) {
            printf("IOCTL_BAD %d send\n", i);
            return;
        }
        unsigned type = 0;
        char back[1100];
        int rc = avRecvIOCtrl(idx, &type, back, sizeof back, 10000);
        if (rc != len || type != 0x1000u + i || memcmp(back, msg, len) != 0) {
            printf("IOCTL_BAD %d rc=%d type=%x\n", i, rc, type);
            return;
        }
    }
    avSendIOCtrl(idx, 0xFFFF, nullptr, 0);
    printf("IOCTL_OK %d\n", kCount);
}

void until_closed(int idx)
{
    avSendIOCtrl(idx, 0x100, "close", 5);
    std::vector<char> buf(4096);
    int rc = AV_ER_DATA_NOT_READY;
    const double end = now_s() + 30;
    while (now_s() < end) {
        int actual = 0, fsize = 0, isize = 0;
        unsigned fno = 0;
        rc = avRecvFrameData2(idx, buf.data(), static_cast<int>(buf.size()), &actual, &fsize, nullptr, 0, &isize, &fno);
        if (rc != AV_ER_DATA_NOT_READY) break;
        usleep(10000);
    }
    printf("READ %d\n", rc);
    unsigned type;
    char b[8];
    printf("IOCTL_READ %d\n", avRecvIOCtrl(idx, &type, b, sizeof b, 0));
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4) {
        fprintf(stderr, "usage: av_client <uid> <password> login|video|audio|ioctl|close [count]\n");
        return 2;
    }
    const char *scenario = argv[3];
    const int count = argc > 4 ? atoi(argv[4]) : 0;
    if (ZOLT_Initialize2(0) != 0) return 1;
    avInitialize(16);
    avClientSetMaxBufSize(8192);
    int sid = ZOLT_Connect_ByUID(argv[1]);
    if (sid < 0) {
        printf("CONNECT_ERROR %d\n", sid);
        ZOLT_DeInitialize();
        return 0;
    }
    printf("CONNECTED %d\n", sid);
    unsigned serv_type = 0;
    int resend = -1;
    int idx = avClientStart2(sid, "admin", argv[2], 10, &serv_type, 0, &resend);
    printf("START %d %d\n", idx, resend);
    if (const char *go = getenv("AV_CLIENT_GO_FILE")) {
        for (int i = 0; i < 1000 && access(go, F_OK) != 0; ++i) usleep(10000);
    }
    if (idx >= 0) {
        if (strcmp(scenario, "video") == 0) {
            video(idx, count);
            avSendIOCtrl(idx, 0x100, "done", 4);
        } else if (strcmp(scenario, "audio") == 0) {
            audio(idx, count);
            avSendIOCtrl(idx, 0x100, "done", 4);
        } else if (strcmp(scenario, "audioafter") == 0) {
            audio_after(idx, count > 20 ? count - 20 : 0);
            avSendIOCtrl(idx, 0x100, "done", 4);
        } else if (strcmp(scenario, "ioctl") == 0) {
            ioctl(idx);
        } else if (strcmp(scenario, "close") == 0) {
            until_closed(idx);
        } else if (strcmp(scenario, "localclose") == 0) {
            ZOLT_Session_Close(sid);
            std::vector<char> buf(4096);
            int actual = 0, fsize = 0, isize = 0;
            unsigned fno = 0;
            printf("READ %d\n", avRecvFrameData2(idx, buf.data(), 4096, &actual, &fsize, nullptr, 0, &isize, &fno));
            printf("IOCTL_SEND %d\n", avSendIOCtrl(idx, 0x100, "x", 1));
        }
        avClientStop(idx);
    }
    ZOLT_Session_Close(sid);
    avDeInitialize();
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}
