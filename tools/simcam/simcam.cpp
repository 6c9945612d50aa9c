// Simulated camera for the live device client's tests. It logs in on the
// local network only, takes every client session that arrives, serves one AV
// channel per device channel, answers the live-view IO-control requests and
// streams H.264 access units and G.711 A-law audio paced by their time
// stamps. Every IO-control message it receives is written to the log file,
// one line each:
//
//   ch=<session channel> type=0x<type> len=<payload length> data=<hex>
//
// It never sends an IO-control message that was not asked for.
//
//   simcam <uid> <password> <channels> <video.h264> <audio.alaw> <log path> [video fps]
//          [--servers] [--no-size]
//
// With --servers it logs in at the master servers the environment names
// (KESTRIX_MASTER_SERVERS) instead of the local network only. With --no-size
// its frame information carries no picture size, as some cameras send it;
// otherwise the size is read from the first key frame's SPS.
//
// Video runs at 25 frames/s unless a rate is given; audio always at 25.
//
// The account is "admin". Prints READY once logged in, LISTEN <sid> for each
// session. SIGTERM closes every open session (the clients see the peer close)
// and ends the program.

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
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avapi.h"
#include "FrameInfo.h"
#include "H264SpsParser.h"
#include "IOCtrlMessages.h"
#include "annexb_units.h"
#include "device_tool.h"
#include "kestrix.h"

namespace {

constexpr int kFrameMs = 40;
int g_videoFps = 1000 / kFrameMs;
constexpr size_t kAudioFrameBytes = 320;  // 40 ms of 8 kHz A-law

using tools::AccessUnit;
using tools::g_log;
using tools::Log;
using tools::ReadAll;
using tools::SessionOver;

std::vector<AccessUnit> g_video;
std::vector<std::vector<char>> g_audio;
uint32_t g_picture = 0;
std::string g_password;
int g_channels = 1;
volatile sig_atomic_t g_quit = 0;
std::mutex g_sessionsLock;
std::set<int> g_sessions;

int CheckLogin(const char *account, const char *password)
{
    return strcmp(account, "admin") == 0 && g_password == password;
}

// One served AV channel: its IO-control loop and its two stream senders.
struct Channel {
    int av = -1;
    int ch = 0;
    std::atomic<bool> video{false};
    std::atomic<bool> audio{false};
    std::atomic<bool> over{false};
    std::thread videoThread;
    std::thread audioThread;

    void SendVideo()
    {
        auto start = std::chrono::steady_clock::now();
        for (uint32_t k = 0; video && !over; ++k) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000ull / g_videoFps));
            const AccessUnit &au = g_video[k % g_video.size()];
            devwire::SFrameInfo info;
            info.codecId = devwire::MEDIA_CODEC_VIDEO_H264;
            info.flags = au.key ? 1 : 0;
            info.frameRate = static_cast<uint8_t>(g_videoFps);
            info.pictureSize = g_picture;
            info.timestamp = static_cast<uint32_t>(k * 1000ull / g_videoFps);
            uint8_t raw[devwire::kFrameInfoSize];
            devwire::encode(raw, sizeof(raw), info);
            int rc = AV_ER_TOO_LARGE;
            for (int tries = 0; tries < 200 && rc == AV_ER_TOO_LARGE && video; ++tries) {
                rc = avSendFrameData(av, au.data.data(), static_cast<int>(au.data.size()), raw, sizeof(raw));
                if (rc == AV_ER_TOO_LARGE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (SessionOver(rc)) over = true;
        }
    }

    void SendAudio()
    {
        auto start = std::chrono::steady_clock::now();
        for (uint32_t k = 0; audio && !over; ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(k * kFrameMs));
            const std::vector<char> &frame = g_audio[k % g_audio.size()];
            devwire::SFrameInfo info;
            info.codecId = devwire::MEDIA_CODEC_AUDIO_G711A;
            info.flags = 0x02;  // 8000 samples/s, 16-bit once decoded, mono
            info.timestamp = k * kFrameMs;
            uint8_t raw[devwire::kFrameInfoSize];
            devwire::encode(raw, sizeof(raw), info);
            int rc = avSendAudioData(av, frame.data(), static_cast<int>(frame.size()), raw, sizeof(raw));
            if (SessionOver(rc)) over = true;
        }
    }

    void StopVideo()
    {
        video = false;
        if (videoThread.joinable()) videoThread.join();
    }
    void StopAudio()
    {
        audio = false;
        if (audioThread.joinable()) audioThread.join();
    }

    void Answer(unsigned int type, const uint8_t *data, int len)
    {
        int rc = avSendIOCtrl(av, type, reinterpret_cast<const char *>(data), len);
        if (rc < 0) Log("ch=%d answer 0x%X failed %d", ch, type, rc);
    }

    void Serve()
    {
        char buf[1024];
        while (!over) {
            unsigned int type = 0;
            int rc = avRecvIOCtrl(av, &type, buf, sizeof(buf), 500);
            if (rc == AV_ER_TIMEOUT || rc == AV_ER_DATA_NOT_READY) continue;
            if (rc < 0) {
                Log("ch=%d end %d", ch, rc);
                break;
            }
            std::string hex;
            for (int i = 0; i < rc; ++i) {
                char two[3];
                snprintf(two, sizeof(two), "%02x", static_cast<uint8_t>(buf[i]));
                hex += two;
            }
            Log("ch=%d type=0x%X len=%d data=%s", ch, type, rc, hex.c_str());
            uint8_t out[1024];
            switch (type) {
            case devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ: {
                devwire::SSupportStreamList list;
                list.count = static_cast<uint32_t>(g_channels);
                for (int i = 0; i < g_channels; ++i)
                    list.streams.push_back(devwire::SSupportStream{static_cast<uint16_t>(i), static_cast<uint16_t>(i)});
                int n = devwire::encode(out, sizeof(out), list);
                Answer(devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP, out, n);
                break;
            }
            case devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ: {
                uint8_t ok[4] = {0, 0, 0, 0};
                Answer(devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_RESP, ok, sizeof(ok));
                break;
            }
            case devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_REQ: {
                devwire::SChannelCount count;
                count.channels = static_cast<uint32_t>(g_channels);
                int n = devwire::encode(out, sizeof(out), count);
                Answer(devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_RESP, out, n);
                break;
            }
            case devwire::IOTYPE_USER_IPCAM_START:
                if (!video.exchange(true)) videoThread = std::thread(&Channel::SendVideo, this);
                break;
            case devwire::IOTYPE_USER_IPCAM_STOP: StopVideo(); break;
            case devwire::IOTYPE_USER_IPCAM_AUDIOSTART:
                if (!audio.exchange(true)) audioThread = std::thread(&Channel::SendAudio, this);
                break;
            case devwire::IOTYPE_USER_IPCAM_AUDIOSTOP: StopAudio(); break;
            default: break;  // PTZ and anything else: logged only
            }
        }
        over = true;
        StopVideo();
        StopAudio();
    }
};

