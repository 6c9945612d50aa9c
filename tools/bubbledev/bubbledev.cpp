// A simulated legacy bubble device. One TCP port serves:
//   - the stream request "GET /bubble/live?..." answered with a 200 and the
//     stream description XML (padded to 1024 bytes), after which the same
//     connection carries bubble packets; with --older the answer is a 404
//     with "Content-Type: bubble" and the packets come on a new connection;
//   - bubble packets (start 0xAA/0xAB, big-endian length, type, tick):
//     login (answer 3), channel count (answer 4), PTZ (logged), heartbeats
//     (answered), open channel / open stream (start the media);
//   - "GET /NetSDK/Video/motionDetection/channel/1/status" with Basic
//     authorisation: 401 when wrong, else 200 and the next word of --motion;
//   - the "spook" application: "POST /cgi-bin/gw.cgi" with a recsearch body
//     answered with a <quor> page of at most 200 <s> entries from a script
//     of --records records; after the stream request, a playback request
//     (packet type 5 or 8) starts --play-frames media frames paced by their
//     time stamps (10 ms apart), which commands 2, 3 and 4 pause, continue
//     and stop.
//
//   bubbledev [--port N] [--user U] [--password P] [--login accept|reject|silent]
//             [--channels N] [--streams N] [--video clip.h264] [--frames N] [--audio]
//             [--older] [--bad-media] [--long-packet] [--motion true,false,...]
//             [--motion-lf] [--motion-overlong] [--xml <description body>]
//             [--records N] [--search-fail] [--bubble-version V] [--reply-size N]
//             [--play-frames N]
//
// Prints "READY <port>" first, then one line per event (PACKET, LOGIN, COUNT,
// PTZ, OPEN, OPENSTREAM, HEARTBEAT, MEDIA, MOTION, REQUEST, SEARCH, PLAYREQ,
// PLAYFRAME, PAUSE, CONTINUE, STOP) on stdout. "STAMP SEARCH|LIVE|PLAY <in>
// <out>" give a request's arrival and its answer's end (for PLAY the first
// frame's) on the monotonic clock in microseconds.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "annexb_units.h"
#include "stream_io.h"

