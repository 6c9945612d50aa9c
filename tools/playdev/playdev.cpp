// Simulated recorder for the playback tests. It logs in on the local network
// only and serves one session at a time on session channel 0: it answers the
// record-list request and the play request, and plays recordings on a stream
// channel of their own per device channel (H.264 access units and G.711
// A-law audio with their time stamps), each ended by the end-of-play frame.
// Pause (command 0) holds a channel's stream, the same command again goes
// on; stop (command 1) ends it. Every IO-control message it receives is
// logged:
//
//   type=0x<type> len=<payload length> data=<hex>
//
//   playdev <uid> <password> <video.h264> <audio.alaw> <log path> <total>
//           [--records FILE] [--gap-ms N] [--hold-after N]
//
// Without --records it lists two recordings of the requested channel and day
// and plays the clip once from its start whatever time is asked. With it the
// file scripts the recordings, one a line:
//
//   <channel, 0-based> <YYYY-MM-DD> <hh:mm:ss> <seconds> <event>
//
// (calendar values as the service sends them); a list answers the
// recordings of the channel that start inside the asked range, and a play
// from time T plays the recording holding T (else the next one) from T on.
// Frame k of a recording is clip unit k modulo the clip's length, stamped
// k * 40 ms; audio chunk k likewise. <total> is the playback answer's total;
// "auto" answers the bytes the play will send. --gap-ms is the pause between
// two frames (5 by default; a slow camera takes more). --hold-after N makes
// every play stop sending after its first N frames, as a recorder that hangs
// at a known point: it prints HELD <frames> and sends nothing more (no end of
// play) until the play is stopped or the program ends (two minutes at most).
//
// The account is "admin". Prints READY once logged in, LISTEN <sid> per
// session, PLAYED <frames> when a play ended. SIGTERM closes the open
// session (the client sees the peer close) and ends the program.

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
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
constexpr int kFramesPerSecond = 1000 / kFrameMs;
constexpr size_t kAudioFrameBytes = 320;  // 40 ms of 8 kHz A-law
constexpr int kMaxStreamChannel = 30;

using tools::AccessUnit;
using tools::g_log;
using tools::Log;
using tools::ReadAll;
using tools::SessionOver;

struct Recording {
    uint32_t channel = 0;
    int64_t start = 0;  // calendar values read as UTC
    int seconds = 0;
    uint8_t event = 0;
};

std::vector<AccessUnit> g_video;
std::vector<std::vector<char>> g_audio;
std::vector<Recording> g_records;
bool g_scripted = false;
std::string g_password;
uint32_t g_total = 0;
bool g_autoTotal = false;
int g_gapMs = 5;
long g_holdAfter = -1;  // frames a play sends before it holds; -1 never holds
volatile sig_atomic_t g_quit = 0;
std::atomic<int> g_session{-1};

int CheckLogin(const char *account, const char *password)
{
    return strcmp(account, "admin") == 0 && g_password == password;
}

int64_t Seconds(const devwire::SDateTime &t)
{
    struct tm c = {};
    c.tm_year = t.year - 1900;
    c.tm_mon = t.month - 1;
    c.tm_mday = t.day;
    c.tm_hour = t.hour;
    c.tm_min = t.minute;
    c.tm_sec = t.second;
    return static_cast<int64_t>(timegm(&c));
}

devwire::SDateTime Calendar(int64_t seconds)
{
    time_t at = static_cast<time_t>(seconds);
    struct tm c = {};
    gmtime_r(&at, &c);
    devwire::SDateTime t;
    t.year = static_cast<uint16_t>(c.tm_year + 1900);
    t.month = static_cast<uint8_t>(c.tm_mon + 1);
    t.day = static_cast<uint8_t>(c.tm_mday);
    t.hour = static_cast<uint8_t>(c.tm_hour);
    t.minute = static_cast<uint8_t>(c.tm_min);
    t.second = static_cast<uint8_t>(c.tm_sec);
    return t;
}

bool LoadRecords(const char *path)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Recording r;
        int y, mo, d, h, mi, s, ev;
        unsigned ch;
        if (sscanf(line.c_str(), "%u %d-%d-%d %d:%d:%d %d %d", &ch, &y, &mo, &d, &h, &mi, &s, &r.seconds, &ev) != 9)
            return false;
        devwire::SDateTime t;
        t.year = static_cast<uint16_t>(y);
        t.month = static_cast<uint8_t>(mo);
        t.day = static_cast<uint8_t>(d);
        t.hour = static_cast<uint8_t>(h);
        t.minute = static_cast<uint8_t>(mi);
        t.second = static_cast<uint8_t>(s);
        r.channel = ch;
        r.start = Seconds(t);
        r.event = static_cast<uint8_t>(ev);
        g_records.push_back(r);
    }
    std::sort(g_records.begin(), g_records.end(),
              [](const Recording &a, const Recording &b) { return a.start < b.start; });
    g_scripted = true;
    return true;
}

