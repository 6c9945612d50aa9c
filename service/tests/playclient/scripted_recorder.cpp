/*
 * Stands in for the device layer. Reset installs kTable, whose entries forward each call to the
 * single ScriptedRecorder from Get, so a client under test talks to this recorder. Sends are
 * logged and answered either by the onSend script or by defaults that queue replies in answers_.
 * Recv waits on cv_ for a reply addressed to its own AV index. The test queues video and audio
 * frames, and each read pops one. The shared lists are guarded by mu, while the closed flag and
 * the reader thread ids are atomics.
 */
#include "scripted_recorder.h"
#include "avapi.h"
#include "byte_io.h"

#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace {

ScriptedRecorder &R() { return ScriptedRecorder::Get(); }

int TInit() { return 0; }
int TAvInit(int) { return 0; }
void TTimeouts(unsigned int, unsigned int, unsigned int) {}
int TGetSid() { return R().GetSessionId(); }
int TConnect(const char *, int sid) { return R().Connect(sid); }
void TConnectStop() {}
void TClose(int sid) { R().SessionClose(sid); }
// Always succeeds, and sets mode to 2 when a view is given.
int TCheck(int, PelkSessionView *v)
{
    if (v) v->mode = 2;
    return 0;
}
int TWatch(int, void (*)(int, int)) { return 0; }
int TStart(int sid, const char *, const char *, unsigned int, unsigned char ch) { return R().ClientStart(sid, ch); }
void TStop(int av) { R().ClientStop(av); }
int TClean(int) { return 0; }
int TSend(int av, unsigned int type, const char *d, int n) { return R().Send(av, type, d, n); }
int TRecv(int av, unsigned int *type, char *buf, int n, unsigned int ms) { return R().Recv(av, type, buf, n, ms); }
// The frame-number out-parameter is always 0; only the bytes and info come from the queued frame.
int TFrame(int av, char *buf, int n, char *info, int in, unsigned int *no)
{
    *no = 0;
    return R().RecvFrame(av, buf, n, info, in);
}
int TCheckAudio(int av) { return R().CheckAudio(av); }
int TAudio(int av, char *buf, int n, char *info, int in, unsigned int *no)
{
    *no = 0;
    return R().RecvAudio(av, buf, n, info, in);
}
int TSearchStart(int, int) { return 0; }
int TSearchResult(PelkFoundDevice *, int) { return 0; }
int TSearchStop() { return 0; }

// Positional aggregate initialisation: the entries must follow the order of PelkDeviceApi's
// members, or calls land in the wrong function.
const PelkDeviceApi kTable = {TInit,  TAvInit,     TTimeouts, TGetSid,      TConnect,      TConnectStop, TClose,
                              TCheck, TWatch,      TStart,    TStop,        TClean,        TSend,        TRecv,
                              TFrame, TCheckAudio, TAudio,    TSearchStart, TSearchResult, TSearchStop};

}  // namespace

ScriptedFrame VideoFrame(size_t size, uint16_t codec, uint8_t flags, uint32_t picture, uint32_t timestamp, uint8_t rate)
{
    ScriptedFrame f;
    // Every data byte is the timestamp's low byte, so frames can be told apart by content:
    // timestamp 300 fills with 44.
    f.data.assign(size, static_cast<uint8_t>(timestamp));
    // Info layout: codec little-endian in bytes 0 to 1, flags at 2, rate at 5, picture number in 8
    // to 11 and timestamp in 12 to 15; the other bytes stay zero.
    cms::store_le16(f.info, codec);
    f.info[2] = flags;
    f.info[5] = rate;
    cms::store_le32(f.info + 8, picture);
    cms::store_le32(f.info + 12, timestamp);
    return f;
}

ScriptedFrame AudioFrame(size_t size, uint16_t codec, uint8_t flags, uint32_t timestamp)
{
    // Same info layout as video, with picture and rate left at 0.
    return VideoFrame(size, codec, flags, 0, timestamp, 0);
}

ScriptedFrame CodeFrame(int code)
{
    ScriptedFrame f;
    f.code = code;
    return f;
}