namespace {

// Command-line settings, filled once by main before the listening socket opens and then only read
// by every connection thread. The defaults describe a device that accepts admin/admin, reports
// four channels and one stream, sends 50 frames, scripts 350 records and plays 20 frames.
struct Options {
    int port = 8000;
    std::string user = "admin", password = "admin";
    std::string login = "accept";
    int channels = 4;
    int streams = 1;
    std::string video;
    int frames = 50;
    bool audio = false;
    bool older = false;
    bool badMedia = false;
    bool longPacket = false;
    std::vector<std::string> motion = {"true", "false"};
    bool motionLf = false;
    bool motionOverlong = false;
    bool xmlGiven = false;
    std::string xml;
    int records = 350;
    bool searchFail = false;
    std::string bubbleVersion = "1.0";
    int replySize = 1024;
    int playFrames = 20;
} opt;

// The recordings' script: record i runs 30 s from kRecordBase + 60 i.
const long long kRecordBase = 1700000000;

// Serialises logLine, so lines from concurrent connection, media and playback threads never
// interleave on stdout.
std::mutex g_out;
// Shared by all connections, so successive authorised motion answers walk through opt.motion in
// arrival order whichever connection asks; with "true,false" the third answer uses index 2 % 2 =
// 0, "true".
std::atomic<int> g_motionIndex{0};
// Makes the over-long motion body a one-time event for the whole process, claimed by the first
// authorised answer when --motion-overlong is on.
std::atomic<bool> g_overlongSent{false};

// Prints one formatted line and flushes at once, so a test reading the pipe sees each event when
// it happens rather than when the buffer fills.
void logLine(const char *fmt, ...)
{
    std::lock_guard<std::mutex> hold(g_out);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

// Monotonic microseconds for the STAMP lines, so a test can measure from a request's arrival to
// its answer's end.
long long monoUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Millisecond monotonic tick for packet heads; the cast keeps only the low 32 bits of the count.
uint32_t tickNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Most significant byte first: 0x00000105 is stored as 00 05 01 05 would be wrong, it is 00 00 01
// 05; used for packet lengths, ticks and frame header sizes.
void be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
// Low byte first, the layout of command payloads and media header fields.
void le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
uint32_t readBe32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint32_t readLe32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// False means the whole buffer could not be written, which callers take as the peer having left.
bool sendAll(int fd, const void *data, size_t length) { return tools::WriteFull(fd, data, length); }

// Base64 with '=' padding, for the expected Basic authorisation value; "admin:admin" (11 bytes)
// fills three 3-byte groups, leaves two bytes, takes the i + 2 == size branch and ends with one
// '='.
std::string base64(const std::string &in)
{
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += abc[v >> 18], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += abc[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += abc[v >> 18], out += abc[(v >> 12) & 63], out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += abc[v >> 18], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += '=';
    }
    return out;
}

// One accepted socket served on its own detached thread: serve() reads the first bytes to choose
// between the bubble packet protocol, the live stream request, the motion status query and the
// record search, and finish() tears down. Media and playback each run on a further thread writing
// to the same socket, so every packet write goes through sendLock_.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}

    // Layout: start byte, big-endian length counting type, tick and payload (payload + 5), type
    // byte, 4-byte tick, payload; an empty heartbeat is 10 bytes announcing 5. The lock covers
    // only the write, so two packets' bytes never interleave.
    bool sendPacket(uint8_t type, const std::string &payload, uint8_t start = 0xAA)
    {
        std::string p(10, '\0');
        p[0] = static_cast<char>(start);
        be32(reinterpret_cast<uint8_t *>(&p[1]), static_cast<uint32_t>(payload.size() + 5));
        p[5] = static_cast<char>(type);
        be32(reinterpret_cast<uint8_t *>(&p[6]), tickNow());
        p += payload;
        std::lock_guard<std::mutex> hold(sendLock_);
        return sendAll(fd_, p.data(), p.size());
    }
    // A type 0 packet whose payload is the big-endian message length then the message, the same
    // layout handlePacket's case 0 parses on the way in.
    bool sendMessage(const std::string &message)
    {
        std::string payload(4, '\0');
        be32(reinterpret_cast<uint8_t *>(&payload[0]), static_cast<uint32_t>(message.size()));
        return sendPacket(0, payload + message);
    }
    // Payload: 4-byte claimed length, frame type byte, one zero byte, then the data; --bad-media
    // makes the first frame claim 1000 bytes more than it carries.
    bool sendMedia(int frameType, const std::string &media, uint32_t claimed)
    {
        std::string payload(6, '\0');
        be32(reinterpret_cast<uint8_t *>(&payload[0]), claimed);
        payload[4] = static_cast<char>(frameType);
        return sendPacket(1, payload + media);
    }

    // Runs on media_ after an open request. --long-packet sends only a 5-byte head announcing
    // 0x80000 bytes and stops; otherwise opt.frames frames go out, key units as type 1 and others
    // as type 2, each optionally followed by an audio block. Without --video the clip is empty and
    // nothing is sent.
    void mediaLoop()
    {
        std::vector<tools::AccessUnit> clip;
        if (!opt.video.empty()) clip = tools::SplitAccessUnits(tools::ReadAll(opt.video.c_str()));
        if (opt.longPacket) {
            // A head that announces 0x80000 bytes: the client must give up.
            uint8_t head[5] = {0xAA};
            be32(head + 1, 0x80000);
            std::lock_guard<std::mutex> hold(sendLock_);
            sendAll(fd_, head, sizeof head);
            logLine("LONGPACKET");
            return;
        }
        // The modulo wraps over the clip, so more frames than the clip holds repeat it from the
        // start; stop_ from finish() ends the loop early.
        for (int i = 0; i < opt.frames && !clip.empty() && !stop_.load(); ++i) {
            const tools::AccessUnit &u = clip[static_cast<size_t>(i) % clip.size()];
            const std::string f(u.data.begin(), u.data.end());
            int type = u.key ? 1 : 2;
            // The bad first frame's send result is not checked; the loop goes on to the next
            // frame.
            if (opt.badMedia && i == 0) {
                sendMedia(type, f, static_cast<uint32_t>(f.size() + 1000));
                logLine("MEDIA %d %d %zu bad", i, type, f.size());
            } else {
                if (!sendMedia(type, f, static_cast<uint32_t>(f.size()))) return;
                logLine("MEDIA %d %d %zu", i, type, f.size());
            }
            if (opt.audio) {
                // A 36-byte header with fields at offsets 0, 4, 20, 28 and 32, then 320 sample
                // bytes that vary with the frame index.
                std::string a(36, '\0');
                le32(reinterpret_cast<uint8_t *>(&a[0]), 1);
                le32(reinterpret_cast<uint8_t *>(&a[4]), 320);
                memcpy(&a[20], "G711", 4);
                le32(reinterpret_cast<uint8_t *>(&a[28]), 8000);
                le32(reinterpret_cast<uint8_t *>(&a[32]), 16);
                for (int k = 0; k < 320; ++k) a += static_cast<char>((i * 7 + k) & 0xff);
                if (!sendMedia(0, a, static_cast<uint32_t>(a.size()))) return;
                logLine("MEDIA %d 0 320", i);
            }
            // No events are requested, so this waits up to 40 ms; POLLHUP and POLLERR are always
            // reported, so a socket shut down by finish() ends the wait early.
            struct pollfd p = {fd_, 0, 0};
            poll(&p, 1, 40);
        }
    }

    void startMedia()
    {
        // exchange lets only the first open or openstream start a media thread; later ones on the
        // same connection return here.
        if (mediaStarted_.exchange(true)) return;
        media_ = std::thread(&Connection::mediaLoop, this);
    }

    // The little-endian code comes first. Login (code 0) carries the user at offset 4 and the
    // password at offset 24, each at most 20 bytes cut at the first NUL, hence the 44-byte
    // minimum; its answer has 3 in byte 0 and 1 in byte 4 on success. Code 1 answers 4 with the
    // channel count; code 2 only logs four PTZ bytes.
    void handleCommand(const uint8_t *m, size_t length)
    {
        if (length < 4) return;
        uint32_t code = readLe32(m);
        if (code == 0 && length >= 44) {
            std::string user(reinterpret_cast<const char *>(m + 4), strnlen(reinterpret_cast<const char *>(m + 4), 20));
            std::string pass(reinterpret_cast<const char *>(m + 24),
                             strnlen(reinterpret_cast<const char *>(m + 24), 20));
            bool ok = user == opt.user && pass == opt.password && opt.login != "reject";
            logLine("LOGIN %s %s", user.c_str(), opt.login == "silent" ? "silent" : ok ? "ok" : "no");
            // The attempt is logged but left unanswered, so the client must time out.
            if (opt.login == "silent") return;
            std::string answer(8, '\0');
            answer[0] = 3;
            answer[4] = ok ? 1 : 0;
            sendMessage(answer);
        } else if (code == 1) {
            logLine("COUNT %d", opt.channels);
            std::string answer(8, '\0');
            answer[0] = 4;
            le32(reinterpret_cast<uint8_t *>(&answer[4]), static_cast<uint32_t>(opt.channels));
            sendMessage(answer);
        } else if (code == 2 && length >= 8) {
            logLine("PTZ %d %d %d %d", m[4], m[5], m[6], m[7]);
        }
    }

    // Uppercase hex pairs, so a test can check a playback request byte for byte.
    void logHex(const char *what, const uint8_t *p, size_t n)
    {
        std::string hex;
        char b[4];
        for (size_t i = 0; i < n; ++i) {
            snprintf(b, sizeof b, "%02X", p[i]);
            hex += b;
        }
        logLine("%s %s", what, hex.c_str());
    }

    // Playback media frames, paced by their time stamps; pause holds them,
    // stop ends them.
    void playLoop(uint32_t first)
    {
        // begin fixes the schedule: frame i is due at begin + 10 i ms. A pause delays frames but
        // does not shift later due times, so frames overdue after a continue go out back to back.
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < opt.playFrames; ++i) {
            {
                std::unique_lock<std::mutex> hold(playLock_);
                auto due = begin + std::chrono::milliseconds(10 * i);
                // The first wait sleeps until the frame is due unless stopped; the second then
                // holds while paused. Both read the flags under playLock_.
                playCv_.wait_until(hold, due, [this] { return playStop_ || stop_.load(); });
                playCv_.wait(hold, [this] { return !playPaused_ || playStop_ || stop_.load(); });
                if (playStop_ || stop_.load()) return;
            }
            // A 134-byte header: big-endian 128 + data size, byte 4 set to 1 for the first frame
            // and 2 after, width 320 and height 240 at 14 and 18, time stamp at 70 and frame
            // number at 78; then 200 data bytes starting with i.
            std::string m(134, '\0');
            std::string data(200, '\0');
            le32(reinterpret_cast<uint8_t *>(&data[0]), static_cast<uint32_t>(i));
            for (size_t k = 4; k < data.size(); ++k) data[k] = static_cast<char>((i + k) & 0xff);
            uint8_t *h = reinterpret_cast<uint8_t *>(&m[0]);
            be32(h, static_cast<uint32_t>(128 + data.size()));
            h[4] = i == 0 ? 1 : 2;
            le32(h + 14, 320);
            le32(h + 18, 240);
            // first is taken as seconds, plus 10 ms per frame, in microseconds: first = 1700000000
            // and i = 2 give (1700000000000 + 20) * 1000 = 1700000000020000, written as low then
            // high word.
            uint64_t us = (uint64_t(first) * 1000 + uint64_t(i) * 10) * 1000;
            le32(h + 70, static_cast<uint32_t>(us));
            le32(h + 74, static_cast<uint32_t>(us >> 32));
            le32(h + 78, static_cast<uint32_t>(i));
            if (!sendPacket(1, m + data, 0xAB)) return;
            // Pairs the request's arrival, stored by packets(), with the moment the first frame
            // was written.
            if (i == 0) logLine("STAMP PLAY %lld %lld", playAt_.load(), monoUs());
            logLine("PLAYFRAME %d", i);
        }
    }