// What one play sends: frames [first, last) of the recording.
struct PlayRange {
    size_t first = 0;
    size_t last = 0;
};

PlayRange RangeFor(uint32_t channel, int64_t from)
{
    PlayRange r;
    if (!g_scripted) {
        r.last = g_video.size();
        return r;
    }
    const Recording *hit = nullptr;
    for (const Recording &rec : g_records) {
        if (rec.channel != channel) continue;
        if (rec.start <= from && from < rec.start + rec.seconds)
            hit = &rec;
        else if (rec.start > from && !hit)
            hit = &rec;
    }
    if (!hit) return r;
    int64_t offset = from > hit->start ? from - hit->start : 0;
    r.first = static_cast<size_t>(offset) * kFramesPerSecond;
    r.last = static_cast<size_t>(hit->seconds) * kFramesPerSecond;
    return r;
}

uint32_t BytesOf(const PlayRange &r)
{
    uint64_t n = 0;
    for (size_t k = r.first; k < r.last; ++k)
        n += g_video[k % g_video.size()].data.size() + g_audio[k % g_audio.size()].size();
    return static_cast<uint32_t>(n);
}

// One play of one device channel on a stream channel of its own.
struct Playback {
    int sid = -1;
    uint32_t channel = 0;
    unsigned char streamChannel = 1;
    PlayRange range;
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::thread thread;