ScriptedFrame PlayEndFrame()
{
    ScriptedFrame f;
    // Its info stays all zero. These eight bytes are also the data the end-to-end test expects of
    // the end-of-play frame.
    f.data = {0, 0, 0, 1, 0, 0, 0, 0};
    return f;
}

ScriptedRecorder &ScriptedRecorder::Get()
{
    // Function-local static: one recorder per process, created on first use with thread-safe
    // initialisation.
    static ScriptedRecorder r;
    return r;
}

// nextSid_ and nextAv_ are not cleared here, so session ids and AV indexes keep rising across
// Resets.
void ScriptedRecorder::Reset()
{
    std::lock_guard<std::mutex> g(mu);
    onSend = nullptr;
    onAudioRead = nullptr;
    recordList.clear();
    playAnswer.assign(12, 0);
    cms::store_le32(playAnswer.data() + 4, 1);  // stream on session channel 1
    playAnswerType = 0x31B;
    connectCode = 0;
    sendCode = 0;
    recvCode = 0;
    connects = 0;
    idleVideoCode = -20012;
    closed = false;
    audioReader = 0;
    videoReader = 0;
    sent.clear();
    closedSessions.clear();
    stoppedAv.clear();
    startChannels.clear();
    openSessions = 0;
    connected.clear();
    answers_.clear();
    sending_.clear();
    video_.clear();
    audio_.clear();
    PelkSetDeviceApi(&kTable);
}

std::vector<ScriptedMessage> ScriptedRecorder::SentOfType(unsigned int type)
{
    std::lock_guard<std::mutex> g(mu);
    std::vector<ScriptedMessage> out;
    for (const ScriptedMessage &m : sent)
        if (m.type == type) out.push_back(m);
    return out;
}

void ScriptedRecorder::Answer(int av, unsigned int type, const std::vector<uint8_t> &payload)
{
    {
        std::lock_guard<std::mutex> g(mu);
        answers_.push_back(ScriptedMessage{av, type, payload});
    }
    cv_.notify_all();
}

void ScriptedRecorder::QueueVideo(const ScriptedFrame &f)
{
    std::lock_guard<std::mutex> g(mu);
    video_.push_back(f);
}

void ScriptedRecorder::QueueAudio(const ScriptedFrame &f)
{
    std::lock_guard<std::mutex> g(mu);
    audio_.push_back(f);
}

int ScriptedRecorder::GetSessionId()
{
    std::lock_guard<std::mutex> g(mu);
    // Session ids count up from 0 for the life of the process.
    return nextSid_++;
}

int ScriptedRecorder::Connect(int sid)
{
    std::lock_guard<std::mutex> g(mu);
    // A non-zero connectCode fails the connect without counting it or marking the session open.
    if (connectCode) return connectCode;
    ++openSessions;
    connected.insert(sid);
    ++connects;
    return sid;
}

void ScriptedRecorder::SessionClose(int sid)
{
    std::lock_guard<std::mutex> g(mu);
    closedSessions.push_back(sid);
    // Every close is logged, repeats included. openSessions drops only for a session still in
    // connected, so a second close of the same id leaves the count alone.
    if (connected.erase(sid)) --openSessions;
}

int ScriptedRecorder::ClientStart(int, unsigned char channel)
{
    std::lock_guard<std::mutex> g(mu);
    startChannels.push_back(channel);
    // AV indexes are handed out in order whatever the sid; the channel is only recorded.
    return nextAv_++;
}

void ScriptedRecorder::ClientStop(int av)
{
    std::lock_guard<std::mutex> g(mu);
    stoppedAv.push_back(av);
}

