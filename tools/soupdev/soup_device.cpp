// The simulated SOUP device's logic: SOUP XML control messages, live media as
// device stream frames (magic 0x534F55FF, 40-byte little-endian head) or
// SOUP Live messages, playback, talk, alarm pulls and virtual connections.

#include "soup_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <inttypes.h>
#include <tinyxml.h>

#include <chrono>
#include <vector>

#include "annexb_units.h"
#include "byte_io.h"
#include "fnv1a.h"
#include "stream_io.h"

namespace soupdev {

Options opt;
volatile sig_atomic_t g_quit = 0;

namespace {

const long long kRecordBase = 1700000000;

long long MonoUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<tools::AccessUnit> g_video;
std::vector<std::vector<char>> g_audio;

uint64_t Fnv(const void *data, size_t length) { return tools::Fnv1a64(data, length); }

}  // namespace

// Two sending paths. With a record sender set, the payload goes out as is, with no 8-byte head.
// Otherwise it is prefixed by a big-endian mark and length, where a nonzero stated replaces the
// true length. Both paths hold sendLock, so frames from the media, replay and handler threads
// never interleave. After one failed write, over stays set and every later call returns false
// without writing.
bool Conn::SendFrame(const void *data, size_t n, uint32_t mark, uint32_t stated)
{
    if (sendRecord) {
        std::lock_guard<std::mutex> hold(sendLock);
        if (over) return false;
        if (!sendRecord(data, n)) over = true;
        return !over;
    }
    // The framed copy is built before taking the lock, so only the write itself is serialised. For
    // example, n = 12 gives a 20-byte buffer.
    std::vector<uint8_t> out(8 + n);
    cms::store_be32(out.data(), mark);
    cms::store_be32(out.data() + 4, stated != 0 ? stated : static_cast<uint32_t>(n));
    if (n > 0) memcpy(out.data() + 8, data, n);
    std::lock_guard<std::mutex> hold(sendLock);
    if (over) return false;
    if (!writeStream(out.data(), out.size())) {
        over = true;
        return false;
    }
    return true;
}

// The message layout is XML text, one NUL byte, then any binary payload. Handle parses the same
// layout: it ends the XML at "</SOUP>" and skips one byte. For example, 30 characters of XML with
// n = 10 gives 41 bytes.
bool Conn::SendSoup(const std::string &xml, const void *data, size_t n)
{
    std::vector<char> m(xml.begin(), xml.end());
    m.push_back('\0');
    if (n > 0) m.insert(m.end(), static_cast<const char *>(data), static_cast<const char *>(data) + n);
    return SendFrame(m.data(), m.size());
}

namespace {

// A device stream frame around a payload.
std::vector<uint8_t> StreamFrame(uint32_t type, const void *payload, size_t size, uint64_t micros, uint32_t w28,
                                 uint32_t w32, const char *codec, uint32_t statedExtra = 0)
{
    // The payload follows the 40-byte head and opt.words extra 32-bit words. For example, words =
    // 2 puts it at offset 48.
    size_t offset = 40 + 4 * static_cast<size_t>(opt.words);
    std::vector<uint8_t> f(offset + size, 0);
    cms::store_le32(f.data(), 0x534F55FF);
    cms::store_le32(f.data() + 4, 0);
    cms::store_le32(f.data() + 8, type);
    // statedExtra inflates the declared size beyond the bytes actually appended. The badlen script
    // uses this.
    cms::store_le32(f.data() + 12, static_cast<uint32_t>(size) + statedExtra);
    // Time is split into microseconds and whole seconds. For example, micros = 1,234,567 stores
    // 234567 at offset 16 and 1 at offset 20.
    cms::store_le32(f.data() + 16, static_cast<uint32_t>(micros % 1000000));
    cms::store_le32(f.data() + 20, static_cast<uint32_t>(micros / 1000000));
    // The extra-word count is written into the head so a reader can locate the payload.
    cms::store_le32(f.data() + 24, static_cast<uint32_t>(opt.words));
    // Callers put width and height here for video frames, and 8000 and 16 for audio frames.
    cms::store_le32(f.data() + 28, w28);
    cms::store_le32(f.data() + 32, w32);
    // At most 4 codec bytes are copied, with no terminator. Shorter names leave the zero fill from
    // f's construction.
    memcpy(f.data() + 36, codec, strnlen(codec, 4));
    // Each extra word gets a distinct value taken from its index.
    for (int i = 0; i < opt.words; ++i) cms::store_le32(f.data() + 40 + 4 * i, 0xDEAD0000u + static_cast<uint32_t>(i));
    if (size > 0) memcpy(f.data() + offset, payload, size);
    return f;
}

// A frame inside SOUP: Live for live media, Replay for playback.
bool SendSoupFrame(Conn &c, const char *element, int type, const void *data, size_t n, long long ms)
{
    char head[512];
    // Only Live messages carry the ticket attribute. Replay frames go without it.
    const char *ticket = strcmp(element, "Live") == 0 ? " ticket=\"1\"" : "";
    // Type 0 gets an audio description. Any other type gets a video description sized from the
    // options; callers pass 1 for key frames and 2 for the rest.
    if (type == 0)
        snprintf(head, sizeof head,
                 "<SOUP version=\"1.1\"><%s frametype=\"0\" framesize=\"%zu\" timestamp_ms=\"%lld\"%s>"
                 "<audio enc=\"G711A\" samplerate=\"8000\" samplewidth=\"16\" channels=\"1\" "
                 "compress_ratio=\"1.0\"/></%s></SOUP>",
                 element, n, ms, ticket, element);
    else
        snprintf(head, sizeof head,
                 "<SOUP version=\"1.1\"><%s frametype=\"%d\" framesize=\"%zu\" timestamp_ms=\"%lld\"%s>"
                 "<video enc=\"H264\" width=\"%d\" height=\"%d\" framerate=\"25\"/></%s></SOUP>",
                 element, type, n, ms, ticket, opt.width, opt.height, element);
    return c.SendSoup(head, data, n);
}

// Bytes outside the framing, for the faults (a record stream has no room for them).
void WriteRaw(Conn &c, const void *data, size_t n)
{
    // Callers hold sendLock around this. Nothing is written when only a record sender exists, and
    // the write result is ignored.
    if (c.writeStream) c.writeStream(data, n);
}

// After the first video frame, the scripted stream faults.
bool FaultAfterFirstVideo(Conn &c)
{
    // badmark sends a correctly sized 12-byte frame (sizeof includes the NUL). Its mark is one
    // above the 0x4C544350 that ServeStream requires from its peer.
    if (opt.fault == "badmark") {
        const char junk[] = "not a frame";
        c.SendFrame(junk, sizeof junk, 0x4C544351);
        Log("FAULT badmark");
        return true;
    }
    // biglen sends only a head announcing 1048577 bytes, one more than ServeStream accepts on its
    // own input, and no body. The lock keeps the head contiguous.
    if (opt.fault == "biglen") {
        uint8_t head[8];
        cms::store_be32(head, 0x4C544350);
        cms::store_be32(head + 4, 1048577);
        std::lock_guard<std::mutex> hold(c.sendLock);
        WriteRaw(c, head, sizeof head);
        Log("FAULT biglen");
        return true;
    }
    // Any other fault name sends nothing extra. Stream then keeps its normal framing.
    return false;
}

// PushFrames sends opt.pushFrames copies of one synthetic payload as fast as the connection takes
// them, with no pacing. Time stamps advance 40 ms per frame, and only the first frame is typed 1.
void PushFrames(Conn &c)
{
    std::vector<uint8_t> payload(opt.push);
    // The byte pattern depends on position. For example, i = 2 gives 269, which truncates to 13.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> frame;
    int sent = 0;
    // sent is incremented only after a successful send, because a failed send breaks out first. So
    // the PUSHED line reports frames actually delivered and sent times opt.push bytes.
    for (; sent < opt.pushFrames && c.streaming && !c.over && !g_quit; ++sent) {
        if (opt.soupLive) {
            if (!SendSoupFrame(c, "Live", sent == 0 ? 1 : 2, payload.data(), payload.size(), sent * 40LL)) break;
            continue;
        }
        frame = StreamFrame(sent == 0 ? 1 : 2, payload.data(), payload.size(), static_cast<uint64_t>(sent) * 40000,
                            static_cast<uint32_t>(opt.width), static_cast<uint32_t>(opt.height), "H264");
        if (!c.SendFrame(frame.data(), frame.size())) break;
    }
    Log("PUSHED %d %zu", sent, static_cast<size_t>(sent) * opt.push);
}

// Video at 25 frames/s and audio every 40 ms, paced by the clock.
void Stream(Conn &c)
{
    // A nonzero --push replaces clip streaming entirely.
    if (opt.push > 0) {
        PushFrames(c);
        return;
    }
    // Each tick sleeps until start plus 40 ms times tick, not for a fixed 40 ms. Oversleeping
    // therefore never accumulates drift, and a late loop catches up with back-to-back ticks.
    auto start = std::chrono::steady_clock::now();
    size_t v = 0, a = 0;
    bool faulted = false;
    for (uint64_t tick = 0; c.streaming && !c.over && !g_quit; ++tick) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * tick));
        uint64_t micros = tick * 40000;
        if (!g_video.empty()) {
            // v is incremented before the check, so first is true only for the first unit of the
            // connection's stream. The clip wraps around by modulo.
            const tools::AccessUnit &au = g_video[v++ % g_video.size()];
            bool first = v == 1;
            // closemid announces the full frame length, writes only half of it, then cuts and
            // marks the connection over. SendFrame is bypassed so that the framing can be broken.
            if (first && opt.fault == "closemid") {
                std::vector<uint8_t> f =
                    StreamFrame(au.key ? 1 : 2, au.data.data(), au.data.size(), micros,
                                static_cast<uint32_t>(opt.width), static_cast<uint32_t>(opt.height), "H264");
                uint8_t head[8];
                cms::store_be32(head, 0x4C544350);
                cms::store_be32(head + 4, static_cast<uint32_t>(f.size()));
                std::lock_guard<std::mutex> hold(c.sendLock);
                WriteRaw(c, head, sizeof head);
                WriteRaw(c, f.data(), f.size() / 2);
                Log("FAULT closemid");
                if (c.cut) c.cut();
                c.over = true;
                return;
            }
            // Each frame is logged before it goes: a device killed between the
            // two would otherwise leave a frame the host got out of its log.
            if (opt.soupLive) {
                Log("FRAME %d %zu %016" PRIx64, au.key ? 1 : 2, au.data.size(), Fnv(au.data.data(), au.data.size()));
                if (!SendSoupFrame(c, "Live", au.key ? 1 : 2, au.data.data(), au.data.size(),
                                   static_cast<long long>(micros / 1000)))
                    return;
                // In SOUP Live mode the jump skips the stream-frame path, but audio still goes out
                // on the same tick.
                goto audio;
            }
            // badlen makes the first frame declare 100 bytes more than it carries. It is logged as
            // FAULT rather than FRAME, so FRAME lines list only correctly framed frames.
            uint32_t extra = first && opt.fault == "badlen" ? 100 : 0;
            std::vector<uint8_t> f =
                StreamFrame(au.key ? 1 : 2, au.data.data(), au.data.size(), micros, static_cast<uint32_t>(opt.width),
                            static_cast<uint32_t>(opt.height), "H264", extra);
            if (extra != 0) {
                Log("FAULT badlen");
            } else {
                Log("FRAME %d %zu %016" PRIx64, au.key ? 1 : 2, au.data.size(), Fnv(au.data.data(), au.data.size()));
            }
            if (!c.SendFrame(f.data(), f.size())) return;
            // faulted makes the after-first-frame scripts run at most once per stream.
            if (first && !faulted && FaultAfterFirstVideo(c)) faulted = true;
        }
    audio:
        // One 320-byte audio chunk goes out per 40 ms tick, cycling through the file. It is logged
        // before sending, like video.
        if (!g_audio.empty()) {
            const std::vector<char> &frame = g_audio[a++ % g_audio.size()];
            Log("FRAME 0 %zu %016" PRIx64, frame.size(), Fnv(frame.data(), frame.size()));
            if (opt.soupLive) {
                if (!SendSoupFrame(c, "Live", 0, frame.data(), frame.size(), static_cast<long long>(micros / 1000)))
                    return;
                continue;
            }
            std::vector<uint8_t> f = StreamFrame(0, frame.data(), frame.size(), micros, 8000, 16, "G711");
            if (!c.SendFrame(f.data(), f.size())) return;
        }
    }
}

}  // namespace

