/*
 * Implements the scripted device behind the live client's call table. Free functions in an
 * anonymous namespace fill the table that Reset installs. Most of them forward to the single
 * FakeDevice from Get, and a few answer fixed values. All device state sits under one mutex and
 * one condition variable. Session slots are reserved by GetSessionId and freed by failing connects
 * or SessionClose. AV indexes come from ClientStart, and IO-control answers are queued by Send and
 * drained by Recv. Frames come from test queues or source callbacks, and three arrival counters
 * let reader loops wait for new video, audio or IO-control data until WakeReaders bumps them all.
 */
#include "fake_device.h"
#include "byte_io.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "IOCtrlMessages.h"

namespace {

// Every wrapper reaches the shared device through this accessor, so the call table needs no
// context pointer.
FakeDevice &D() { return FakeDevice::Get(); }

int TInitialize() { return D().Initialize(); }
int TAvInitialize(int) { return 0; }
void TSetupTimeouts(unsigned int, unsigned int, unsigned int) {}
int TGetSessionId() { return D().GetSessionId(); }
int TConnect(const char *uid, int sid) { return D().Connect(uid, sid); }
// Only counted: unlike ConnectStopBySid it sets no stop flag, so a held Connect keeps waiting
// after it.
void TConnectStop()
{
    std::lock_guard<std::mutex> g(D().mu);
    ++D().connectStopCalls;
}
void TSessionClose(int sid) { D().SessionClose(sid); }
// Always succeeds with the same connection details, whatever session is asked about.
int TSessionCheck(int, PelkSessionView *out)
{
    out->mode = 2;
    snprintf(out->remoteIp, sizeof(out->remoteIp), "10.0.0.2");
    out->remotePort = 4000;
    return 0;
}
int TSessionWatch(int, void (*)(int, int)) { return 0; }
// The UID, password and the unsigned argument are dropped; only the channel reaches ClientStart.
int TClientStart(int sid, const char *, const char *, unsigned int, unsigned char ch)
{
    return D().ClientStart(sid, ch);
}
void TClientStop(int av) { D().ClientStop(av); }
// The counter is changed under mu, so tests that read cleanCalls lock mu as well.
int TClean(int)
{
    std::lock_guard<std::mutex> g(D().mu);
    ++D().cleanCalls;
    return 0;
}
int TSend(int av, unsigned int type, const char *data, int size) { return D().Send(av, type, data, size); }
int TRecv(int av, unsigned int *type, char *buf, int size, unsigned int timeoutMs)
{
    return D().Recv(av, type, buf, size, timeoutMs);
}
// The frame number is written even when RecvFrame returns a code instead of a frame.
int TRecvFrame(int, char *buf, int size, char *info, int infoSize, unsigned int *frameNo)
{
    *frameNo = 7;
    return D().RecvFrame(buf, size, info, infoSize);
}
int TCheckAudio(int) { return D().CheckAudio(); }
int TRecvAudio(int, char *buf, int size, char *info, int infoSize, unsigned int *frameNo)
{
    *frameNo = 9;
    return D().RecvAudio(buf, size, info, infoSize);
}
int TSearchStart(int, int) { return 0; }
int TSearchResult(PelkFoundDevice *out, int capacity) { return D().SearchResult(out, capacity); }
int TSearchStop() { return 0; }
// kind indexes arrivals_: 0 is bumped by QueueVideo, 1 by QueueAudio and 2 by Answer.
unsigned long long TArrivalMark(int, int kind) { return D().ArrivalMark(kind); }
int TWaitArrival(int, int kind, unsigned long long seen, unsigned int timeoutMs)
{
    return D().WaitArrival(kind, seen, timeoutMs);
}
void TWakeReaders(int) { D().WakeReaders(); }
int TConnectStopBySid(int sid) { return D().ConnectStopBySid(sid); }

// Positional aggregate: the entries must follow the field order of PelkDeviceApi. Entries of the
// same signature, such as TClean and TCheckAudio, could be swapped without a compile error.
const PelkDeviceApi kTable = {
    TInitialize,   TAvInitialize, TSetupTimeouts, TGetSessionId, TConnect,     TConnectStop,
    TSessionClose, TSessionCheck, TSessionWatch,  TClientStart,  TClientStop,  TClean,
    TSend,         TRecv,         TRecvFrame,     TCheckAudio,   TRecvAudio,   TSearchStart,
    TSearchResult, TSearchStop,   TArrivalMark,   TWaitArrival,  TWakeReaders, TConnectStopBySid,
};

// Formats a type as upper-case hex with a 0x prefix, the form of the events strings the tests
// compare against.
void Hex(unsigned int type, char *buf, size_t n) { snprintf(buf, n, "0x%X", type); }

}  // namespace

