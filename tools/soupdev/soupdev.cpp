// Simulated SOUP device for the connection SDK's tests and benchmarks: LTCP
// frames over TCP, SOUP XML control messages, and live media as device
// stream frames (magic 0x534F55FF, 40-byte little-endian head).
//
//   soupdev --log <path> [options]
//
//   --port <n>             TCP port (64444); --bind <address> (0.0.0.0)
//   --user <name:password[:error]>  an account; a wrong password answers
//                          the account's error (1 when not given); unknown
//                          users answer 2. Repeatable; default admin:admin.
//   --channels <n>         devinfo camcnt (4)
//   --video <clip.h264>    H.264 Annex B, cut into access units, 25 frames/s
//   --audio <tone.alaw>    G.711 A-law, 320-byte frames every 40 ms
//   --size <WxH>           picture size stated in frames and settings (320x240)
//   --words <n>            extra 32-bit words between frame head and payload (0)
//   --talk <ok|failed|busy|answer text>  the answer to a VoP2P call (ok)
//   --talk-frames <n>      talk frames sent back after an "ok" call (5)
//   --alarm <status>       the answer to an AlarmMsg pull (success)
//   --alarm-bytes <n>      attachment size (30000), sent in pieces of
//   --alarm-piece <n>      bytes (8192) before the pull's answer
//   --push <bytes> --push-frames <n>   after streamreq start, push n video
//                          frames of that size as fast as the socket takes them
//   --rux <1|2>            also serve SOUP over RUX streams of that generation
//                          on a UDP port (--rux-port, 0 any), each message one
//                          record; the port datagrams "PUNCH <ip> <port> <random>"
//                          (send the punch answer 30101 there) and "JOIN <ip>
//                          <port> <channel>" (open a relay channel there) steer
//                          it as a cloud server would
//   --rudp 1               also serve SOUP over the SDK's reliable UDP on a UDP
//                          port (--rudp-port, 0 any), each message one packet;
//                          it takes PUNCH as the RUX port does, and "JOIN <ip>
//                          <port> <id>" asks that relay server for a channel
//                          under the id (traffic to it then goes under the
//                          relay head)
//   --cloud <ip:port>      from the RUX port (or else the reliable-UDP port),
//                          "HELLO" to that cloud server every 500 ms: the way
//                          it reaches the device behind a NAT
//   --fault <f>            silence      read and log, answer nothing
//                          closemid     close inside the first video frame
//                          badlen       the first video frame states 100 more
//                                       bytes than it carries (then normal)
//                          badmark      a frame with a wrong LTCP mark after
//                                       the first video frame
//                          biglen       an LTCP head stating 1048577 bytes
//                                       after the first video frame
//
// Prints "READY <port>" (and " RUX <port>", " RUDP <port>") once listening. Log lines (one per event, flushed):
//   CONNECT, AUTH <user> <error>, BADXML, DEVINFO, SETTINGS,
//   STREAMREQ <ch> <stream> <opt>, FRAME <type> <size> <hash>,
//   PTZ <chl> <act> <param1> <param2>, TALKCALL <chn> <answer>,
//   TALKDATA <length> <hash>, TALKOUT <length> <hash>, HANGUP,
//   PULL <chn> <ticket> <type>, ALARMPIECE <length> <hash>, ALARM <total> <hash>,
//   VCON create <id> <app>, VCONDATA <id> <length> <hash>, VCON destroy <id>,
//   PUSHED <frames> <bytes>, DISCONNECT, PUNCH <ip>:<port>, JOIN <channel>
// Hashes are 64-bit FNV-1a in hex, of the payload only. SIGTERM ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <inttypes.h>
#include <tinyxml.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "annexb_units.h"
#include "rux1_runtime.h"
#include "rux2_runtime.h"
#include "ruxlink2/ruxlink2.h"
#include "byte_io.h"
#include "fnv1a.h"
#include "nrut_head.h"
#include "peer_keys.h"
#include "rudp_answerer.h"
#include "stream_io.h"

namespace {

struct Account {
    std::string name, password;
    int error = 1;
};

struct Options {
    unsigned short port = 64444;
    std::string bind = "0.0.0.0";
    std::vector<Account> users;
    int channels = 4;
    std::string video, audio;
    int width = 320, height = 240;
    int words = 0;
    std::string talk = "ok";
    int talkFrames = 5;
    std::string alarm = "success";
    int alarmBytes = 30000, alarmPiece = 8192;
    size_t push = 0;
    int pushFrames = 0;
    std::string fault;
    int rux = 0;
    unsigned short ruxPort = 0;
    bool rudp = false;
    unsigned short rudpPort = 0;
    std::string cloud;
} opt;

FILE *g_log = nullptr;
std::mutex g_logLock;
std::vector<tools::AccessUnit> g_video;
std::vector<std::vector<char>> g_audio;
volatile sig_atomic_t g_quit = 0;

void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *fmt, ...)
{
    std::lock_guard<std::mutex> hold(g_logLock);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log, fmt, ap);
    va_end(ap);
    fputc('\n', g_log);
    fflush(g_log);
}