// This clears the flag and joins the media thread. Handle calls it before each new std::thread
// assignment, because assigning to a still-joinable std::thread terminates the program.
void StopStream(Conn &c)
{
    c.streaming = false;
    if (c.media.joinable()) c.media.join();
}

namespace {

// A missing attribute becomes an empty string, so the atoll, atoi and strtoul calls on it yield 0.
std::string Attr(TiXmlElement *e, const char *name)
{
    const char *v = e->Attribute(name);
    return v != nullptr ? v : "";
}

// Recorded video at 25 frames/s from the clip (or 1000-byte frames, a key
// frame every 25), paced by the time stamps; pause holds, seek restarts.
void Replay(Conn &c)
{
    // These zero bytes are used as frame data when no clip was loaded.
    std::vector<uint8_t> synthetic(1000);
    // Any difference from the connection's serial forces a reload. On the first pass this loads
    // replayFrom and restarts the clock.
    unsigned serial = ~0u;
    long long from = 0;
    size_t k = 0;
    auto origin = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(c.replayLock);
            // Frame k is due at origin plus 40 ms times k. A reset origin therefore restarts the
            // schedule.
            auto due = origin + std::chrono::milliseconds(40 * static_cast<long long>(k));
            for (;;) {
                // Checks run in priority order: stop or quit, then seek or play, then the due
                // time. A pause waits in 200 ms slices, and an unpaused wait wakes at the due time
                // or on notify.
                if (!c.replayOn || c.over || g_quit) return;
                if (serial != c.replaySerial) break;
                if (!c.replayPaused && std::chrono::steady_clock::now() >= due) break;
                if (c.replayPaused)
                    c.replayCv.wait_for(hold, std::chrono::milliseconds(200));
                else
                    c.replayCv.wait_until(hold, due);
            }
            // A play or seek restarts the frame count at 0 from the new start time.
            if (serial != c.replaySerial) {
                serial = c.replaySerial;
                from = c.replayFrom;
                k = 0;
                origin = std::chrono::steady_clock::now();
            }
        }
        // The lock is released before sending, so pause and seek commands are not blocked behind a
        // slow send.
        const void *data = synthetic.data();
        size_t n = synthetic.size();
        // Synthetic frames are key at k = 0, 25, 50 and so on. Clip frames keep the clip's own key
        // flag.
        bool key = k % 25 == 0;
        if (!g_video.empty()) {
            const tools::AccessUnit &au = g_video[k % g_video.size()];
            data = au.data.data();
            n = au.data.size();
            key = au.key;
        }
        // The time stamp is in milliseconds from the requested start second. For example, from =
        // 1700000060 and k = 3 gives 1700000060120.
        long long ms = from * 1000 + 40 * static_cast<long long>(k);
        if (!SendSoupFrame(c, "Replay", key ? 1 : 2, data, n, ms)) return;
        // Unlike Stream, this path logs after the send has succeeded.
        Log("REPLAYFRAME %d %lld %zu %lld", key ? 1 : 2, ms, n, MonoUs());
        ++k;
    }
}

}  // namespace