    // Sets playStop_ under the lock and wakes both waits in playLoop so it returns, then joins;
    // with no playback thread only the flag changes.
    void stopPlay()
    {
        {
            std::lock_guard<std::mutex> hold(playLock_);
            playStop_ = true;
        }
        playCv_.notify_all();
        if (play_.joinable()) play_.join();
    }

    void startPlay(uint32_t first)
    {
        // Joining any running loop first means a second playback request restarts from frame 0
        // with its new time, and the flags below are written while no playback thread exists.
        stopPlay();
        playing_ = true;
        playStop_ = false;
        playPaused_ = false;
        play_ = std::thread(&Connection::playLoop, this, first);
    }

    // Control commands of a playback connection.
    bool playControl(uint8_t type)
    {
        // Types 2, 3 and 4 count as pause, continue and stop only once a playback has started;
        // before that, 2 falls through to the heartbeat case and 4 to the open-channel case.
        if (!playing_ || type < 2 || type > 4) return false;
        // playing_ stays set after a stop, so later 2 or 3 packets are still taken as control and
        // logged with no thread to act on.
        if (type == 4) {
            logLine("STOP");
            stopPlay();
            return true;
        }
        {
            std::lock_guard<std::mutex> hold(playLock_);
            playPaused_ = type == 2;
        }
        playCv_.notify_all();
        logLine(type == 2 ? "PAUSE" : "CONTINUE");
        return true;
    }