// Fills the 16-byte info header. The codec goes in two bytes, low byte first, at 0 and 1, the
// flags at 2 and the rate at 5, with picture at 8 and timestamp at 12 stored through store_le32.
// Bytes 3, 4, 6 and 7 stay zero.
FakeFrame MakeFrame(const std::vector<uint8_t> &data, uint16_t codec, uint8_t flags, uint8_t rate, uint32_t picture,
                    uint32_t timestamp)
{
    FakeFrame f;
    f.data = data;
    f.info[0] = static_cast<uint8_t>(codec);
    f.info[1] = static_cast<uint8_t>(codec >> 8);
    f.info[2] = flags;
    f.info[5] = rate;
    cms::store_le32(f.info + 8, picture);
    cms::store_le32(f.info + 12, timestamp);
    return f;
}

// A frame carrying only a code: RecvFrame and RecvAudio return the code and copy nothing.
FakeFrame MakeCode(int code)
{
    FakeFrame f;
    f.code = code;
    return f;
}

// Function-local static: one device serves every test in the process, so each test calls Reset
// before scripting it.
FakeDevice &FakeDevice::Get()
{
    static FakeDevice device;
    return device;
}

// The arrival counters are not cleared here. Readers compare them with a mark they took, so only a
// change matters, not the value.
void FakeDevice::Reset(int streamCount)
{
    std::lock_guard<std::mutex> g(mu);
    connectCode = 0;
    holdConnects = false;
    stoppedConnects.clear();
    stopFlags_.clear();
    connectsWaiting = 0;
    streams = streamCount;
    channelCount = 4;
    streamListType = devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP;
    answerStreamChoice = true;
    unrelatedBeforeChoiceAnswer.clear();
    videoSource = nullptr;
    audioSource = nullptr;
    beforeSend = nullptr;
    stretchWaits = false;
    found.clear();
    reservedSlots.clear();
    closedSessions.clear();
    stoppedAv.clear();
    sent.clear();
    events.clear();
    clientStartChannels.clear();
    getSessionCalls = connectCalls = connectStopCalls = 0;
    recvFrameCalls = 0;
    recvAudioCalls = 0;
    videoEnded = false;
    callsAfterEnd = 0;
    arrivalWaits = 0;
    wakeCalls = 0;
    arrivalTimeouts = 0;
    answers_.clear();
    video_.clear();
    audio_.clear();
    avToChannel_.clear();
    nextAv_ = 0;
    PelkSetDeviceApi(&kTable);
}

// Bumping the video counter and notifying makes a reader blocked in WaitArrival for kind 0 return
// 1.
void FakeDevice::QueueVideo(const FakeFrame &f)
{
    std::lock_guard<std::mutex> g(mu);
    video_.push_back(f);
    ++arrivals_[0];
    cv_.notify_all();
}

void FakeDevice::QueueAudio(const FakeFrame &f)
{
    std::lock_guard<std::mutex> g(mu);
    audio_.push_back(f);
    ++arrivals_[1];
    cv_.notify_all();
}

// A negative av selects the messages of every AV index, in send order.
std::vector<unsigned int> FakeDevice::SentTypes(int av)
{
    std::lock_guard<std::mutex> g(mu);
    std::vector<unsigned int> types;
    for (const FakeMessage &m : sent)
        if (av < 0 || m.av == av) types.push_back(m.type);
    return types;
}

size_t FakeDevice::PendingAnswers()
{
    std::lock_guard<std::mutex> g(mu);
    return answers_.size();
}

// Takes the lowest free slot in 0..127, so with slots 0 and 1 reserved it returns 2. With all 128
// reserved it returns -18.
int FakeDevice::GetSessionId()
{
    std::lock_guard<std::mutex> g(mu);
    ++getSessionCalls;
    for (int sid = 0; sid < 128; ++sid) {
        if (!reservedSlots.count(sid)) {
            reservedSlots.insert(sid);
            stopFlags_.erase(sid);  // a new reservation starts unstopped
            return sid;
        }
    }
    return -18;
}

