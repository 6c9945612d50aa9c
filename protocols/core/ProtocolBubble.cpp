/*
 * Reaches a device through the bubble net client. NetClientInst turns the client's command answers
 * and media into sink calls, and turns login and channel-count requests into blocking waits on mu_
 * and cv_. ProtocolBubble keeps a connection state guarded by waitLock_, a CIpcMotionDetection
 * aimed at the same host and port, and a Vcon for virtual connections. ConnectToServer moves the
 * state from connecting to connected unless the disconnect callback has already set it to closed;
 * that callback wakes every wait and reports OnClose. Motion polls that end are restarted on the
 * ending poll thread while the connection is live and detection is wanted, and closeCalled_ lets
 * only one Close run at a time.
 */
#include "ProtocolBubble.h"

#include <arpa/inet.h>
#include <string.h>

#include <chrono>

#include "bubble_packet.h"
#include "cross_log.h"
#include "util_h264wh.h"
#include "util_h265wh.h"

namespace {

// Login and count messages carry texts in 20-byte fields.
const size_t kTextField = 20;
// An audio packet starts with a 36-byte head: the two size factors at 0 and 4, the codec at
// 20..27, the rate at 28 and the sample width at 32.
const size_t kAudioHead = 36;

// Dotted IPv4 text of 1 to 15 characters (octets may be zero-padded).
bool parseIPv4(const char *host, uint32_t *networkOrder)
{
    if (host == nullptr) return false;
    size_t length = strlen(host);
    if (length == 0 || length > 15) return false;
    uint32_t value = 0;
    int parts = 0;
    const char *p = host;
    while (parts < 4) {
        unsigned octet = 0;
        int digits = 0;
        // At most three digits per octet: in "1234.1.1.1" the fourth digit is left unread and
        // fails the dot check.
        while (*p >= '0' && *p <= '9' && digits < 3) {
            octet = octet * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        if (digits == 0 || octet > 255) return false;
        value = (value << 8) | octet;
        ++parts;
        if (parts < 4) {
            if (*p != '.') return false;
            ++p;
        }
    }
    // Trailing text after the fourth octet is rejected.
    if (*p != '\0') return false;
    *networkOrder = htonl(value);
    return true;
}

// The audio record at the front of an audio packet.
struct AudioRecord {
    const char *samples;
    unsigned length;
    char codec[9];
    unsigned rate, width;
};

bool readAudio(const char *data, unsigned length, AudioRecord &a)
{
    if (length < kAudioHead) return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
    // The byte count is the product of two little-endian fields, taken in 64 bits so it cannot
    // overflow; e.g. 160 × 2 = 320 requires a packet of at least 356 bytes.
    uint64_t samples = uint64_t(bubble::ReadLE32(p)) * bubble::ReadLE32(p + 4);
    if (samples > length - kAudioHead) return false;
    a.samples = data + kAudioHead;
    a.length = static_cast<unsigned>(samples);
    // The codec is 8 raw bytes, terminated here.
    memcpy(a.codec, data + 20, 8);
    a.codec[8] = '\0';
    a.rate = bubble::ReadLE32(p + 28);
    a.width = bubble::ReadLE32(p + 32);
    return true;
}

}  // namespace

// ---- the bubble client's side

NetClientInst::NetClientInst() : sink_(&defaultSink_) {}

void NetClientInst::wake()
{
    // Notifying under mu_ means a waiter between its predicate check and its sleep cannot miss the
    // wake, so it rechecks GetConnectStatus after a disconnect.
    std::lock_guard<std::mutex> hold(mu_);
    cv_.notify_all();
}

int NetClientInst::CheckUser(const char *user, const char *password)
{
    // Results: 0 accepted, -1 rejected, -2 not connected or dropped while waiting, -3 no answer
    // within loginWaitMs_.
    if (!GetConnectStatus()) return -2;
    char message[44];
    memset(message, 0, sizeof message);
    // Code 0, then two NUL-terminated 20-byte fields.
    memcpy(message + 4, user, strlen(user));
    memcpy(message + 24, password, strlen(password));
    {
        std::lock_guard<std::mutex> hold(mu_);
        // Cleared before sending so that an answer from an earlier request cannot count.
        loginAnswered_ = false;
        loginAccepted_ = false;
    }
    _tagCmdMsg msg = {sizeof message, message};
    SendCmdToServer(msg);
    // The credentials are wiped from the stack once sent.
    memset(message, 0, sizeof message);
    std::unique_lock<std::mutex> lock(mu_);
    bool answered = cv_.wait_for(lock, std::chrono::milliseconds(loginWaitMs_),
                                 [this] { return loginAnswered_ || !GetConnectStatus(); });
    if (loginAnswered_) return loginAccepted_ ? 0 : -1;
    // A true predicate without an answer means the connection dropped (-2); a plain time-out gives
    // -3.
    return answered ? -2 : -3;
}

int NetClientInst::ChannelCount()
{
    if (!GetConnectStatus()) return -1;
    {
        std::lock_guard<std::mutex> hold(mu_);
        countAnswered_ = false;
        channelCount_ = 0;
    }
    // Request code 1 of four bytes; the answer arrives as message code 4 in OnCommandMsg.
    char message[4] = {1, 0, 0, 0};
    _tagCmdMsg msg = {sizeof message, message};
    SendCmdToServer(msg);
    std::unique_lock<std::mutex> lock(mu_);
    bool ended = cv_.wait_for(lock, std::chrono::milliseconds(countWaitMs_),
                              [this] { return countAnswered_ || !GetConnectStatus(); });
    // With no answer, a dropped connection returns channelCount_, which was reset to 0 above, and
    // a time-out returns -1.
    if (countAnswered_) return channelCount_;
    // The connection dropped while waiting: the count read so far.
    return ended ? channelCount_ : -1;
}

void NetClientInst::OnCommandMsg(int, const _tagCmdMsg &msg)
{
    // Message code 3 is the login answer (byte 4 nonzero means accepted), code 4 the channel count
    // (LE32 at byte 4); shorter messages and other codes are ignored.
    if (msg.length < 1) return;
    const uint8_t *m = reinterpret_cast<const uint8_t *>(msg.message);
    if (m[0] == 3 && msg.length >= 5) {
        std::lock_guard<std::mutex> hold(mu_);
        loginAccepted_ = m[4] != 0;
        loginAnswered_ = true;
        cv_.notify_all();
    } else if (m[0] == 4 && msg.length >= 8) {
        std::lock_guard<std::mutex> hold(mu_);
        channelCount_ = static_cast<int>(bubble::ReadLE32(m + 4));
        countAnswered_ = true;
        cv_.notify_all();
    }
}

void NetClientInst::pictureSize(const char *data, unsigned length, bool h265, unsigned *width, unsigned *height)
{
    int w = 0, h = 0;
    int r = h265 ? H265GetWidthHeight(const_cast<char *>(data), static_cast<int>(length), &w, &h)
                 : GetWidthHeight(const_cast<char *>(data), static_cast<int>(length), &w, &h);
    // When the frame cannot be parsed, the last known size is reused, which is 0 × 0 until the
    // first success.
    if (r == 0) {
        lastWidth_ = w;
        lastHeight_ = h;
    }
    *width = static_cast<unsigned>(lastWidth_);
    *height = static_cast<unsigned>(lastHeight_);
}

void NetClientInst::OnCommandData(int, const _tagMedia &media)
{
    ProtocolSink *sink = sink_.load();
    // Frame types 1 and 2 are video (1 raises OnIFrame first) and 0 is audio; other types are
    // dropped. This path labels all video as H264 and parses every video frame for its size.
    if (media.frameType == 1 || media.frameType == 2) {
        if (media.frameType == 1) sink->OnIFrame();
        unsigned w, h;
        pictureSize(media.data, media.length, false, &w, &h);
        sink->OnStream(const_cast<char *>(media.data), media.length, static_cast<unsigned>(media.frameType), media.tick,
                       w, h, 0, 0, 0, "H264");
    } else if (media.frameType == 0) {
        AudioRecord a;
        if (!readAudio(media.data, media.length, a)) return;
        // Audio goes out as one channel, with the rate and width from its head.
        sink->OnStream(const_cast<char *>(a.samples), a.length, 0, media.tick, 0, 0, a.rate, a.width, 1, a.codec);
    }
}

void NetClientInst::OnCommandDataEx(int, const char *data, unsigned length, int frameType, int, unsigned tick,
                                    const char *videoCodec, const char *)
{
    ProtocolSink *sink = sink_.load();
    if (frameType == 1 || frameType == 2) {
        char codec[9] = {0};
        // The codec name is cut to 8 characters, and a null name counts as H264.
        strncpy(codec, videoCodec != nullptr ? videoCodec : "H264", 8);
        if (frameType == 1) sink->OnIFrame();
        unsigned w = static_cast<unsigned>(lastWidth_), h = static_cast<unsigned>(lastHeight_);
        bool h265 = strcmp(codec, "H265") == 0;
        // Only H264 and H265 I-frames are parsed for their size; the other frames reuse the last
        // one.
        if (frameType == 1 && (h265 || strcmp(codec, "H264") == 0)) pictureSize(data, length, h265, &w, &h);
        sink->OnStreamEx(const_cast<char *>(data), length, static_cast<unsigned>(frameType), tick, w, h, codec, 0, 0, 0,
                         nullptr);
    } else if (frameType == 0) {
        AudioRecord a;
        if (!readAudio(data, length, a)) return;
        sink->OnStreamEx(const_cast<char *>(a.samples), a.length, 0, tick, 0, 0, nullptr, a.rate, a.width, 1, a.codec);
    }
}

void NetClientInst::OnConnectRefused(int) { sink_.load()->OnConnectRefuse(); }

// ---- the protocol

ProtocolBubble::ProtocolBubble()
{
    // Both callbacks receive this object as their user pointer, and the reconnect callback does
    // nothing.
    netClient_.RegDisConnectCallback(OnDisconnect, this);
    netClient_.RegReconnectCallback([](void *) {}, this);
    motionDetector_.registerEvent(CIpcMotionDetection::EVENT_MOTION, OnMotionEvent, this);
    motionDetector_.registerEvent(CIpcMotionDetection::EVENT_POLL_ENDED, OnMotionEvent, this);
    // When no Vcon can be made, the Vcon calls answer -1.
    vcon_ = CreateVconInstance(Vcon::VCON_OVER_BUBBLE, nullptr);
    if (vcon_ != nullptr) vcon_->SetVconSink(this);
    ZLOG_TRACE("ProtocolBubble[%p]", static_cast<void *>(this));
}

ProtocolBubble::~ProtocolBubble()
{
    {
        std::lock_guard<std::mutex> hold(vconLock_);
        // The sink is cleared first, so no further OnVconRecv reaches this object.
        if (vcon_ != nullptr) vcon_->SetVconSink(nullptr);
        DestroyVconInstance(Vcon::VCON_OVER_BUBBLE, &vcon_);
    }
    ZLOG_TRACE("~ProtocolBubble[%p]", static_cast<void *>(this));
    // No poll restarts from here on.
    {
        // Marking the state closed and detection off under waitLock_, with a notify, ends any
        // restartMotion wait before the stop below waits for the poll.
        std::lock_guard<std::mutex> hold(waitLock_);
        motionDetectionOn_.store(false);
        state_.store(kClosed);
        waitCv_.notify_all();
    }
    motionDetector_.stopMotionDetection();
    // The disconnect callback is unregistered before CloseAll.
    netClient_.RegDisConnectCallback(nullptr, nullptr);
    netClient_.CloseAll();
}

void ProtocolBubble::setSink(ProtocolSink *sink)
{
    // A null sink becomes the default sink here, while the net client gets the value as passed.
    sink_.store(sink != nullptr ? sink : &defaultSink_);
    netClient_.setSink(sink);
}

int ProtocolBubble::ConnectToServer(const char *host, unsigned short port, char *)
{
    // Setting connecting first lets a disconnect during the connect move the state to closed, so
    // the final exchange below fails.
    state_.store(kConnecting);
    uint32_t ipv4 = 0;
    if (!parseIPv4(host, &ipv4)) {
        state_.store(kClosed);
        return -1;
    }
    // closeCalled_ is true only while a Close runs, so a connect that overlaps a close is refused.
    if (closeCalled_.load()) {
        ZLOG_TRACE("bubble %p already closed", static_cast<void *>(this));
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(vconLock_);
        serverIPv4_ = ipv4;
        // Kept in network order for the addresses that VconCreate builds.
        serverPort_ = htons(port);
    }
    ZLOG_TRACE("[%p] bubble Connect:%s:%d", static_cast<void *>(this), host, static_cast<int>(port));
    // Zero-padded octets are passed on in their plain form.
    char plain[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &ipv4, plain, sizeof plain);
    host = plain;
    int r = netClient_.ConnectToServer(host, port, 2);
    if (r != 0) {
        state_.store(kClosed);
        return r;
    }
    // The motion poll targets the same host and port as this connection.
    motionDetector_.setHost(host, port);
    // The connection may have ended already: its end was reported.
    int expected = kConnecting;
    // The state becomes connected only if it is still connecting; a closed state left by
    // OnDisconnect makes the connect return -1.
    state_.compare_exchange_strong(expected, kConnected);
    return state_.load() == kConnected ? 0 : -1;
}

int ProtocolBubble::CheckUser(char *user, char *password)
{
    if (user == nullptr || password == nullptr) return 3;
    // The fields hold 19 characters and their terminator: longer texts
    // would go out cut or unterminated.
    if (strlen(user) >= kTextField || strlen(password) >= kTextField) return 3;
    // Maps the net client's results: 0 → 0 (and the credentials are kept for the motion poll's
    // header), -1 → 1, -2 → 2, -3 → 4, others → 3.
    int r = netClient_.CheckUser(user, password);
    switch (r) {
    case 0: motionDetector_.setAthority(user, password); return 0;
    case -1: return 1;
    case -2: return 2;
    case -3: return 4;
    default: return 3;
    }
}

int ProtocolBubble::OpenChannel(int channel, int stream, bool open)
{
    return netClient_.OpenStreamEx(channel, stream, open ? 1 : 0);
}

int ProtocolBubble::PtzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char)
{
    // Code 2 and three zero bytes, then the channel, the command and the start flag as single
    // bytes, then param1; param2 is not sent.
    char message[8] = {
        2, 0, 0, 0, static_cast<char>(channel), static_cast<char>(cmd), static_cast<char>(start ? 1 : 0), param1};
    CNetClient::_tagCmdMsg msg = {sizeof message, message};
    return netClient_.SendCmdToServer(msg) == 0 ? 0 : -1;
}