void ServeChannel(int sid, int ch)
{
    int resend = 0;
    int av = avServStart3(sid, CheckLogin, 60, 0, static_cast<unsigned char>(ch), &resend);
    if (av < 0) {
        Log("ch=%d serve failed %d", ch, av);
        return;
    }
    avServSetResendSize(av, 4096);
    Log("ch=%d served av=%d", ch, av);
    Channel c;
    c.av = av;
    c.ch = ch;
    c.Serve();
    avServStop(av);
}

void ServeSession(int sid)
{
    std::vector<std::thread> channels;
    for (int ch = 1; ch < g_channels; ++ch) channels.emplace_back(ServeChannel, sid, ch);
    ServeChannel(sid, 0);
    for (std::thread &t : channels) t.join();
    std::lock_guard<std::mutex> g(g_sessionsLock);
    if (g_sessions.erase(sid)) {
        ZOLT_Session_Close(sid);
        Log("session %d closed", sid);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool servers = false, sendSize = true;
    for (; argc > 1; --argc) {
        if (strcmp(argv[argc - 1], "--servers") == 0)
            servers = true;
        else if (strcmp(argv[argc - 1], "--no-size") == 0)
            sendSize = false;
        else
            break;
    }
    if (argc != 7 && argc != 8) {
        fprintf(stderr, "usage: simcam <uid> <password> <channels> <video.h264> <audio.alaw> "
                        "<log> [video fps] [--servers] [--no-size]\n");
        return 2;
    }
    if (argc == 8) {
        g_videoFps = atoi(argv[7]);
        if (g_videoFps < 1 || g_videoFps > 120) {
            fprintf(stderr, "video fps must be 1..120\n");
            return 2;
        }
    }
    g_password = argv[2];
    g_channels = atoi(argv[3]);
    if (g_channels < 1 || g_channels > devwire::kMaxStreams) {
        fprintf(stderr, "channels must be 1..%d\n", devwire::kMaxStreams);
        return 2;
    }
    g_video = tools::SplitAccessUnits(ReadAll(argv[4]));
    for (const AccessUnit &au : g_video) {
        if (!sendSize) break;  // g_picture 0: the frames go without a size
        int w = 0, h = 0;
        if (au.key && GetWidthHeight(reinterpret_cast<const uint8_t *>(au.data.data()),
                                     static_cast<int>(au.data.size()), &w, &h) == 0) {
            g_picture = (static_cast<uint32_t>(w) << 16) | static_cast<uint32_t>(h);
            break;
        }
    }
    std::vector<char> alaw = ReadAll(argv[5]);
    for (size_t at = 0; at + kAudioFrameBytes <= alaw.size(); at += kAudioFrameBytes)
        g_audio.emplace_back(alaw.begin() + at, alaw.begin() + at + kAudioFrameBytes);
    if (g_video.empty() || g_audio.empty()) {
        fprintf(stderr, "no access units or no audio in the media files\n");
        return 2;
    }
    g_log = fopen(argv[6], "a");
    if (!g_log) {
        perror("log");
        return 2;
    }
    Log("media: %zu access units, %zu audio frames, picture %ux%u", g_video.size(), g_audio.size(), g_picture >> 16,
        g_picture & 0xFFFF);

    ZOLT_Set_Device_Name("SimCam");
    if ((servers ? ZOLT_Initialize2(0)
                 : ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD)) != 0)
        return 1;
    if (ZOLT_Device_Login(argv[1], nullptr, nullptr) != 0) return 1;
    avInitialize(256);
    // The listen is ended at once (it only raises a flag), so the sessions
    // close right after the signal.
    signal(SIGTERM, [](int) {
        g_quit = 1;
        ZOLT_Listen_Exit();
    });
    printf("READY\n");
    while (!g_quit) {
        int sid = ZOLT_Listen(1000);
        if (sid < 0) {
            if (sid != ZOLT_ER_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        printf("LISTEN %d\n", sid);
        {
            std::lock_guard<std::mutex> g(g_sessionsLock);
            g_sessions.insert(sid);
        }
        std::thread(ServeSession, sid).detach();
    }
    std::lock_guard<std::mutex> g(g_sessionsLock);
    for (int sid : g_sessions) {
        ZOLT_Session_Close(sid);
        Log("session %d closed on quit", sid);
    }
    printf("BYE\n");
    fflush(nullptr);
    _exit(0);  // the session threads are not waited for
}