uint64_t Fnv(const void *data, size_t length) { return tools::Fnv1a64(data, length); }

// One client connection: its socket, its send lock and its media thread.
struct Conn {
    int fd = -1;
    std::mutex sendLock;
    std::atomic<bool> streaming{false};
    std::atomic<bool> over{false};
    std::thread media;
    std::map<int, std::string> vcons;
    // Set for a RUX stream: one record per message, no LTCP head.
    std::function<bool(const void *, size_t)> sendRecord;

    // One LTCP frame: head and payload in one write.
    bool SendFrame(const void *data, size_t n, uint32_t mark = 0x4C544350, uint32_t stated = 0)
    {
        if (sendRecord) {
            std::lock_guard<std::mutex> hold(sendLock);
            if (over) return false;
            if (!sendRecord(data, n)) over = true;
            return !over;
        }
        std::vector<uint8_t> out(8 + n);
        cms::store_be32(out.data(), mark);
        cms::store_be32(out.data() + 4, stated != 0 ? stated : static_cast<uint32_t>(n));
        if (n > 0) memcpy(out.data() + 8, data, n);
        std::lock_guard<std::mutex> hold(sendLock);
        if (over) return false;
        if (!tools::WriteFull(fd, out.data(), out.size())) {
            over = true;
            return false;
        }
        return true;
    }

    // A SOUP message: the text, its NUL, then the binary data.
    bool SendSoup(const std::string &xml, const void *data = nullptr, size_t n = 0)
    {
        std::vector<char> m(xml.begin(), xml.end());
        m.push_back('\0');
        if (n > 0) m.insert(m.end(), static_cast<const char *>(data), static_cast<const char *>(data) + n);
        return SendFrame(m.data(), m.size());
    }
};

// A device stream frame around a payload.
std::vector<uint8_t> StreamFrame(uint32_t type, const void *payload, size_t size, uint64_t micros, uint32_t w28,
                                 uint32_t w32, const char *codec, uint32_t statedExtra = 0)
{
    size_t offset = 40 + 4 * static_cast<size_t>(opt.words);
    std::vector<uint8_t> f(offset + size, 0);
    cms::store_le32(f.data(), 0x534F55FF);
    cms::store_le32(f.data() + 4, 0);
    cms::store_le32(f.data() + 8, type);
    cms::store_le32(f.data() + 12, static_cast<uint32_t>(size) + statedExtra);
    cms::store_le32(f.data() + 16, static_cast<uint32_t>(micros % 1000000));
    cms::store_le32(f.data() + 20, static_cast<uint32_t>(micros / 1000000));
    cms::store_le32(f.data() + 24, static_cast<uint32_t>(opt.words));
    cms::store_le32(f.data() + 28, w28);
    cms::store_le32(f.data() + 32, w32);
    memcpy(f.data() + 36, codec, strnlen(codec, 4));
    for (int i = 0; i < opt.words; ++i) cms::store_le32(f.data() + 40 + 4 * i, 0xDEAD0000u + static_cast<uint32_t>(i));
    if (size > 0) memcpy(f.data() + offset, payload, size);
    return f;
}

// After the first video frame, the scripted stream faults.
bool FaultAfterFirstVideo(Conn &c)
{
    if (opt.fault == "badmark") {
        const char junk[] = "not a frame";
        c.SendFrame(junk, sizeof junk, 0x4C544351);
        Log("FAULT badmark");
        return true;
    }
    if (opt.fault == "biglen") {
        uint8_t head[8];
        cms::store_be32(head, 0x4C544350);
        cms::store_be32(head + 4, 1048577);
        std::lock_guard<std::mutex> hold(c.sendLock);
        tools::WriteFull(c.fd, head, sizeof head);
        Log("FAULT biglen");
        return true;
    }
    return false;
}

void PushFrames(Conn &c)
{
    std::vector<uint8_t> payload(opt.push);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> frame;
    int sent = 0;
    for (; sent < opt.pushFrames && c.streaming && !c.over && !g_quit; ++sent) {
        frame = StreamFrame(sent == 0 ? 1 : 2, payload.data(), payload.size(), static_cast<uint64_t>(sent) * 40000,
                            static_cast<uint32_t>(opt.width), static_cast<uint32_t>(opt.height), "H264");
        if (!c.SendFrame(frame.data(), frame.size())) break;
    }
    Log("PUSHED %d %zu", sent, static_cast<size_t>(sent) * opt.push);
}