int ProtocolBubble::getChannelCount() { return netClient_.ChannelCount(); }

int ProtocolBubble::Close()
{
    bool expected = false;
    // Only one Close at a time; a concurrent second call returns 0 at once.
    if (!closeCalled_.compare_exchange_strong(expected, true)) return 0;
    {
        std::lock_guard<std::mutex> hold(vconLock_);
        // VconCreate sets the sink again, so a later virtual connection still reports here.
        if (vcon_ != nullptr) vcon_->SetVconSink(nullptr);
    }
    ZLOG_TRACE("bubble close called");
    int s = state_.load();
    // Only a connecting or connected connection is closed; the closing state wakes restartMotion
    // before CloseAll runs.
    if (s == kConnecting || s == kConnected) {
        {
            std::lock_guard<std::mutex> hold(waitLock_);
            state_.store(kClosing);
            waitCv_.notify_all();
        }
        netClient_.CloseAll();
        state_.store(kClosed);
        ZLOG_TRACE("bubble close called over");
    }
    // A closed connection's motion poll goes with it.
    motionDetector_.stopMotionDetection();
    // A close of an idle protocol leaves later connects possible.
    closeCalled_.store(false);
    return 0;
}

bool ProtocolBubble::OnDisconnect(int, int reason, void *user)
{
    ProtocolBubble *self = static_cast<ProtocolBubble *>(user);
    {
        // Setting closed under waitLock_ ends restartMotion's wait and makes ConnectToServer's
        // final exchange fail.
        std::lock_guard<std::mutex> hold(self->waitLock_);
        self->state_.store(kClosed);
        self->waitCv_.notify_all();
    }
    // Wakes CheckUser and ChannelCount, whose predicates then see the dropped connection.
    self->netClient_.wake();
    (void)reason;
    self->sink_.load()->OnClose(self);
    return false;
}