// The connect counts itself as waiting and notifies before blocking, so a test polling
// connectsWaiting sees it arrive.
int FakeDevice::Connect(const char *, int sid)
{
    std::unique_lock<std::mutex> g(mu);
    ++connectCalls;
    ++connectsWaiting;
    cv_.notify_all();
    // With holdConnects set, the connect waits for ReleaseConnects or a stop of its own slot. The
    // 20 s bound keeps a forgotten release from hanging the test.
    cv_.wait_for(g, std::chrono::seconds(20), [&] { return !holdConnects || stopFlags_.count(sid); });
    --connectsWaiting;
    // A stop wins over connectCode: it frees the slot and answers -27.
    if (stopFlags_.count(sid)) {
        reservedSlots.erase(sid);
        return -27;
    }
    // On success the slot number itself is the session id.
    if (connectCode >= 0) return sid;
    // As kestrix: only the early refusals leave the reserved slot in place.
    if (connectCode != -10 && connectCode != -12 && connectCode != -14) reservedSlots.erase(sid);
    return connectCode;
}

void FakeDevice::ReleaseConnects()
{
    std::lock_guard<std::mutex> g(mu);
    holdConnects = false;
    cv_.notify_all();
}

// The flag stays set until GetSessionId hands this slot out again, so a stop that comes before the
// connect waits still ends it.
int FakeDevice::ConnectStopBySid(int sid)
{
    std::lock_guard<std::mutex> g(mu);
    stoppedConnects.push_back(sid);
    stopFlags_.insert(sid);
    cv_.notify_all();
    return 0;
}

// Freeing the slot lets GetSessionId hand out the same number again.
void FakeDevice::SessionClose(int sid)
{
    std::lock_guard<std::mutex> g(mu);
    closedSessions.push_back(sid);
    reservedSlots.erase(sid);
}

// AV indexes count up from 0 across all sessions until Reset, so three starts give 0, 1 and 2.
int FakeDevice::ClientStart(int, unsigned char channel)
{
    std::lock_guard<std::mutex> g(mu);
    clientStartChannels.push_back(channel);
    int av = nextAv_++;
    avToChannel_[av] = channel;
    return av;
}

// Only recorded; the av keeps its entry in avToChannel_.
void FakeDevice::ClientStop(int av)
{
    std::lock_guard<std::mutex> g(mu);
    stoppedAv.push_back(av);
}

// Called from Send with mu already held, so it takes no lock of its own.
void FakeDevice::Answer(int av, unsigned int type, const std::vector<uint8_t> &payload)
{
    answers_.push_back(FakeMessage{av, type, payload});
    ++arrivals_[2];
    cv_.notify_all();
}

// An out-of-range kind reads as 0.
unsigned long long FakeDevice::ArrivalMark(int kind)
{
    std::lock_guard<std::mutex> g(mu);
    return kind >= 0 && kind < 3 ? arrivals_[kind] : 0;
}

// Returns 1 once the counter differs from seen, 0 at time-out, and -20000 for a bad kind.
int FakeDevice::WaitArrival(int kind, unsigned long long seen, unsigned int timeoutMs)
{
    if (kind < 0 || kind >= 3) return -20000;
    std::unique_lock<std::mutex> g(mu);
    // arrivalWaits counts only the calls that found nothing new on entry.
    if (arrivals_[kind] == seen) ++arrivalWaits;
    // With stretchWaits the time-out is at least 30000 ms, so a loop that nothing wakes shows up
    // in arrivalTimeouts.
    const unsigned int ms = stretchWaits ? std::max(timeoutMs, 30000u) : timeoutMs;
    if (cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return arrivals_[kind] != seen; })) return 1;
    ++arrivalTimeouts;
    return 0;
}

// Bumps all three counters rather than setting a flag, so every waiter's predicate becomes true
// whichever kind it waits for.
void FakeDevice::WakeReaders()
{
    std::lock_guard<std::mutex> g(mu);
    ++wakeCalls;
    for (unsigned long long &a : arrivals_) ++a;
    cv_.notify_all();
}