    void handlePacket(uint8_t type, const uint8_t *payload, size_t length)
    {
        logLine("PACKET %d %zu", type, length);
        if (playControl(type)) return;
        // Type 5 carries the start time at offset 12, type 8 at offset 24, little-endian.
        if ((type == 5 && length >= 16) || (type == 8 && length >= 32)) {
            startPlay(readLe32(payload + (type == 5 ? 12 : 24)));
            return;
        }
        switch (type) {
        case 0:
            if (length >= 4) {
                uint32_t n = readBe32(payload);
                // The inner length must fit in the payload after its own 4 bytes, else the message
                // is dropped.
                if (n <= length - 4) handleCommand(payload + 4, n);
            }
            break;
        case 2:
            logLine("HEARTBEAT");
            sendPacket(2, "");
            break;
        case 4:
            if (length >= 2) {
                logLine("OPEN %d %d", payload[0], payload[1]);
                if (payload[1] == 1) startMedia();
            }
            break;
        case 10:
            if (length >= 12) {
                logLine("OPENSTREAM %u %u %u", readLe32(payload), readLe32(payload + 4), readLe32(payload + 8));
                if (readLe32(payload + 8) == 1) startMedia();
            }
            break;
        default: break;
        }
    }

    // Packets until the peer leaves.
    void packets(std::string pending)
    {
        // pending holds the bytes already read during detection or past the HTTP header, so none
        // are lost.
        std::vector<uint8_t> buf(pending.begin(), pending.end());
        char chunk[65536];
        for (;;) {
            size_t at = 0;
            while (at < buf.size()) {
                // Bytes that cannot begin a packet are skipped one at a time until a 0xAA or 0xAB
                // start.
                if (buf[at] != 0xAA && buf[at] != 0xAB) {
                    ++at;
                    continue;
                }
                // An incomplete head or body stops the scan at its start, and erase keeps those
                // bytes for the next recv; with 3 bytes of a packet buffered, they wait for the
                // rest.
                if (buf.size() - at < 5) break;
                uint32_t length = readBe32(&buf[at + 1]);
                // A length below 5 or above 1 MiB is taken as noise, and the scan steps one byte
                // to look for the next start.
                if (length < 5 || length > (1u << 20)) {
                    ++at;
                    continue;
                }
                if (buf.size() - at < 5 + length) break;
                if (buf[at + 5] == 5 || buf[at + 5] == 8) {
                    // Stored before dispatch, so STAMP PLAY measures from the request's arrival to
                    // the first frame.
                    playAt_.store(monoUs());
                    logHex("PLAYREQ", &buf[at], 5 + length);
                }
                handlePacket(buf[at + 5], &buf[at + 10], length - 5);
                at += 5 + length;
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(at));
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.insert(buf.end(), chunk, chunk + n);
        }
    }