int ScriptedRecorder::Send(int av, unsigned int type, const char *data, int size)
{
    // The payload is copied before the lock is taken, and this copy is what the log and the script
    // receive.
    std::vector<uint8_t> payload(data, data + size);
    std::function<void(int, unsigned int, const std::vector<uint8_t> &)> script;
    {
        std::lock_guard<std::mutex> g(mu);
        if (sendCode) return sendCode;
        // As the AV layer: one IO-control message on its way per channel.
        if (!sending_.insert(av).second) return AV_ER_IOCTRL_BUSY;
        sent.push_back(ScriptedMessage{av, type, payload});
        script = onSend;
    }
    // Done releases the channel when Send returns, after any answer has been queued. While the
    // script or the default answer runs, a second send on the same AV still gets
    // AV_ER_IOCTRL_BUSY.
    struct Done {
        ScriptedRecorder &r;
        int av;
        ~Done()
        {
            std::lock_guard<std::mutex> g(r.mu);
            r.sending_.erase(av);
        }
    } done{*this, av};
    if (script) {
        script(av, type, payload);
    } else if (type == 0x318 && !recordList.empty()) {
        Answer(av, 0x319, recordList);
    } else if (type == 0x31A && size >= 8 && payload[4] == 16) {
        Answer(av, playAnswerType, playAnswer);
    }
    return 0;
}

int ScriptedRecorder::Recv(int av, unsigned int *type, char *buf, int size, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> g(mu);
    if (recvCode) return recvCode;
    auto mine = [&] {
        for (auto it = answers_.begin(); it != answers_.end(); ++it)
            if (it->av == av) return it;
        return answers_.end();
    };
    // The wait ends on the first queued answer for this AV, while answers for other AV indexes
    // stay queued; a timeout gives -20011.
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return mine() != answers_.end(); })) return -20011;
    auto it = mine();
    ScriptedMessage m = *it;
    answers_.erase(it);
    // The answer is removed before the size check, so one too large for buf is dropped and the
    // caller gets -20001.
    if (static_cast<int>(m.payload.size()) > size) return -20001;
    *type = m.type;
    memcpy(buf, m.payload.data(), m.payload.size());
    return static_cast<int>(m.payload.size());
}

int ScriptedRecorder::RecvFrame(int, char *buf, int size, char *info, int infoSize)
{
    // The caller's thread id is recorded on every call, even once closed is set.
    videoReader = static_cast<pid_t>(syscall(SYS_gettid));
    if (closed) return -20015;
    ScriptedFrame f;
    {
        std::lock_guard<std::mutex> g(mu);
        // An empty queue answers idleVideoCode, which is -20012 after Reset.
        if (video_.empty()) return idleVideoCode;
        f = video_.front();
        video_.pop_front();
    }
    if (f.code) return f.code;
    // Data longer than buf is truncated to size, whereas RecvAudio refuses such a frame.
    size_t n = f.data.size() < static_cast<size_t>(size) ? f.data.size() : size;
    memcpy(buf, f.data.data(), n);
    memcpy(info, f.info, infoSize < 16 ? infoSize : 16);
    // A claimedLength of 5000 on a 100-byte frame copies 100 bytes but answers 5000.
    return f.claimedLength >= 0 ? f.claimedLength : static_cast<int>(f.data.size());
}

int ScriptedRecorder::CheckAudio(int)
{
    audioReader = static_cast<pid_t>(syscall(SYS_gettid));
    if (closed) return -20015;
    std::lock_guard<std::mutex> g(mu);
    // Answers the number of queued audio frames, not their bytes.
    return static_cast<int>(audio_.size());
}

int ScriptedRecorder::RecvAudio(int, char *buf, int size, char *info, int infoSize)
{
    ScriptedFrame f;
    {
        std::lock_guard<std::mutex> g(mu);
        if (audio_.empty()) return -20012;
        f = audio_.front();
        audio_.pop_front();
    }
    // The frame is already dequeued when onAudioRead runs, so the hook sees the queue without it.
    if (onAudioRead) onAudioRead();
    if (f.code) return f.code;
    // An audio frame larger than buf is dropped with -20001 rather than truncated.
    if (static_cast<int>(f.data.size()) > size) return -20001;
    memcpy(buf, f.data.data(), f.data.size());
    memcpy(info, f.info, infoSize < 16 ? infoSize : 16);
    return static_cast<int>(f.data.size());
}