    int Send(int av, const char *data, size_t size, const devwire::SFrameInfo &info, bool audio)
    {
        uint8_t raw[devwire::kFrameInfoSize];
        devwire::encode(raw, sizeof(raw), info);
        // A full resend buffer empties as the client takes frames in, which
        // a loaded host may hold up for seconds: a recording has no frame to
        // skip, so only a client that takes nothing for a minute ends it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int rc = AV_ER_TOO_LARGE;
        while (!stop) {
            rc = audio ? avSendAudioData(av, data, static_cast<int>(size), raw, sizeof(raw))
                       : avSendFrameData(av, data, static_cast<int>(size), raw, sizeof(raw));
            if (audio || rc != AV_ER_TOO_LARGE || std::chrono::steady_clock::now() >= giveUp) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (rc < 0) Log("%s frame of %zu bytes not sent: %d", audio ? "audio" : "video", size, rc);
        return rc;
    }

    void Run()
    {
        int resend = 0;
        int av = avServStart3(sid, CheckLogin, 30, 0, streamChannel, &resend);
        if (av < 0) {
            Log("stream serve failed %d", av);
            return;
        }
        avServSetResendSize(av, 4096);
        Log("stream ch=%u served av=%d frames %zu..%zu", channel, av, range.first, range.last);
        size_t sent = 0;
        bool over = false;
        // Video and audio interleaved by time; audio is sent in bursts so
        // the client's audio reader, which waits for 30 frames, gets them.
        for (size_t k = range.first; k < range.last && !stop && !over; ++k) {
            if (g_holdAfter >= 0 && sent == static_cast<size_t>(g_holdAfter)) {
                printf("HELD %zu\n", sent);
                Log("stream ch=%u held after %zu frames", channel, sent);
                for (int i = 0; i < 12000 && !stop && !g_quit; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                over = true;
                break;
            }
            while (paused && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const AccessUnit &au = g_video[k % g_video.size()];
            devwire::SFrameInfo v;
            v.codecId = devwire::MEDIA_CODEC_VIDEO_H264;
            v.flags = au.key ? 1 : 0;
            v.frameRate = kFramesPerSecond;
            v.pictureSize = (176u << 16) | 144u;
            v.timestamp = static_cast<uint32_t>(k * kFrameMs);
            // A frame left out would pass for a whole recording: the play ends.
            int rc = Send(av, au.data.data(), au.data.size(), v, false);
            over = SessionOver(rc) || rc == AV_ER_TOO_LARGE;
            if (!over && (g_scripted || k < g_audio.size())) {
                const std::vector<char> &chunk = g_audio[k % g_audio.size()];
                devwire::SFrameInfo a;
                a.codecId = devwire::MEDIA_CODEC_AUDIO_G711A;
                a.flags = 0x00;  // 8000 samples/s, 8-bit, mono
                a.timestamp = v.timestamp;
                over = SessionOver(Send(av, chunk.data(), chunk.size(), a, true));
            }
            ++sent;
            if (g_gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_gapMs));
        }
        if (!stop && !over) {
            devwire::SFrameInfo none;
            Send(av, reinterpret_cast<const char *>(devwire::kRecordPlayEndFrame), 8, none, false);
            printf("PLAYED %zu\n", sent);
        }
        Log("stream ch=%u end after %zu frames", channel, sent);
        // The channel serves resend requests until the client stops the play
        // (or the session goes): a client on a loaded host may still be
        // asking for frames its full buffer refused long after the last one
        // was sent. Bounded for a client that never stops.
        for (int i = 0; i < 6000 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        avServStop(av);
    }

    void Stop()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

void Answer(int av, unsigned int type, const uint8_t *data, int len)
{
    int rc = avSendIOCtrl(av, type, reinterpret_cast<const char *>(data), len);
    if (rc < 0) Log("answer 0x%X failed %d", type, rc);
}

void AnswerList(int av, const devwire::SRecordListRequest &req)
{
    devwire::SRecordList list;
    list.channel = req.channel;
    if (!g_scripted) {
        devwire::SRecordEntry first, second;
        first.start = req.start;
        first.event = 0;
        second.start = req.start;
        second.start.hour = 23;
        second.start.minute = 30;
        second.start.second = 0;
        second.event = 1;
        list.entries = {first, second};
    } else {
        const int64_t from = Seconds(req.start), to = Seconds(req.end);
        for (const Recording &r : g_records) {
            if (r.channel != req.channel || r.start < from || r.start > to) continue;
            devwire::SRecordEntry e;
            e.start = Calendar(r.start);
            e.event = r.event;
            list.entries.push_back(e);
        }
    }
    list.total = static_cast<uint32_t>(list.entries.size());
    list.entryCount = list.total;
    uint8_t out[1024];
    int n = devwire::encode(out, sizeof(out), list);
    if (n < 0) {
        Log("record list does not fit one answer");
        return;
    }
    Answer(av, devwire::IOTYPE_USER_IPCAM_LISTEVENT_RESP, out, n);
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
    std::map<uint32_t, std::unique_ptr<Playback>> plays;
    char buf[1024];
    while (!g_quit) {
        unsigned int type = 0;
        int rc = avRecvIOCtrl(av, &type, buf, sizeof(buf), 500);
        if (rc == AV_ER_TIMEOUT || rc == AV_ER_DATA_NOT_READY) continue;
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
        if (type == devwire::IOTYPE_USER_IPCAM_LISTEVENT_REQ) {
            devwire::SRecordListRequest req;
            if (devwire::decode(in, static_cast<size_t>(rc), req) == 0) AnswerList(av, req);
        } else if (type == devwire::IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL) {
            devwire::SPlayControl ctl;
            if (devwire::decode(in, static_cast<size_t>(rc), ctl) < 0) continue;
            std::unique_ptr<Playback> &play = plays[ctl.channel];
            if (ctl.command == devwire::AVIOCTRL_RECORD_PLAY_START) {
                if (play) play->Stop();
                play.reset(new Playback);
                play->sid = sid;
                play->channel = ctl.channel;
                play->streamChannel = static_cast<unsigned char>(1 + ctl.channel % kMaxStreamChannel);
                play->range = RangeFor(ctl.channel, Seconds(ctl.start));
                devwire::SPlayAnswer ans;
                ans.streamChannel = 0x100u | play->streamChannel;  // only the low 8 bits count
                ans.total = g_autoTotal ? BytesOf(play->range) : g_total;
                uint8_t out[64];
                int n = devwire::encode(out, sizeof(out), ans);
                Answer(av, devwire::IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL_RESP, out, n);
                play->thread = std::thread(&Playback::Run, play.get());
            } else if (play && ctl.command == devwire::AVIOCTRL_RECORD_PLAY_PAUSE) {
                play->paused = !play->paused;
            } else if (play && ctl.command == devwire::AVIOCTRL_RECORD_PLAY_STOP) {
                play->stop = true;
            }
        }
    }
    for (auto &p : plays) {
        if (p.second) p.second->Stop();
    }
    avServStop(av);
    int expected = sid;
    if (g_session.compare_exchange_strong(expected, -1)) {
        ZOLT_Session_Close(sid);
        Log("session %d closed", sid);
    }
}

int Usage()
{
    fprintf(stderr, "usage: playdev <uid> <password> <video.h264> <audio.alaw> <log> <total|auto>"
                    " [--records FILE] [--gap-ms N] [--hold-after N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 7) return Usage();
    g_password = argv[2];
    g_autoTotal = strcmp(argv[6], "auto") == 0;
    g_total = static_cast<uint32_t>(strtoul(argv[6], nullptr, 10));
    for (int i = 7; i < argc; ++i) {
        if (strcmp(argv[i], "--records") == 0 && i + 1 < argc) {
            if (!LoadRecords(argv[++i])) {
                fprintf(stderr, "unreadable recordings file %s\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc) {
            g_gapMs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--hold-after") == 0 && i + 1 < argc) {
            g_holdAfter = atol(argv[++i]);
        } else {
            return Usage();
        }
    }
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
    if (ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD) != 0) return 1;
    if (ZOLT_Device_Login(argv[1], nullptr, nullptr) != 0) return 1;
    avInitialize(64);
    signal(SIGTERM, [](int) { g_quit = 1; });
    printf("READY\n");
    while (!g_quit) {
        int sid = ZOLT_Listen(1000);
        if (sid < 0) {
            if (sid != ZOLT_ER_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