// Video at 25 frames/s and audio every 40 ms, paced by the clock.
void Stream(Conn &c)
{
    if (opt.push > 0) {
        PushFrames(c);
        return;
    }
    auto start = std::chrono::steady_clock::now();
    size_t v = 0, a = 0;
    bool faulted = false;
    for (uint64_t tick = 0; c.streaming && !c.over && !g_quit; ++tick) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * tick));
        uint64_t micros = tick * 40000;
        if (!g_video.empty()) {
            const tools::AccessUnit &au = g_video[v++ % g_video.size()];
            bool first = v == 1;
            if (first && opt.fault == "closemid") {
                std::vector<uint8_t> f =
                    StreamFrame(au.key ? 1 : 2, au.data.data(), au.data.size(), micros,
                                static_cast<uint32_t>(opt.width), static_cast<uint32_t>(opt.height), "H264");
                uint8_t head[8];
                cms::store_be32(head, 0x4C544350);
                cms::store_be32(head + 4, static_cast<uint32_t>(f.size()));
                std::lock_guard<std::mutex> hold(c.sendLock);
                tools::WriteFull(c.fd, head, sizeof head);
                tools::WriteFull(c.fd, f.data(), f.size() / 2);
                Log("FAULT closemid");
                shutdown(c.fd, SHUT_RDWR);
                c.over = true;
                return;
            }
            uint32_t extra = first && opt.fault == "badlen" ? 100 : 0;
            std::vector<uint8_t> f =
                StreamFrame(au.key ? 1 : 2, au.data.data(), au.data.size(), micros, static_cast<uint32_t>(opt.width),
                            static_cast<uint32_t>(opt.height), "H264", extra);
            if (!c.SendFrame(f.data(), f.size())) return;
            if (extra != 0) {
                Log("FAULT badlen");
            } else {
                Log("FRAME %d %zu %016" PRIx64, au.key ? 1 : 2, au.data.size(), Fnv(au.data.data(), au.data.size()));
            }
            if (first && !faulted && FaultAfterFirstVideo(c)) faulted = true;
        }
        if (!g_audio.empty()) {
            const std::vector<char> &frame = g_audio[a++ % g_audio.size()];
            std::vector<uint8_t> f = StreamFrame(0, frame.data(), frame.size(), micros, 8000, 16, "G711");
            if (!c.SendFrame(f.data(), f.size())) return;
            Log("FRAME 0 %zu %016" PRIx64, frame.size(), Fnv(frame.data(), frame.size()));
        }
    }
}

void StopStream(Conn &c)
{
    c.streaming = false;
    if (c.media.joinable()) c.media.join();
}

std::string Attr(TiXmlElement *e, const char *name)
{
    const char *v = e->Attribute(name);
    return v != nullptr ? v : "";
}

void SendTalkFrames(Conn &c)
{
    for (int k = 0; k < opt.talkFrames; ++k) {
        std::vector<char> frame(320);
        if (!g_audio.empty()) {
            frame = g_audio[static_cast<size_t>(k) % g_audio.size()];
        } else {
            for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i + k);
        }
        char head[512];
        snprintf(head, sizeof head,
                 "<SOUP version=\"1.1\"><VoP2P cmd=\"data\" length=\"%zu\" timestamp_ms=\"%d\" enc=\"G711A\" "
                 "samplerate=\"8000\" samplewidth=\"16\" channels=\"1\" compress=\"1.0\"/></SOUP>",
                 frame.size(), k * 40);
        c.SendSoup(head, frame.data(), frame.size());
        Log("TALKOUT %zu %016" PRIx64, frame.size(), Fnv(frame.data(), frame.size()));
    }
}

void Alarm(Conn &c, const std::string &chn, const std::string &ticket)
{
    std::vector<uint8_t> image(static_cast<size_t>(opt.alarmBytes));
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3 + i / 251);
    size_t piece = static_cast<size_t>(opt.alarmPiece > 0 ? opt.alarmPiece : 8192);
    for (size_t at = 0; at < image.size(); at += piece) {
        size_t n = std::min(piece, image.size() - at);
        char head[512];
        snprintf(head, sizeof head,
                 "<SOUP version=\"1.1\"><AlarmMsg cmd=\"data\" chn=\"%s\" ticket=\"%s\" type=\"img\" length=\"%zu\" "
                 "cur_length=\"%zu\"><img src=\"alarm.jpg\" enc=\"jpeg\" width=\"%d\" height=\"%d\" "
                 "framerate=\"0\"/></AlarmMsg></SOUP>",
                 chn.c_str(), ticket.c_str(), image.size(), n, opt.width, opt.height);
        c.SendSoup(head, image.data() + at, n);
        Log("ALARMPIECE %zu %016" PRIx64, n, Fnv(image.data() + at, n));
    }
    Log("ALARM %zu %016" PRIx64, image.size(), Fnv(image.data(), image.size()));
    c.SendSoup("<SOUP version=\"1.1\"><AlarmMsg cmd=\"pull\" status=\"" + opt.alarm + "\" ticket=\"" + ticket +
               "\"/></SOUP>");
}

