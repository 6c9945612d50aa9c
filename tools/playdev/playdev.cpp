// Simulated recorder for the playback device client's tests. It logs in on
// the local network only and serves one session at a time on session
// channel 0: it answers the record-list request with two recordings of the
// requested channel and day, and a play request with the playback answer,
// then plays a clip on session channel 1 (H.264 access units and G.711
// A-law audio with their time stamps) and ends it with the end-of-play
// frame. Pause (command 0) holds the stream, the same command again goes on;
// stop (command 1) ends it. Every IO-control message it receives is logged:
//
//   type=0x<type> len=<payload length> data=<hex>
//
//   playdev <uid> <password> <video.h264> <audio.alaw> <log path> <total>
//
// The account is "admin". Prints READY once logged in, LISTEN <sid> per
// session, PLAYED <frames> when a clip ended. SIGTERM closes the open
// session (the client sees the peer close) and ends the program.

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avapi.h"
#include "FrameInfo.h"
#include "IOCtrlMessages.h"
#include "annexb_units.h"
#include "device_tool.h"
#include "kestrix.h"

namespace {

constexpr uint32_t kFrameMs = 40;
constexpr size_t kAudioFrameBytes = 320;  // 40 ms of 8 kHz A-law
constexpr unsigned char kStreamChannel = 1;

using tools::AccessUnit;
using tools::ReadAll;
using tools::Log;
using tools::SessionOver;
using tools::g_log;

std::vector<AccessUnit> g_video;
std::vector<std::vector<char>> g_audio;
std::string g_password;
uint32_t g_total = 0;
volatile sig_atomic_t g_quit = 0;
std::atomic<int> g_session{-1};

int CheckLogin(const char *account, const char *password)
{
    return strcmp(account, "admin") == 0 && g_password == password;
}

// One playback: serves the stream channel and plays the clip once.
struct Playback {
    int sid = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::thread thread;