int ProtocolBubble::startMotionDetection()
{
    // The flag is set before the start, so a poll that ends later is restarted; the start's 0 or
    // -1 is returned as is.
    motionDetectionOn_.store(true);
    return motionDetector_.startMotionDetection();
}

int ProtocolBubble::stopMotionDetection()
{
    {
        // Cleared under waitLock_ with a notify, so a restartMotion loop ends before the stop
        // waits for the poll.
        std::lock_guard<std::mutex> hold(waitLock_);
        motionDetectionOn_.store(false);
        waitCv_.notify_all();
    }
    motionDetector_.stopMotionDetection();
    return 0;
}

void *ProtocolBubble::OnMotionEvent(CIpcMotionDetection::_enEventType type, void *data, unsigned length, void *user)
{
    ProtocolBubble *self = static_cast<ProtocolBubble *>(user);
    if (type == CIpcMotionDetection::EVENT_MOTION) {
        // Only the lowest bit of the byte is read.
        if (data != nullptr && length >= 1)
            self->sink_.load()->OnMotionDetectionSignal((*static_cast<unsigned char *>(data) & 1) != 0);
    } else {
        // Event 1 runs on the ending poll thread, which stays blocked here until a restart
        // succeeds or is no longer wanted.
        self->restartMotion();
    }
    return nullptr;
}