    // One HTTP request per pass on a kept-open connection. Authorisation must appear as the exact
    // header line "Authorization: Basic <base64 of user:password>" ending in CRLF; --motion-lf
    // changes only the answer's line ends to bare LF.
    void motion(std::string text)
    {
        const std::string want = "Basic " + base64(opt.user + ":" + opt.password);
        const char *eol = opt.motionLf ? "\n" : "\r\n";
        char chunk[4096];
        for (;;) {
            size_t end = text.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                text.append(chunk, static_cast<size_t>(n));
                continue;
            }
            std::string head = text.substr(0, end);
            text.erase(0, end + 4);
            bool authorised = head.find("Authorization: " + want + "\r\n") != std::string::npos;
            std::string answer;
            if (!authorised) {
                answer = std::string("HTTP/1.1 401 Unauthorized") + eol + "Content-Length: 0" + eol + eol;
                logLine("MOTION 401");
            } else {
                int i = g_motionIndex.fetch_add(1);
                std::string body = opt.motion[static_cast<size_t>(i) % opt.motion.size()];
                // Taken before the extra bytes are added, so the first authorised answer under
                // --motion-overlong carries two bytes more than its Content-Length.
                size_t claimed = body.size();
                // Only the device's first answer runs over.
                if (opt.motionOverlong && !g_overlongSent.exchange(true)) body += "xx";
                answer = std::string("HTTP/1.1 200 OK") + eol + "Content-Type: text/plain" + eol +
                         "Content-Length: " + std::to_string(claimed) + eol + eol + body;
                logLine("MOTION 200 %s", body.c_str());
            }
            if (!sendAll(fd_, answer.data(), answer.size())) return;
        }
    }

    void serve()
    {
        std::string first;
        char chunk[4096];
        // The first bytes tell what the peer wants.
        while (first.size() < 4) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return finish();
            first.append(chunk, static_cast<size_t>(n));
            if (static_cast<uint8_t>(first[0]) == 0xAA || static_cast<uint8_t>(first[0]) == 0xAB) break;
        }
        if (first.compare(0, 5, "POST ") == 0) {
            search(first);
            return finish();
        }
        // Anything neither POST nor GET, a packet start included, goes to the packet loop.
        if (first.compare(0, 4, "GET ") != 0) {
            packets(first);
            return finish();
        }
        while (first.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return finish();
            first.append(chunk, static_cast<size_t>(n));
        }
        if (first.compare(0, 16, "GET /bubble/live") == 0) {
            long long arrived = monoUs();
            size_t end = first.find("\r\n\r\n");
            std::string line = first.substr(0, first.find("\r\n"));
            logLine("REQUEST %s", line.c_str());
            // --older answers the 404 and closes, so the client must bring its packets on a new
            // connection.
            if (opt.older) {
                std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Type: bubble\r\n\r\n";
                sendAll(fd_, answer.data(), answer.size());
                return finish();
            }
            std::ostringstream xml;
            xml << "<bubble version=\"" << opt.bubbleVersion << "\"><vin0 stream=\"" << opt.streams << "\">";
            for (int s = 0; s < opt.streams; ++s)
                xml << "<stream" << s << " name=\"ch0_" << s << ".264\" size=\"320x240\"/>";
            xml << "</vin0></bubble>";
            std::string body = opt.xmlGiven ? opt.xml : xml.str();
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body;
            size_t pad = static_cast<size_t>(opt.replySize);
            // Spaces pad the answer up to opt.replySize (1024 by default); a longer answer goes
            // out as it is.
            if (answer.size() < pad) answer += std::string(pad - answer.size(), ' ');
            if (!sendAll(fd_, answer.data(), answer.size())) return finish();
            logLine("STAMP LIVE %lld %lld", arrived, monoUs());
            // Bytes after the request header already read are handed on as the start of the packet
            // stream.
            packets(first.substr(end + 4));
            return finish();
        }
        // The trailing space makes this match the exact path, not a longer one.
        if (first.rfind("GET /NetSDK/Video/motionDetection/channel/1/status ", 0) == 0) {
            motion(first);
            return finish();
        }
        logLine("UNKNOWN %s", first.substr(0, first.find('\n')).c_str());
        finish();
    }

    // One record-search page: the request's body is logged whole.
    void search(std::string text)
    {
        long long arrived = monoUs();
        char chunk[4096];
        size_t end;
        while ((end = text.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.append(chunk, static_cast<size_t>(n));
        }
        size_t cl = text.find("Content-Length: ");
        // Without a Content-Length header the body is taken as empty.
        size_t want = cl != std::string::npos ? strtoul(text.c_str() + cl + 16, nullptr, 10) : 0;
        while (text.size() < end + 4 + want) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.append(chunk, static_cast<size_t>(n));
        }
        std::string body = text.substr(end + 4, want);
        logLine("SEARCH %s", body.c_str());
        if (opt.searchFail) {
            std::string answer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
            sendAll(fd_, answer.data(), answer.size());
            return;
        }
        size_t at = body.find("session_index=\"");
        int index = at != std::string::npos ? atoi(body.c_str() + at + 15) : 0;
        int count = std::max(0, std::min(200, opt.records - index));
        std::string xml = "<quor ver=\"\" squ=\"0\" dir=\"\"><recsearch session_index=\"" + std::to_string(index) +
                          "\" session_count=\"" + std::to_string(count) + "\" session_total=\"" +
                          std::to_string(opt.records) + "\">";
        for (int i = index; i < index + count; ++i) {
            long long start = kRecordBase + 60LL * i;
            xml += "<s>0|" + std::to_string(i) + "|" + std::to_string(i % 4) + "|1|" + std::to_string(start) + "|" +
                   std::to_string(start + 30) + "</s>";
        }
        xml += "</recsearch></quor>";
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + xml;
        sendAll(fd_, answer.data(), answer.size());
        logLine("STAMP SEARCH %lld %lld", arrived, monoUs());
    }

    // stopPlay first, then stop_ so mediaLoop ends, shutdown to wake any blocked send or poll,
    // join media, and close only after, so no thread writes to a closed descriptor.
    void finish()
    {
        stopPlay();
        stop_.store(true);
        shutdown(fd_, SHUT_RDWR);
        if (media_.joinable()) media_.join();
        close(fd_);
    }