    int Send(int av, const char *data, size_t size, const pelk::SFrameInfo &info, bool audio)
    {
        uint8_t raw[pelk::kFrameInfoSize];
        pelk::encode(raw, sizeof(raw), info);
        int rc = AV_ER_TOO_LARGE;
        for (int tries = 0; tries < 400 && rc == AV_ER_TOO_LARGE && !stop; ++tries) {
            rc = audio ? avSendAudioData(av, data, static_cast<int>(size), raw, sizeof(raw))
                       : avSendFrameData(av, data, static_cast<int>(size), raw, sizeof(raw));
            if (rc == AV_ER_TOO_LARGE)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return rc;
    }

    void Run()
    {
        int resend = 0;
        int av = avServStart3(sid, CheckLogin, 30, 0, kStreamChannel, &resend);
        if (av < 0) {
            Log("stream serve failed %d", av);
            return;
        }
        avServSetResendSize(av, 4096);
        Log("stream served av=%d", av);
        size_t sent = 0;
        bool over = false;
        // Video and audio interleaved by time; audio is sent in bursts so
        // the client's audio reader, which waits for 30 frames, gets them.
        for (size_t k = 0; k < g_video.size() && !stop && !over; ++k) {
            while (paused && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const AccessUnit &au = g_video[k];
            pelk::SFrameInfo v;
            v.codecId = pelk::MEDIA_CODEC_VIDEO_H264;
            v.flags = au.key ? 1 : 0;
            v.frameRate = 1000 / kFrameMs;
            v.pictureSize = (176u << 16) | 144u;
            v.timestamp = static_cast<uint32_t>(k * kFrameMs);
            over = SessionOver(Send(av, au.data.data(), au.data.size(), v, false));
            if (k < g_audio.size() && !over) {
                pelk::SFrameInfo a;
                a.codecId = pelk::MEDIA_CODEC_AUDIO_G711A;
                a.flags = 0x00;  // 8000 samples/s, 8-bit, mono
                a.timestamp = v.timestamp;
                over = SessionOver(
                    Send(av, g_audio[k].data(), g_audio[k].size(), a, true));
            }
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!stop && !over) {
            pelk::SFrameInfo none;
            Send(av, reinterpret_cast<const char *>(pelk::kRecordPlayEndFrame), 8, none, false);
            printf("PLAYED %zu\n", sent);
        }
        Log("stream end after %zu frames", sent);
        // Give the client time to read what is buffered before the channel goes.
        for (int i = 0; i < 200 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        avServStop(av);
    }

    void Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

void Answer(int av, unsigned int type, const uint8_t *data, int len)
{
    int rc = avSendIOCtrl(av, type, reinterpret_cast<const char *>(data), len);
    if (rc < 0)
        Log("answer 0x%X failed %d", type, rc);
}

void ServeSession(int sid)
{
    int resend = 0;
    int av = avServStart3(sid, CheckLogin, 60, 0, 0, &resend);
    if (av < 0) {
        Log("serve failed %d", av);
        ZOLT_Session_Close(sid);
        return;
    }
    Playback play;
    play.sid = sid;
    char buf[1024];
    while (!g_quit) {
        unsigned int type = 0;
        int rc = avRecvIOCtrl(av, &type, buf, sizeof(buf), 500);
        if (rc == AV_ER_TIMEOUT || rc == AV_ER_DATA_NOT_READY)
            continue;
        if (rc < 0) {
            Log("end %d", rc);
            break;
        }
        std::string hex;
        for (int i = 0; i < rc; ++i) {
            char two[3];
            snprintf(two, sizeof(two), "%02x", static_cast<uint8_t>(buf[i]));
            hex += two;
        }
        Log("type=0x%X len=%d data=%s", type, rc, hex.c_str());
        const uint8_t *in = reinterpret_cast<const uint8_t *>(buf);
        uint8_t out[1024];
        if (type == pelk::IOTYPE_USER_IPCAM_LISTEVENT_REQ) {
            pelk::SRecordListRequest req;
            if (pelk::decode(in, static_cast<size_t>(rc), req) < 0)
                continue;
            pelk::SRecordList list;
            list.channel = req.channel;
            list.total = 2;
            pelk::SRecordEntry first, second;
            first.start = req.start;
            first.event = 0;
            second.start = req.start;
            second.start.hour = 23;
            second.start.minute = 30;
            second.start.second = 0;
            second.event = 1;
            list.entries = {first, second};
            list.entryCount = 2;
            int n = pelk::encode(out, sizeof(out), list);
            Answer(av, pelk::IOTYPE_USER_IPCAM_LISTEVENT_RESP, out, n);
        } else if (type == pelk::IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL) {
            pelk::SPlayControl ctl;
            if (pelk::decode(in, static_cast<size_t>(rc), ctl) < 0)
                continue;
            if (ctl.command == pelk::AVIOCTRL_RECORD_PLAY_START) {
                play.Stop();
                play.stop = false;
                play.paused = false;
                pelk::SPlayAnswer ans;
                ans.streamChannel = 0x100u | kStreamChannel;  // only the low 8 bits count
                ans.total = g_total;
                int n = pelk::encode(out, sizeof(out), ans);
                Answer(av, pelk::IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL_RESP, out, n);
                play.thread = std::thread(&Playback::Run, &play);
            } else if (ctl.command == pelk::AVIOCTRL_RECORD_PLAY_PAUSE) {
                play.paused = !play.paused;
            } else if (ctl.command == pelk::AVIOCTRL_RECORD_PLAY_STOP) {
                play.stop = true;
            }
        }
    }
    play.Stop();
    avServStop(av);
    int expected = sid;
    if (g_session.compare_exchange_strong(expected, -1)) {
        ZOLT_Session_Close(sid);
        Log("session %d closed", sid);
    }
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 7) {
        fprintf(stderr, "usage: playdev <uid> <password> <video.h264> <audio.alaw> <log> <total>\n");
        return 2;
    }
    g_password = argv[2];
    g_total = static_cast<uint32_t>(strtoul(argv[6], nullptr, 10));
    g_video = tools::SplitAccessUnits(ReadAll(argv[3]));
    std::vector<char> alaw = ReadAll(argv[4]);
    for (size_t at = 0; at + kAudioFrameBytes <= alaw.size(); at += kAudioFrameBytes)
        g_audio.emplace_back(alaw.begin() + at, alaw.begin() + at + kAudioFrameBytes);
    if (g_video.empty() || g_audio.empty()) {
        fprintf(stderr, "no access units or no audio in the media files\n");
        return 2;
    }
    g_log = fopen(argv[5], "a");
    if (!g_log) {
        perror("log");
        return 2;
    }
    Log("media: %zu access units, %zu audio frames", g_video.size(), g_audio.size());

    ZOLT_Set_Device_Name("PlayDev");
    if (ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD) != 0)
        return 1;
    if (ZOLT_Device_Login(argv[1], nullptr, nullptr) != 0)
        return 1;
    avInitialize(64);
    signal(SIGTERM, [](int) { g_quit = 1; });
    printf("READY\n");
    while (!g_quit) {
        int sid = ZOLT_Listen(1000);
        if (sid < 0) {
            if (sid != ZOLT_ER_TIMEOUT)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        printf("LISTEN %d\n", sid);
        g_session = sid;
        std::thread(ServeSession, sid).detach();
    }
    int sid = g_session.exchange(-1);
    if (sid >= 0) {
        ZOLT_Session_Close(sid);
        Log("session %d closed on quit", sid);
    }
    printf("BYE\n");
    fflush(nullptr);
    _exit(0);
}