// On the ending poll thread: a new poll every 500 ms while detection is
// wanted on a live connection.
void ProtocolBubble::restartMotion()
{
    std::unique_lock<std::mutex> lock(waitLock_);
    for (;;) {
        // Attempts come at least 500 ms apart; the lock is released during each start so that
        // Close and stopMotionDetection can take it.
        waitCv_.wait_for(lock, std::chrono::milliseconds(500),
                         [this] { return state_.load() != kConnected || !motionDetectionOn_.load(); });
        if (state_.load() != kConnected || !motionDetectionOn_.load()) return;
        lock.unlock();
        int r = motionDetector_.startMotionDetection();
        lock.lock();
        // After a successful start, the new poll thread handles any later ends.
        if (r == 0) return;
    }
}

int ProtocolBubble::getStreamDes(_tagStreamDes &des)
{
    CNetClient::_tagStreamDes d;
    netClient_.GetStreamDes(d);
    // Only the sizes are checked; the description is copied byte for byte.
    static_assert(sizeof d == sizeof des, "same layout");
    memcpy(&des, &d, sizeof des);
    return 0;
}

int ProtocolBubble::VconCreate(const char *application)
{
    std::lock_guard<std::mutex> hold(vconLock_);
    if (vcon_ == nullptr) return -1;
    uint8_t address[8] = {0};
    // "vorlane" is served on port 5900; only its own connection goes there.
    uint16_t port = application != nullptr && strcmp(application, "vorlane") == 0 ? htons(5900) : serverPort_;
    // An 8-byte address: IPv4 then port, both in network order, and two zero bytes.
    memcpy(address, &serverIPv4_, 4);
    memcpy(address + 4, &port, 2);
    vcon_->SetVconSink(this);
    int id = vcon_->VconCreate(application, address);
    ZLOG_TRACE("bubbleProto VconCreate! app:%s, vcon:%p", application != nullptr ? application : "",
               static_cast<void *>(vcon_));
    return id;
}

int ProtocolBubble::VconSend(int id, const void *data, unsigned long length)
{
    Vcon *v;
    {
        std::lock_guard<std::mutex> hold(vconLock_);
        // The pointer is read under vconLock_ and the call is made outside it.
        v = vcon_;
    }
    return v != nullptr ? v->VconSend(id, data, length) : -1;
}

int ProtocolBubble::VconDestroy(int id)
{
    Vcon *v;
    {
        std::lock_guard<std::mutex> hold(vconLock_);
        v = vcon_;
    }
    return v != nullptr ? v->VconDestroy(id) : -1;
}

void ProtocolBubble::OnVconRecv(int id, void *data, unsigned long length)
{
    sink_.load()->OnVconRecv(id, data, length);
}