private:
    int fd_;
    std::mutex sendLock_;
    std::thread media_;
    std::atomic<bool> mediaStarted_{false};
    std::mutex playLock_;
    std::condition_variable playCv_;
    std::thread play_;
    // Atomic because the reading thread stores it and the playback thread reads it.
    std::atomic<long long> playAt_{0};
    // playing_ is touched only by the reading thread; playStop_ and playPaused_ are read by
    // playLoop under playLock_.
    bool playing_ = false;
    bool playStop_ = false;
    bool playPaused_ = false;
    std::atomic<bool> stop_{false};
};

// Splits at commas: "true,false" gives {"true", "false"}; an empty text gives an empty vector.
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string w;
    while (std::getline(in, w, ',')) out.push_back(w);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    // A write to a peer that has left then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A missing value gives "", which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            opt.port = atoi(next().c_str());
        else if (a == "--user")
            opt.user = next();
        else if (a == "--password")
            opt.password = next();
        else if (a == "--login")
            opt.login = next();
        else if (a == "--channels")
            opt.channels = atoi(next().c_str());
        else if (a == "--streams")
            opt.streams = atoi(next().c_str());
        else if (a == "--video")
            opt.video = next();
        else if (a == "--frames")
            opt.frames = atoi(next().c_str());
        else if (a == "--audio")
            opt.audio = true;
        else if (a == "--older")
            opt.older = true;
        else if (a == "--bad-media")
            opt.badMedia = true;
        else if (a == "--long-packet")
            opt.longPacket = true;
        else if (a == "--motion")
            opt.motion = split(next());
        else if (a == "--motion-lf")
            opt.motionLf = true;
        else if (a == "--motion-overlong")
            opt.motionOverlong = true;
        else if (a == "--records")
            opt.records = atoi(next().c_str());
        else if (a == "--search-fail")
            opt.searchFail = true;
        else if (a == "--bubble-version")
            opt.bubbleVersion = next();
        else if (a == "--reply-size")
            opt.replySize = atoi(next().c_str());
        else if (a == "--play-frames")
            opt.playFrames = atoi(next().c_str());
        else if (a == "--xml")
            opt.xmlGiven = true, opt.xml = next();
        else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // Loopback only; with --port 0 the kernel chooses, and getsockname reads back the real port
    // for the READY line.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    socklen_t len = sizeof addr;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        perror("bubbledev");
        return 1;
    }
    logLine("READY %d", ntohs(addr.sin_port));
    for (;;) {
        int fd = accept(s, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Each connection lives on its own detached thread's stack; serve() ends in finish(),
        // which closes the socket.
        std::thread([fd] {
            Connection c(fd);
            c.serve();
        }).detach();
    }
}