// One SOUP message from the client.
void Handle(Conn &c, const char *msg, size_t n)
{
    const char *end = static_cast<const char *>(memmem(msg, n, "</SOUP>", 7));
    if (end == nullptr) {
        Log("BADXML");
        return;
    }
    size_t xmlLength = static_cast<size_t>(end - msg) + 7;
    std::string xml(msg, xmlLength);
    const char *binary = msg + xmlLength + 1;
    size_t available = n > xmlLength + 1 ? n - xmlLength - 1 : 0;
    TiXmlDocument doc;
    doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    TiXmlElement *root = doc.RootElement();
    TiXmlElement *e = root != nullptr ? root->FirstChildElement() : nullptr;
    if (doc.Error() || e == nullptr) {
        Log("BADXML");
        return;
    }
    std::string name = e->Value();
    bool silent = opt.fault == "silence";
    if (name == "auth") {
        std::string user = Attr(e, "usr"), password = Attr(e, "psw");
        int error = 2;
        for (const Account &a : opt.users) {
            if (a.name == user) error = a.password == password ? 0 : a.error;
        }
        int attrs = 0;
        for (TiXmlAttribute *a = e->FirstAttribute(); a != nullptr; a = a->Next()) ++attrs;
        Log("AUTH %s %d %d", user.c_str(), error, attrs);
        if (!silent)
            c.SendSoup("<SOUP version=\"1.0\"><auth usr=\"" + user + "\" psw=\"\" error=\"" + std::to_string(error) +
                       "\"/></SOUP>");
    } else if (name == "devinfo") {
        Log("DEVINFO");
        if (!silent)
            c.SendSoup("<SOUP version=\"1.0\"><devinfo camcnt=\"" + std::to_string(opt.channels) + "\"/></SOUP>");
    } else if (name == "settings") {
        Log("SETTINGS");
        char text[512];
        snprintf(text, sizeof text,
                 "<SOUP version=\"1.0\"><settings method=\"read\" ticket=\"%s\"><vin0>"
                 "<stream0 name=\"main.H264\" size=\"%dx%d\"/><stream1 name=\"sub.H264\" size=\"%dx%d\"/>"
                 "</vin0></settings></SOUP>",
                 Attr(e, "ticket").c_str(), opt.width, opt.height, opt.width / 2, opt.height / 2);
        if (!silent) c.SendSoup(text);
    } else if (name == "streamreq") {
        std::string ch = Attr(e, "ch"), stream = Attr(e, "stream"), o = Attr(e, "opt");
        Log("STREAMREQ %s %s %s", ch.c_str(), stream.c_str(), o.c_str());
        if (silent) return;
        if (o == "start") {
            c.SendSoup("<SOUP version=\"1.0\"><streamreq ch=\"" + ch + "\" stream=\"" + stream +
                       "\" cam_des=\"soupdev " + ch + "\" error=\"0\"/></SOUP>");
            StopStream(c);
            c.streaming = true;
            c.media = std::thread(Stream, std::ref(c));
        } else {
            StopStream(c);
        }
    } else if (name == "ptz") {
        Log("PTZ %s %s %s %s", Attr(e, "chl").c_str(), Attr(e, "act").c_str(), Attr(e, "param1").c_str(),
            Attr(e, "param2").c_str());
    } else if (name == "VoP2P") {
        std::string cmd = Attr(e, "cmd");
        if (cmd == "call") {
            Log("TALKCALL %s %s", Attr(e, "talkChn").c_str(), opt.talk.c_str());
            if (silent) return;
            c.SendSoup("<SOUP version=\"1.1\"><VoP2P cmd=\"answer\" status=\"" + opt.talk + "\"/></SOUP>");
            if (opt.talk == "ok") SendTalkFrames(c);
        } else if (cmd == "data") {
            size_t length = static_cast<size_t>(strtoul(Attr(e, "length").c_str(), nullptr, 10));
            if (length > available) {
                Log("TALKDATA bad %zu %zu", length, available);
                return;
            }
            Log("TALKDATA %zu %016" PRIx64 " %s %s", length, Fnv(binary, length), Attr(e, "enc").c_str(),
                Attr(e, "compress").c_str());
        } else if (cmd == "hangup") {
            Log("HANGUP");
        }
    } else if (name == "AlarmMsg") {
        std::string chn = Attr(e, "chn"), ticket = Attr(e, "ticket");
        Log("PULL %s %s %s", chn.c_str(), ticket.c_str(), Attr(e, "type").c_str());
        if (!silent && Attr(e, "cmd") == "pull") Alarm(c, chn, ticket);
    } else if (name == "vcon") {
        std::string cmd = Attr(e, "cmd");
        int id = atoi(Attr(e, "id").c_str());
        if (cmd == "create") {
            c.vcons[id] = Attr(e, "app");
            Log("VCON create %d %s", id, c.vcons[id].c_str());
            if (!silent)
                c.SendSoup("<SOUP version=\"1.1\"><vcon cmd=\"create\" id=\"" + std::to_string(id) +
                           "\" result=\"ok\"/></SOUP>");
        } else if (cmd == "data") {
            size_t length = static_cast<size_t>(strtoul(Attr(e, "length").c_str(), nullptr, 10));
            if (length > available) {
                Log("VCONDATA bad %zu %zu", length, available);
                return;
            }
            Log("VCONDATA %d %zu %016" PRIx64, id, length, Fnv(binary, length));
            if (!silent && c.vcons.count(id) != 0)
                c.SendSoup("<SOUP version=\"1.1\"><vcon cmd=\"data\" id=\"" + std::to_string(id) + "\" length=\"" +
                               std::to_string(length) + "\"/></SOUP>",
                           binary, length);
        } else if (cmd == "destroy") {
            c.vcons.erase(id);
            Log("VCON destroy %d", id);
        }
    } else {
        Log("UNKNOWN %s", name.c_str());
    }
}