// The flag is cleared and notified under the lock, so a waiting Replay wakes and returns. The join
// happens outside the lock, because Replay needs the lock to finish its check.
void StopReplay(Conn &c)
{
    {
        std::lock_guard<std::mutex> hold(c.replayLock);
        c.replayOn = false;
        c.replayCv.notify_all();
    }
    if (c.replay.joinable()) c.replay.join();
}

namespace {

void ReplayCommand(Conn &c, TiXmlElement *e, long long arrived)
{
    std::string cmd = Attr(e, "cmd");
    if (cmd == "fetch") {
        std::string chn = Attr(e, "chn");
        long long from = atoll(Attr(e, "starttime").c_str()), to = atoll(Attr(e, "endtime").c_str());
        Log("FETCH %s %lld %lld %s %lld", chn.c_str(), from, to, Attr(e, "type").c_str(), arrived);
        std::string entries;
        int count = 0;
        for (int i = 0; i < opt.records; ++i) {
            // Record i spans 30 s from kRecordBase plus 60 s times i, and is listed if it overlaps
            // from..to inclusive. For example, with from = base+70 and to = base+100: record 0
            // ends at base+30 and is skipped, record 1 spans base+60..base+90 and is listed, and
            // record 2 starts at base+120 and is skipped.
            long long start = kRecordBase + 60LL * i;
            if (start + 30 < from || start > to) continue;
            // Each entry carries the record index and that index modulo 4 in its second and third
            // fields.
            entries += "<s>0|" + std::to_string(i) + "|" + std::to_string(i % 4) + "|1|" + std::to_string(start) + "|" +
                       std::to_string(start + 30) + "</s>";
            ++count;
        }
        // The request's ticket is echoed back, and total counts the entries that were listed.
        c.SendSoup("<SOUP version=\"1.1\"><Replay cmd=\"onfetch\" ticket=\"" + Attr(e, "ticket") + "\" total=\"" +
                   std::to_string(count) + "\">" + entries + "</Replay></SOUP>");
        Log("ONFETCH %d %lld", count, MonoUs());
        return;
    }
    Log("REPLAY %s %s %s %lld", cmd.c_str(), Attr(e, "starttime").c_str(), Attr(e, "endtime").c_str(), arrived);
    // StopReplay first joins any earlier thread so the member can be reassigned. The new thread is
    // created under the lock, so it waits until the state is fully set.
    if (cmd == "play") {
        StopReplay(c);
        std::lock_guard<std::mutex> hold(c.replayLock);
        c.replayOn = true;
        c.replayPaused = false;
        c.replayFrom = atoll(Attr(e, "starttime").c_str());
        ++c.replaySerial;
        c.replay = std::thread(Replay, std::ref(c));
    } else if (cmd == "pause" || cmd == "continue" || cmd == "seek") {
        std::lock_guard<std::mutex> hold(c.replayLock);
        // Both continue and seek clear the pause. Only pause sets it.
        c.replayPaused = cmd == "pause";
        if (cmd == "seek") {
            c.replayFrom = atoll(Attr(e, "starttime").c_str());
            // Bumping the serial makes Replay restart its frame count and clock at its next wake.
            ++c.replaySerial;
        }
        // The notify ends a pause slice or a due-time wait early.
        c.replayCv.notify_all();
    } else if (cmd == "stop") {
        StopReplay(c);
    }
}

// All frames go out back to back on the handling thread, with time stamps 40 ms apart and send
// results ignored. The next client message is read only after they finish.
void SendTalkFrames(Conn &c)
{
    for (int k = 0; k < opt.talkFrames; ++k) {
        std::vector<char> frame(320);
        if (!g_audio.empty()) {
            // Audio clip chunks are 320 bytes, the same size as the synthetic frame they replace.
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

// The image is split into pieces of opt.alarmPiece bytes, or 8192 when that is not positive. Each
// piece states the total length and its own cur_length. For example, 20000 bytes go as 8192, 8192
// and 3616. A final pull message then carries opt.alarm as status.
void Alarm(Conn &c, const std::string &chn, const std::string &ticket)
{
    std::vector<uint8_t> image(static_cast<size_t>(opt.alarmBytes));
    // The byte pattern depends on position. For example, i = 251 gives 1761, which truncates to
    // 225.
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

}  // namespace

// One SOUP message from the client.
void Handle(Conn &c, const char *msg, size_t n)
{
    // This arrival time is taken before parsing, so the logged value excludes handling time.
    long long arrived = MonoUs();
    // The XML ends at the first "</SOUP>". Binary data starts one byte after it, past the NUL
    // SendSoup writes. For example, n = 50 with 40 bytes of XML gives 9 available bytes.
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
    // The root's first child element names the command. Its tag selects the branch below.
    TiXmlElement *e = root != nullptr ? root->FirstChildElement() : nullptr;
    if (doc.Error() || e == nullptr) {
        Log("BADXML");
        return;
    }
    std::string name = e->Value();
    // The silence script still logs every message and keeps vcon bookkeeping, but sends no replies
    // and runs no stream or replay commands.
    bool silent = opt.fault == "silence";
    if (name == "auth") {
        std::string user = Attr(e, "usr"), password = Attr(e, "psw");
        // The error is 2 when no account has this name, 0 when the password matches, and otherwise
        // that account's configured error. With duplicate names, the last matching account
        // decides.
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
        // refuseStream only affects start requests. Any opt other than start stops the stream.
        if (o == "start" && opt.refuseStream) {
            c.SendSoup("<SOUP version=\"1.0\"><streamreq ch=\"" + ch + "\" stream=\"" + stream +
                       "\" cam_des=\"refused\" error=\"-1\"/></SOUP>");
        } else if (o == "start") {
            c.SendSoup("<SOUP version=\"1.0\"><streamreq ch=\"" + ch + "\" stream=\"" + stream +
                       "\" cam_des=\"soupdev " + ch + "\" error=\"0\"/></SOUP>");
            // Stopping first joins any running media thread, so the member can take the new one
            // and the stream restarts from tick 0.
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
            // The stated length is checked against the bytes after the XML. If it is larger, the
            // message is dropped after a log line. A missing length hashes zero bytes.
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
        // Only cmd pull triggers the image transfer. Other commands are just logged.
        if (!silent && Attr(e, "cmd") == "pull") Alarm(c, chn, ticket);
    } else if (name == "vcon") {
        std::string cmd = Attr(e, "cmd");
        int id = atoi(Attr(e, "id").c_str());
        if (cmd == "create") {
            // Creating an existing id overwrites its stored app name.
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
            // Data is echoed back unchanged only for ids that were created. Unknown ids are logged
            // but get no reply.
            if (!silent && c.vcons.count(id) != 0)
                c.SendSoup("<SOUP version=\"1.1\"><vcon cmd=\"data\" id=\"" + std::to_string(id) + "\" length=\"" +
                               std::to_string(length) + "\"/></SOUP>",
                           binary, length);
        } else if (cmd == "destroy") {
            // Destroying an unknown id erases nothing.
            c.vcons.erase(id);
            Log("VCON destroy %d", id);
        }
    } else if (name == "Replay") {
        if (!silent) ReplayCommand(c, e, arrived);
    } else {
        Log("UNKNOWN %s", name.c_str());
    }
}

// ServeStream reads each message as an 8-byte big-endian head (mark, length) followed by the body.
// The connection ends on a read failure, a wrong mark or a length above 1048576. Afterwards over
// is set, so other threads' sends fail fast, and both worker threads are joined.
void ServeStream(Conn &c, const std::function<bool(void *, size_t)> &readFull)
{
    Log("CONNECT");
    std::vector<char> buf;
    while (!g_quit) {
        uint8_t head[8];
        if (!readFull(head, sizeof head)) break;
        uint32_t mark = cms::load_be32(head), n = cms::load_be32(head + 4);
        if (mark != 0x4C544350 || n > 1048576) {
            Log("BADHEAD %08x %u", mark, n);
            break;
        }
        // The buffer is reused across messages. An empty body reaches Handle, which logs BADXML.
        buf.resize(n);
        if (n > 0 && !readFull(buf.data(), n)) break;
        Handle(c, buf.data(), n);
    }
    c.over = true;
    StopStream(c);
    StopReplay(c);
    Log("DISCONNECT");
}

// The two flags take no value, and every other option needs one. Unknown options go to front, and
// its refusal fails configuration. --log is required and is opened for appending. Without --user,
// a single admin/admin account with error 1 is added.
bool Configure(int argc, char **argv, const std::function<bool(const std::string &, const std::string &)> &front)
{
    std::string log;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--soup-live" || a == "--refuse-stream") {
            (a == "--soup-live" ? opt.soupLive : opt.refuseStream) = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--log") {
            log = v;
        } else if (a == "--user") {
            Account acc;
            // Expects name:password[:error]. For example, "bob:pw:3" gives name bob, password pw
            // and error 3. "bob:pw" keeps the Account's default error, and "bob" is rejected.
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
            // The value has the form WxH, for example 1280x720.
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
        } else if (a == "--records") {
            opt.records = atoi(v.c_str());
        } else if (a == "--fault") {
            opt.fault = v;
        } else if (!front(a, v)) {
            return false;
        }
    }
    if (log.empty()) return false;
    tools::g_log = fopen(log.c_str(), "a");
    if (tools::g_log == nullptr) return false;
    if (opt.users.empty()) opt.users.push_back(Account{"admin", "admin", 1});
    // The clip is split once, before any connection exists. Afterwards the stream and replay
    // threads only read it.
    if (!opt.video.empty()) g_video = tools::SplitAccessUnits(tools::ReadAll(opt.video.c_str()));
    if (!opt.audio.empty()) {
        std::vector<char> all = tools::ReadAll(opt.audio.c_str());
        // The audio file is cut into 320-byte chunks and any trailing remainder is dropped. For
        // example, a 1000-byte file yields 3 chunks.
        for (size_t at = 0; at + 320 <= all.size(); at += 320)
            g_audio.emplace_back(all.begin() + at, all.begin() + at + 320);
    }
    return true;
}

}  // namespace soupdev