int FakeDevice::Send(int av, unsigned int type, const char *data, int size)
{
    // The hook runs before mu is taken, so it may block, as tests do, without stalling the reader
    // threads.
    if (beforeSend) beforeSend(type);
    std::lock_guard<std::mutex> g(mu);
    std::vector<uint8_t> payload(data, data + size);
    sent.push_back(FakeMessage{av, type, payload});
    char text[32];
    Hex(type, text, sizeof(text));
    events.push_back(std::string("send ") + text);
    if (type == devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ) {
        // The answer is a count followed by 8 bytes per stream, with the stream index at bytes 0
        // and 2 of each entry. For 2 streams that makes 4 + 16 = 20 bytes.
        std::vector<uint8_t> list(4 + 8 * streams, 0);
        cms::store_le32(list.data(), static_cast<uint32_t>(streams));
        for (int i = 0; i < streams; ++i) {
            list[4 + 8 * i] = static_cast<uint8_t>(i);
            list[4 + 8 * i + 2] = static_cast<uint8_t>(i);
        }
        Answer(av, streamListType, list);
    } else if (type == devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ) {
        // The unrelated answers are queued first, so the client has to pass over them while
        // waiting for its own.
        for (unsigned int t : unrelatedBeforeChoiceAnswer) Answer(av, t, std::vector<uint8_t>(4, 0));
        if (answerStreamChoice) Answer(av, devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_RESP, std::vector<uint8_t>(4, 0));
    } else if (type == devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_REQ) {
        std::vector<uint8_t> count(4, 0);
        cms::store_le32(count.data(), static_cast<uint32_t>(channelCount));
        Answer(av, devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_RESP, count);
    }
    return 0;
}

// Takes the oldest answer queued for this av and leaves the answers of other indexes in place. It
// returns -20011 at time-out.
int FakeDevice::Recv(int av, unsigned int *type, char *buf, int size, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> g(mu);
    auto mine = [&] {
        for (auto it = answers_.begin(); it != answers_.end(); ++it)
            if (it->av == av) return it;
        return answers_.end();
    };
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return mine() != answers_.end(); })) return -20011;
    auto it = mine();
    FakeMessage m = *it;
    answers_.erase(it);
    char text[32];
    Hex(m.type, text, sizeof(text));
    events.push_back(std::string("recv ") + text);
    // The answer is already removed and logged when this size check returns -20001.
    if (static_cast<int>(m.payload.size()) > size) return -20001;
    *type = m.type;
    memcpy(buf, m.payload.data(), m.payload.size());
    return static_cast<int>(m.payload.size());
}

// The call counters are atomics updated outside mu. The source callback takes precedence over the
// queue and runs with mu held.
int FakeDevice::RecvFrame(char *buf, int size, char *info, int infoSize)
{
    ++recvFrameCalls;
    if (videoEnded) ++callsAfterEnd;
    FakeFrame f;
    {
        std::lock_guard<std::mutex> g(mu);
        if (videoSource) {
            f = videoSource();
        } else if (!video_.empty()) {
            f = video_.front();
            video_.pop_front();
        } else {
            return -20012;
        }
    }
    if (f.code) {
        // These codes mark the video as ended, and every later call is counted in callsAfterEnd.
        if (f.code == -20015 || f.code == -20016 || f.code == -14 || f.code == -22 || f.code == -23) videoEnded = true;
        return f.code;
    }
    if (static_cast<int>(f.data.size()) > size) return -20001;
    memcpy(buf, f.data.data(), f.data.size());
    // Copies at most 16 info bytes, fewer if the caller's buffer is smaller.
    memcpy(info, f.info, infoSize < 16 ? infoSize : 16);
    return static_cast<int>(f.data.size());
}

// Non-zero means audio is ready: 30 with a source, otherwise 30 plus the queue length. Two queued
// frames give 32, and an empty queue gives 0.
int FakeDevice::CheckAudio()
{
    std::lock_guard<std::mutex> g(mu);
    if (audioSource) return 30;
    return audio_.empty() ? 0 : 30 + static_cast<int>(audio_.size());
}

int FakeDevice::RecvAudio(char *buf, int size, char *info, int infoSize)
{
    ++recvAudioCalls;
    FakeFrame f;
    {
        std::lock_guard<std::mutex> g(mu);
        if (audioSource) {
            f = audioSource();
        } else if (!audio_.empty()) {
            f = audio_.front();
            audio_.pop_front();
        } else {
            return -20012;
        }
    }
    // No code ends audio here; any code is returned as it is.
    if (f.code) return f.code;
    if (static_cast<int>(f.data.size()) > size) return -20001;
    memcpy(buf, f.data.data(), f.data.size());
    memcpy(info, f.info, infoSize < 16 ? infoSize : 16);
    return static_cast<int>(f.data.size());
}

// Copies found devices in order until capacity is reached and returns how many it copied.
int FakeDevice::SearchResult(PelkFoundDevice *out, int capacity)
{
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const PelkFoundDevice &d : found) {
        if (n >= capacity) break;
        out[n++] = d;
    }
    return n;
}