void Serve(int fd)
{
    Conn c;
    c.fd = fd;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Log("CONNECT");
    std::vector<char> buf;
    while (!g_quit) {
        uint8_t head[8];
        if (!tools::ReadFull(fd, head, sizeof head)) break;
        uint32_t mark = cms::load_be32(head), n = cms::load_be32(head + 4);
        if (mark != 0x4C544350 || n > 1048576) {
            Log("BADHEAD %08x %u", mark, n);
            break;
        }
        buf.resize(n);
        if (n > 0 && !tools::ReadFull(fd, buf.data(), n)) break;
        Handle(c, buf.data(), n);
    }
    c.over = true;
    StopStream(c);
    Log("DISCONNECT");
    close(fd);
}

// The datagram a punch order asks for: the punch answer 30101 to ip:port.
bool PunchOrder(const std::string &text, sockaddr_in *to, std::string *punch, std::string *where)
{
    char a[64] = {0}, b[64] = {0};
    unsigned port = 0;
    if (sscanf(text.c_str(), "PUNCH %63s %u %63s", a, &port, b) != 3) return false;
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, a, &to->sin_addr) != 1) return false;
    *punch = std::string("<ovix ver=\"1.0\"><head><cmd>30101</cmd><tick>") + b + "</tick></head><random>" + b +
             "</random></ovix>";
    *where = std::string(a) + ":" + std::to_string(port);
    return true;
}

// "ip:port" as a socket address.
bool ParseAddress(const std::string &text, sockaddr_in *to)
{
    size_t colon = text.rfind(':');
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &to->sin_addr) != 1)
        return false;
    to->sin_port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
    return true;
}

// HELLO to the cloud server every 500 ms, through send (until the process ends).
void GreetForever(const sockaddr_in &cloud, std::function<void(const sockaddr_in &)> send)
{
    std::thread([cloud, send] {
        while (!g_quit) {
            send(cloud);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

using rudppeer::AddressOf;
using rudppeer::KeyOf;

// SOUP over RUX streams, and the datagrams a cloud server would send.
class RuxFront : public RUX2::IRuxTcpSink, public RUX2::IRuxUnkownPackSink {
public:
    bool Start(const std::string &ip, unsigned short port)
    {
        engine_ = opt.rux == 1 ? RUX1::CreateEngine() : RUX2::CreateRuxlink();
        (opt.rux == 1 ? RUX1::Rux1Library().Cfg() : RUX2::GetRuxGlobalCfg())->logOff = 1;
        engine_->SetSink(this);
        engine_->SetUnkownPackSink(this);
        if (engine_->Create(const_cast<char *>(ip.c_str()), port) == 0) return false;
        return true;
    }
    unsigned short Port() { return ntohs(reinterpret_cast<sockaddr_in *>(engine_->GetLocalAddr())->sin_port); }
    // Keeps the way from the cloud server open (until the process ends).
    void Greet(const sockaddr_in &cloud)
    {
        RUX2::IRuxlink *engine = engine_;
        GreetForever(cloud, [engine](const sockaddr_in &to) {
            sockaddr_in dest = to;
            char hello[] = "HELLO";
            engine->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&dest), reinterpret_cast<unsigned char *>(hello), 5);
        });
    }

    void OnStreamConnect(RUX2::IRuxTcp *t, int code) override
    {
        if (code != 0) return;
        // Kept alive for the media thread; the process ends with them.
        t->AddLife();
        t->SetFloatDataSize(2048);
        Conn *c = new Conn();
        c->sendRecord = [t](const void *d, size_t n) {
            unsigned char *bytes = static_cast<unsigned char *>(const_cast<void *>(d));
            for (int tries = 0; tries < 300 && t->IsConnected() != 0 && !g_quit; ++tries) {
                if (t->SendBuff(bytes, static_cast<int>(n)) != 0) return true;
                t->GetWaitEvent()->Wait(100);
            }
            return false;
        };
        {
            std::lock_guard<std::mutex> hold(lock_);
            conns_[t] = c;
        }
        Log("CONNECT");
    }
    void OnStreamRead(RUX2::IRuxTcp *t, unsigned char *d, int n) override { deliver(t, d, n); }
    void OnStreamMsgRead(RUX2::IRuxTcp *t, unsigned char *d, int n) override { deliver(t, d, n); }
    void OnStreamBroken(RUX2::IRuxTcp *t) override
    {
        Conn *c = take(t);
        if (c == nullptr) return;
        c->over = true;
        c->streaming = false;
        Log("DISCONNECT");
        // Its media thread ends on its own; joined off the engine's thread.
        std::thread([c] {
            StopStream(*c);
            delete c;
        }).detach();
    }
    void OnUnkownData(sockaddr *, unsigned char *data, long len) override
    {
        std::string text(reinterpret_cast<char *>(data), static_cast<size_t>(len > 0 && len < 512 ? len : 0));
        char a[64] = {0}, b[64] = {0};
        unsigned port = 0;
        sockaddr_in to{};
        std::string punch, where;
        if (PunchOrder(text, &to, &punch, &where)) {
            engine_->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&to), reinterpret_cast<unsigned char *>(&punch[0]),
                                    static_cast<int>(punch.size()));
            Log("PUNCH %s", where.c_str());
        } else if (sscanf(text.c_str(), "JOIN %63s %u %63s", a, &port, b) == 3) {
            engine_->GetRuxTrans()->OpenChannel(a, static_cast<unsigned short>(port), b);
            Log("JOIN %s", b);
        }
    }

private:
    void deliver(RUX2::IRuxTcp *t, unsigned char *d, int n)
    {
        Conn *c;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto it = conns_.find(t);
            if (it == conns_.end() || n < 0) return;
            c = it->second;
        }
        Handle(*c, reinterpret_cast<const char *>(d), static_cast<size_t>(n));
    }
    Conn *take(RUX2::IRuxTcp *t)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = conns_.find(t);
        if (it == conns_.end()) return nullptr;
        Conn *c = it->second;
        conns_.erase(it);
        return c;
    }

    RUX2::IRuxlink *engine_ = nullptr;
    std::mutex lock_;
    std::map<RUX2::IRuxTcp *, Conn *> conns_;
};

// SOUP over the SDK's reliable UDP, one message per packet, answered by the
// test peer's engine on one socket; directly or through a relay channel.
class RudpFront {
public:
    RudpFront()
        : answerer_(
              EngineOptions(), [this](uint64_t to, const uint8_t *d, size_t n) { output(to, d, n); }, Seed())
    {
        answerer_.SetDeliver([this](uint64_t from, const uint8_t *d, size_t n) {
            arrived_.emplace_back(from, std::vector<char>(d, d + n));
        });
    }
    bool Start(const std::string &ip, unsigned short port)
    {
        sockaddr_in a{};
        if (!ParseAddress(ip + ":" + std::to_string(port), &a)) return false;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        std::thread([this] { run(); }).detach();
        return true;
    }
    unsigned short Port()
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    void Greet(const sockaddr_in &cloud)
    {
        int fd = fd_;
        GreetForever(cloud, [fd](const sockaddr_in &to) {
            sendto(fd, "HELLO", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        });
    }

private:
    static rudppeer::Options EngineOptions()
    {
        rudppeer::Options o;
        o.mode = rudppeer::Mode::App;
        o.heartbeatMs = 1000;
        o.resendMs = 200;
        return o;
    }
    static uint64_t Seed()
    {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = rudppeer::NowMs();
        return seed;
    }

    // Under lock_. Traffic to the relay goes under its head once it answered.
    void output(uint64_t to, const uint8_t *d, size_t n)
    {
        sockaddr_in a = AddressOf(to);
        if (to == relay_ && relayAnswered_) {
            std::vector<uint8_t> headed(zentoa::kNrutHeadSize + n);
            zentoa::NrutEncodeTraffic(headed.data(), nonce_, token1_, token2_);
            memcpy(headed.data() + zentoa::kNrutHeadSize, d, n);
            sendto(fd_, headed.data(), headed.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
            return;
        }
        sendto(fd_, d, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    // Orders from the cloud and the relay's answer; false for anything else.
    bool control(const sockaddr_in &from, const uint8_t *d, size_t n)
    {
        std::string text(reinterpret_cast<const char *>(d), n < 512 ? n : 0);
        sockaddr_in to{};
        std::string punch, where;
        if (PunchOrder(text, &to, &punch, &where)) {
            sendto(fd_, punch.data(), punch.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            Log("PUNCH %s", where.c_str());
            return true;
        }
        char a[64] = {0}, id[64] = {0};
        unsigned port = 0;
        if (sscanf(text.c_str(), "JOIN %63s %u %63s", a, &port, id) == 3) {
            if (!ParseAddress(std::string(a) + ":" + std::to_string(port), &to)) return true;
            uint8_t request[zentoa::kNrutHeadSize];
            {
                std::lock_guard<std::mutex> hold(lock_);
                relay_ = KeyOf(to);
                relayAnswered_ = false;
                nonce_ = static_cast<uint32_t>(Seed());
                zentoa::NrutEncodeRequest(request, nonce_, id, zentoa::NrutRelayKey());
            }
            sendto(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            Log("JOIN %s", id);
            return true;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (KeyOf(from) != relay_ || !zentoa::NrutIsRelayMessage(d, n)) return false;
        zentoa::NrutHead h;
        if (zentoa::NrutDecode(d, n, h) == 0 && h.command == zentoa::kNrutAnswer) {
            token1_ = h.token1;
            token2_ = h.token2;
            relayAnswered_ = true;
        }
        return true;
    }

    Conn *connFor(uint64_t key)
    {
        auto it = conns_.find(key);
        if (it != conns_.end() && !it->second->over) return it->second;
        if (it != conns_.end()) {
            Conn *old = it->second;
            std::thread([old] {
                StopStream(*old);
                delete old;
            }).detach();
        }
        Conn *c = new Conn();
        c->sendRecord = [this, key](const void *d, size_t n) {
            bool ok;
            {
                std::lock_guard<std::mutex> hold(lock_);
                ok = answerer_.Send(key, static_cast<const uint8_t *>(d), n, rudppeer::NowMs());
            }
            char one = 1;
            if (write(wake_[1], &one, 1) < 0) {}
            return ok;
        };
        conns_[key] = c;
        Log("CONNECT");
        return c;
    }

    void run()
    {
        std::vector<uint8_t> buf(65536);
        while (!g_quit) {
            uint64_t now = rudppeer::NowMs(), due;
            {
                std::lock_guard<std::mutex> hold(lock_);
                due = answerer_.Update(now);
            }
            int timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 1000));
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, timeout) <= 0) continue;
            if (p[1].revents != 0) {
                char drain[64];
                if (read(wake_[0], drain, sizeof drain) < 0) {}
            }
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                ssize_t n =
                    recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
                if (n < 0) break;
                if (control(from, buf.data(), static_cast<size_t>(n))) continue;
                std::vector<std::pair<uint64_t, std::vector<char>>> arrived;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    answerer_.Input(KeyOf(from), buf.data(), static_cast<size_t>(n), rudppeer::NowMs());
                    arrived.swap(arrived_);
                }
                // Handled outside the lock: the answers go back through it.
                for (auto &a : arrived) Handle(*connFor(a.first), a.second.data(), a.second.size());
            }
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex lock_;
    rudppeer::Answerer answerer_;
    std::vector<std::pair<uint64_t, std::vector<char>>> arrived_;
    uint64_t relay_ = 0;
    bool relayAnswered_ = false;
    uint32_t nonce_ = 0, token1_ = 0, token2_ = 0;
    std::map<uint64_t, Conn *> conns_;  // the loop thread's
};

bool ParseArgs(int argc, char **argv)
{
    std::string log;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (!next(v)) return false;
        if (a == "--log") {
            log = v;
        } else if (a == "--port") {
            opt.port = static_cast<unsigned short>(atoi(v.c_str()));
        } else if (a == "--bind") {
            opt.bind = v;
        } else if (a == "--user") {
            Account acc;
            size_t c1 = v.find(':'), c2 = v.find(':', c1 == std::string::npos ? c1 : c1 + 1);
            if (c1 == std::string::npos) return false;
            acc.name = v.substr(0, c1);
            acc.password = v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
            if (c2 != std::string::npos) acc.error = atoi(v.c_str() + c2 + 1);
            opt.users.push_back(acc);
        } else if (a == "--channels") {
            opt.channels = atoi(v.c_str());
        } else if (a == "--video") {
            opt.video = v;
        } else if (a == "--audio") {
            opt.audio = v;
        } else if (a == "--size") {
            if (sscanf(v.c_str(), "%dx%d", &opt.width, &opt.height) != 2) return false;
        } else if (a == "--words") {
            opt.words = atoi(v.c_str());
        } else if (a == "--talk") {
            opt.talk = v;
        } else if (a == "--talk-frames") {
            opt.talkFrames = atoi(v.c_str());
        } else if (a == "--alarm") {
            opt.alarm = v;
        } else if (a == "--alarm-bytes") {
            opt.alarmBytes = atoi(v.c_str());
        } else if (a == "--alarm-piece") {
            opt.alarmPiece = atoi(v.c_str());
        } else if (a == "--push") {
            opt.push = static_cast<size_t>(atol(v.c_str()));
        } else if (a == "--push-frames") {
            opt.pushFrames = atoi(v.c_str());
        } else if (a == "--rux") {
            opt.rux = atoi(v.c_str());
        } else if (a == "--cloud") {
            opt.cloud = v;
        } else if (a == "--rudp") {
            opt.rudp = v == "1";
        } else if (a == "--rudp-port") {
            opt.rudpPort = static_cast<unsigned short>(atoi(v.c_str()));
        } else if (a == "--rux-port") {
            opt.ruxPort = static_cast<unsigned short>(atoi(v.c_str()));
        } else if (a == "--fault") {
            opt.fault = v;
        } else {
            return false;
        }
    }
    if (log.empty()) return false;
    g_log = fopen(log.c_str(), "a");
    if (opt.users.empty()) opt.users.push_back(Account{"admin", "admin", 1});
    return g_log != nullptr;
}

void OnTerm(int) { g_quit = 1; }

}  // namespace

int main(int argc, char **argv)
{
    if (!ParseArgs(argc, argv)) {
        fprintf(stderr, "usage: soupdev --log <path> [--port n] [--bind a] [--user u:p[:e]] ...\n");
        return 2;
    }
    if (!opt.video.empty()) g_video = tools::SplitAccessUnits(tools::ReadAll(opt.video.c_str()));
    if (!opt.audio.empty()) {
        std::vector<char> all = tools::ReadAll(opt.audio.c_str());
        for (size_t at = 0; at + 320 <= all.size(); at += 320)
            g_audio.emplace_back(all.begin() + at, all.begin() + at + 320);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(opt.port);
    if (inet_pton(AF_INET, opt.bind.c_str(), &a.sin_addr) != 1 ||
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 16) != 0) {
        perror("soupdev listen");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    sockaddr_in cloud{};
    if (!opt.cloud.empty() && !ParseAddress(opt.cloud, &cloud)) {
        fprintf(stderr, "soupdev: bad --cloud\n");
        return 1;
    }
    // Both live to the end of the process (their threads are detached).
    RuxFront *rux = nullptr;
    RudpFront *rudp = nullptr;
    if (opt.rux == 1 || opt.rux == 2) {
        rux = new RuxFront();
        if (!rux->Start(opt.bind, opt.ruxPort)) {
            fprintf(stderr, "soupdev: cannot bind the RUX port\n");
            return 1;
        }
        if (!opt.cloud.empty()) rux->Greet(cloud);
    }
    if (opt.rudp) {
        rudp = new RudpFront();
        if (!rudp->Start(opt.bind, opt.rudpPort)) {
            fprintf(stderr, "soupdev: cannot bind the reliable-UDP port\n");
            return 1;
        }
        if (!opt.cloud.empty() && rux == nullptr) rudp->Greet(cloud);
    }
    std::string ready = "READY " + std::to_string(ntohs(a.sin_port));
    if (rux != nullptr) ready += " RUX " + std::to_string(rux->Port());
    if (rudp != nullptr) ready += " RUDP " + std::to_string(rudp->Port());
    printf("%s\n", ready.c_str());
    fflush(stdout);
    std::vector<std::thread> served;
    while (!g_quit) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        served.emplace_back(Serve, fd);
    }
    // SIGTERM: the connections end with the process.
    fflush(g_log);
    _exit(0);
}
