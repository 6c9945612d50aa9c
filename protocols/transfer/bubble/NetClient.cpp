/*
 * Implements CNetClient as a thin forwarder to CNetClientIns, which keeps one TCP connection to a
 * device. A connect opens a non-blocking socket, sends an HTTP-style GET for the requested channel
 * and stream, parses the XML stream description in the reply, and then hands the socket to one
 * background thread. That thread polls the socket, a stop eventfd and a queue eventfd. Packets
 * from any caller are encoded, pushed onto sendQueue_ under mu_ and written out by the thread,
 * while received bytes pass through a bubble::Assembler and are dispatched to the owner's
 * OnCommand callbacks. When a connection ends, the thread clears the queue, reports the reason to
 * the disconnect callback and may reconnect, either as that callback asks or once a second when no
 * callback is set. CloseAll sets the stop flags, signals stopFd_ and joins the thread.
 */
#include "NetClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bubble_packet.h"
#include "cross_log.h"
#include "cross_socket.h"
#include "cross_util.h"
#include "tinyxml.h"
#include "xmlTravalsal.h"

namespace {

// Bytes read per recv and requested as SO_RCVBUF. run allocates this plus bubble::kMaxLength as
// one block, and the tail of that block serves as the assembler's buffer.
const int kRecvArea = 204800;
// Upper bound on the buffered reply to the stream request, head and XML body together.
const int kReplySize = 10240;
// Bounds both sending the stream request and waiting for its reply, with each step given its own
// deadline.
const int kReplyWaitMs = 10000;
const int kHeartbeatMs = 10000;

// Closes only valid descriptors and sets fd to -1, so closing twice does nothing more.
void closeFd(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Adds 1 to an eventfd counter, which makes it readable. A write that fails because the counter is
// full is ignored, since the fd is already readable then.
void signalFd(int fd)
{
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

// One read resets the eventfd counter to zero, so several signals collapse into one wakeup. On a
// zero counter the non-blocking read simply fails.
void drainFd(int fd)
{
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

// For example, a deadline of 10500 at now 10000 gives 500; a deadline already passed gives 0.
int msLeft(uint64_t deadline)
{
    uint64_t now = zentoa::MonoMs();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Text up to the first blank line, with the separator it uses; npos when
// the head is not complete.
size_t headEnd(const std::string &text, size_t *sepLength)
{
    // A CRLF blank line is checked for first. For "HTTP/1.1 200 OK\r\n\r\n<x/>" this returns 15
    // with sepLength 4, so the body starts at 19.
    size_t at = text.find("\r\n\r\n");
    if (at != std::string::npos) {
        *sepLength = 4;
        return at;
    }
    at = text.find("\n\n");
    *sepLength = 2;
    return at;
}

// Prefix test, so "vin0" matches "vin" and "stream1" matches "stream".
bool startsWith(const char *text, const char *head) { return strncmp(text, head, strlen(head)) == 0; }

}  // namespace

// State behind one CNetClient. mu_ guards the host, port, channel and stream numbers, description,
// version, callbacks and send queue. The atomics are read without the lock from both caller
// threads and the socket thread.
class CNetClientIns {
public:
    explicit CNetClientIns(CNetClient *owner) : owner_(owner)
    {
        // stopFd_ wakes every poll when a stop is wanted. queueFd_ wakes serve when a packet has
        // been queued.
        stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        queueFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        memset(&des_, 0, sizeof des_);
        memset(&peer_, 0, sizeof peer_);
    }
    ~CNetClientIns()
    {
        CloseAll();
        std::thread t;
        {
            std::lock_guard<std::mutex> hold(mu_);
            // The thread is moved out under the lock. After CloseAll it is empty unless CloseAll
            // ran on the socket thread itself.
            t = std::move(thread_);
        }
        // Only a destruction from the thread's own callbacks leaves it running.
        if (t.joinable()) t.detach();
        closeFd(stopFd_);
        closeFd(queueFd_);
    }

    int ConnectToServer(const char *host, unsigned short port, int kind);
    int Connect(int kind);
    int OpenId(int channel, int open);
    int OpenStreamEx(int channel, int stream, int open);
    // Only stores the channel and stream that the next stream request's GET line will carry;
    // nothing is sent.
    int PrepairStream(int channel, int stream)
    {
        std::lock_guard<std::mutex> hold(mu_);
        requestChannel_ = channel;
        requestStream_ = stream;
        return 0;
    }
    int BindClient(unsigned id)
    {
        uint8_t p[4];
        bubble::WriteLE32(p, id);
        // Type 5, with the id as four little-endian bytes.
        return queue(startByte(), 5, p, sizeof p, false);
    }
    int SendCmdToServer(const CNetClient::_tagCmdMsg &msg)
    {
        // The payload is a 4-byte big-endian length followed by the message, so an empty message
        // still sends its 4 length bytes. Lengths above kMaxLength - 64 are refused.
        if (msg.length > bubble::kMaxLength - 64 || (msg.length > 0 && msg.message == nullptr)) return -1;
        std::vector<uint8_t> p(4 + msg.length);
        bubble::WriteBE32(p.data(), msg.length);
        if (msg.length > 0) memcpy(p.data() + 4, msg.message, msg.length);
        return queue(startByte(), 0, p.data(), p.size(), false);
    }
    int SendRecCmdToServer(int type, const void *data, unsigned length)
    {
        if (!connected_.load() || (length > 0 && data == nullptr)) return -1;
        // type is truncated to its low byte.
        return queue(startByte(), static_cast<uint8_t>(type), data, length, false);
    }
    int StartReplay(const char *channels, int count, int type, int start, int end);
    int ReplayControl(uint8_t type)
    {
        if (!connected_.load()) return -1;
        // Always uses kStartAB and carries no payload. Pause, resume and stop use types 2, 3 and
        // 4.
        return queue(bubble::kStartAB, type, nullptr, 0, false);
    }
    int CloseAll();
    bool GetConnectStatus() { return connected_.load(); }
    void RegDisConnectCallback(CNetClient::DisConnectCallback cb, void *user)
    {
        std::lock_guard<std::mutex> hold(mu_);
        disconnectCb_ = cb;
        disconnectUser_ = user;
    }
    void RegReconnectCallback(CNetClient::ReconnectCallback cb, void *user)
    {
        std::lock_guard<std::mutex> hold(mu_);
        reconnectCb_ = cb;
        reconnectUser_ = user;
    }
    int GetStreamDes(CNetClient::_tagStreamDes &des)
    {
        std::lock_guard<std::mutex> hold(mu_);
        des = des_;
        return 0;
    }
    unsigned dropped() const { return dropped_.load(); }

private:
    // Connection kind 3 uses kStartAB; every other kind uses kStartAA.
    uint8_t startByte() const { return connectionKind_.load() == 3 ? bubble::kStartAB : bubble::kStartAA; }
    int queue(uint8_t start, uint8_t type, const void *payload, size_t length, bool always);
    int queuePacket(std::vector<uint8_t> packet, bool always);
    int openSocket(int *fd);
    int waitConnected(int fd, int rounds);
    int reopen(int *fd);
    int ReqStream(int *fd, bool reconnect);
    int readDescription(const std::string &reply, size_t bodyAt);
    int ReadStream();
    bool sendAll(int fd, const char *data, size_t length, uint64_t deadline);
    void run(int fd);
    int serve(int fd, uint8_t *recvArea, bubble::Assembler &assembler);
    void dispatch(int fd, const bubble::Assembler &a);
    bool reconnectServer(int *fd);
    void reopenChannel();
    int connectSocket(int kind, int *fd);

    CNetClient *owner_;
    std::mutex mu_;
    std::thread thread_;
    std::atomic<bool> threadRunning_{false};
    // Set by CloseAll. It ends serve and any reconnect loop, and Connect clears it before starting
    // a thread.
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> connected_{false};
    // True while a connect attempt runs.
    std::atomic<bool> connecting_{false};
    // Makes waitConnected give up, and makes Connect discard a socket that came up in the
    // meantime. connectSocket clears it at the start of each attempt.
    std::atomic<bool> abortConnect_{false};
    // Set by a successful Connect and cleared by CloseAll; both reconnect paths check it.
    std::atomic<bool> reconnectAllowed_{false};
    // Kind of the current connection. It picks the start byte and heartbeat type, and is reset to
    // 0 by CloseAll.
    std::atomic<int> connectionKind_{0};
    // Counts received packets whose payload failed to decode.
    std::atomic<unsigned> dropped_{0};
    int stopFd_ = -1;
    int queueFd_ = -1;
    char host_[64] = {0};
    unsigned short port_ = 0;
    // Written by connectSocket and read by openSocket for every connect, including those of
    // ReadStream and reopen.
    struct sockaddr_in peer_;
    // What reopenChannel restores after a reconnect. A channel of -1 means nothing is open, and a
    // stream of -1 means the channel was opened with OpenId.
    int openChannel_ = -1, openStream_ = -1;
    int requestChannel_ = 0, requestStream_ = 0;
    // Stream count from the last description, or -1 when there is none. OpenStreamEx uses it to
    // choose the packet form.
    int streamCount_ = -1;
    CNetClient::_tagStreamDes des_;
    // Version attribute of the bubble element, read by StartReplay to choose the replay request
    // form.
    char version_[16] = {0};
    CNetClient::DisConnectCallback disconnectCb_ = nullptr;
    void *disconnectUser_ = nullptr;
    CNetClient::ReconnectCallback reconnectCb_ = nullptr;
    void *reconnectUser_ = nullptr;
    // Whole encoded packets. Only the front one may be partly sent, and serve keeps that offset.
    std::deque<std::vector<uint8_t>> sendQueue_;
};

int CNetClientIns::queue(uint8_t start, uint8_t type, const void *payload, size_t length, bool always)
{
    std::vector<uint8_t> packet(bubble::kHeadSize + length);
    // The packet is sized as head plus payload, and the tick is GetTickCount truncated to 32 bits.
    // If encoding fails, -1 is returned and nothing is queued.
    if (bubble::EncodePacket(packet.data(), packet.size(), start, type, static_cast<uint32_t>(GetTickCount()), payload,
                             length) < 0)
        return -1;
    return queuePacket(std::move(packet), always);
}

int CNetClientIns::queuePacket(std::vector<uint8_t> packet, bool always)
{
    {
        std::lock_guard<std::mutex> hold(mu_);
        // The test is ">", so with kMaxWaiting 10 a packet is refused only once 11 are already
        // waiting. always skips the limit so heartbeats still get in.
        if (!always && sendQueue_.size() > static_cast<size_t>(CNetClient::kMaxWaiting)) return -1;
        sendQueue_.push_back(std::move(packet));
    }
    // Signals after releasing the lock, so serve wakes and adds POLLOUT on its next pass.
    signalFd(queueFd_);
    return 0;
}

int CNetClientIns::ConnectToServer(const char *host, unsigned short port, int kind)
{
    if (host == nullptr) return -1;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // Hosts longer than 63 characters are truncated. Clearing des_.count makes dispatch use
        // H264 until a new description arrives.
        snprintf(host_, sizeof host_, "%s", host);
        port_ = port;
        des_.count = 0;
    }
    return Connect(kind);
}

int CNetClientIns::openSocket(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) {
        int e = errno;
        ZLOG_ERROR("bubble create socket err!:%d", e);
        return e > 0 ? e : -1;
    }
    setsocktimeout(*fd, 1000);
    setsockNonblock(*fd);
    if (connect(*fd, reinterpret_cast<const struct sockaddr *>(&peer_), sizeof peer_) != 0 && errno != EINPROGRESS) {
        closeFd(*fd);
        return -1;
    }
    return 0;
}

// Waits for the non-blocking connect: 0 connected, -1 refused, failed,
// aborted or out of rounds.
int CNetClientIns::waitConnected(int fd, int rounds)
{
    // Each round polls for up to 500 ms, so 10 rounds allow about 5 s and 20 rounds about 10 s.
    // EINTR and a quiet round both use up a round.
    for (int i = 0; i < rounds && !abortConnect_.load(); ++i) {
        struct pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        int n = poll(p, 2, 500);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[1].revents & POLLIN) != 0) return -1;
        if ((p[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR holds the result of the connect.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
        // A failed connect cannot come up on the same socket: refused and
        // every other error end the tries.
        return err == 0 ? 0 : -1;
    }
    return -1;
}

// A new connection to the kept peer (after an older device's answer).
int CNetClientIns::reopen(int *fd)
{
    // Used by ReqStream when reconnect is true: the old socket is replaced by a fresh connect of
    // up to 20 rounds, and TCP_NODELAY is set as for the first socket.
    closeFd(*fd);
    if (openSocket(fd) != 0) return -1;
    if (waitConnected(*fd, 20) != 0) {
        closeFd(*fd);
        return -1;
    }
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}

bool CNetClientIns::sendAll(int fd, const char *data, size_t length, uint64_t deadline)
{
    size_t at = 0;
    while (at < length) {
        ssize_t n = send(fd, data + at, length - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        struct pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        int left = msLeft(deadline);
        if (left == 0 || poll(p, 2, left) <= 0 || (p[1].revents & POLLIN) != 0) return false;
    }
    return true;
}

int CNetClientIns::readDescription(const std::string &reply, size_t bodyAt)
{
    TiXmlDocument doc;
    // Parses the body after the head. Expected layout: the root's first child element has a name
    // starting with "vin" and holds up to 10 elements whose names start with "stream".
    doc.Parse(reply.c_str() + bodyAt);
    TiXmlElement *root = doc.RootElement();
    if (root == nullptr) return -1;
    CNetClient::_tagStreamDes des;
    memset(&des, 0, sizeof des);
    int streams = -1;
    TiXmlElement *vin = root->FirstChildElement();
    if (vin != nullptr && startsWith(vin->Value(), "vin")) {
        const char *count = vin->Attribute("stream");
        int n = 0;
        for (TiXmlElement *s = vin->FirstChildElement(); s != nullptr && n < 10; s = s->NextSiblingElement()) {
            if (!startsWith(s->Value(), "stream")) continue;
            CNetClient::_tagStreamDes::Entry &e = des.entries[n++];
            const char *name = s->Attribute("name");
            // The codec comes from the name after its first '.': "main.265" gives tail "265" and
            // so H265, and a name with no dot is checked whole. The 5-byte copy includes the
            // terminator.
            const char *tail = name != nullptr ? strchr(name, '.') : nullptr;
            tail = tail != nullptr ? tail + 1 : name;
            memcpy(e.codec, tail != nullptr && startsWith(tail, "265") ? "H265" : "H264", 5);
            const char *size = s->Attribute("size");
            // For example, "1920x1080" gives width 1920 and height 1080; a missing or malformed
            // size gives 0x0.
            if (size == nullptr || sscanf(size, "%dx%d", &e.width, &e.height) != 2) e.width = e.height = 0;
        }
        // Without a count the entries found tell it.
        streams = count != nullptr ? atoi(count) : n;
        // Clamped to the entries found: stream="4" with two entries gives count 2. stream="-1"
        // leaves streams at -1, and then nothing is stored below.
        des.count = streams < 0 ? 0 : streams > n ? n : streams;
    }
    // The first element named "bubble" anywhere in the tree, in pre-order.
    _tagTraversalTask *task = StartTaskByName(root, "bubble");
    TiXmlElement *bubbleEl = task != nullptr ? FindNextElement(task) : nullptr;
    std::string version;
    if (bubbleEl != nullptr && bubbleEl->Attribute("version") != nullptr) version = bubbleEl->Attribute("version");
    if (task != nullptr) CloseTask(task);
    std::lock_guard<std::mutex> hold(mu_);
    // The description is stored whenever a vin element came first, even if the missing bubble
    // element then makes the call return -1.
    if (streams >= 0) {
        streamCount_ = streams;
        des_ = des;
    }
    if (bubbleEl == nullptr) return -1;
    // The version is truncated to 15 characters.
    snprintf(version_, sizeof version_, "%s", version.c_str());
    return 0;
}

// The stream request on *fd: 0 described, -1 failed (socket closed), -2 no
// answer in time, -3 an older device; after -2 and -3 with reconnect, *fd
// is a new connection.
int CNetClientIns::ReqStream(int *fd, bool reconnect)
{
    char request[96];
    {
        std::lock_guard<std::mutex> hold(mu_);
        // For example, channel 2 and stream 1 give "GET /bubble/live?ch=2&stream=1 HTTP/1.1"
        // followed by an empty line.
        snprintf(request, sizeof request, "GET /bubble/live?ch=%d&stream=%d HTTP/1.1\r\n\r\n", requestChannel_,
                 requestStream_);
    }
    if (!sendAll(*fd, request, strlen(request), zentoa::MonoMs() + kReplyWaitMs)) {
        closeFd(*fd);
        return -1;
    }
    // The wait for the reply gets its own 10 s, counted from the end of the send.
    const uint64_t deadline = zentoa::MonoMs() + kReplyWaitMs;
    std::string reply;
    char buf[4096];
    for (;;) {
        size_t sepLength = 0;
        size_t end = headEnd(reply, &sepLength);
        if (end != std::string::npos) {
            size_t lineEnd = reply.find('\n');
            // The status line is the text before the first newline, and any "200" in it counts as
            // success.
            std::string status = reply.substr(0, lineEnd);
            if (status.find("200") != std::string::npos) {
                // A 200 answer is parsed only once at least 1024 bytes are buffered. A shorter
                // reply keeps reading until the deadline (-2) or a close (-1).
                if (reply.size() >= 1024) {
                    int r = readDescription(reply, end + sepLength);
                    if (r != 0) closeFd(*fd);
                    return r;
                }
            } else {
                std::string head = reply.substr(0, end);
                bool older = false;
                size_t at = 0;
                while (at < head.size()) {
                    size_t next = head.find('\n', at);
                    if (next == std::string::npos) next = head.size();
                    std::string line = head.substr(at, next - at);
                    // In a non-200 answer, a Content-Type header (name matched case-insensitively)
                    // naming the octet-stream type or "bubble" marks an older device.
                    if (strncasecmp(line.c_str(), "Content-Type", 12) == 0 &&
                        (line.find("flv-application/octet-stream") != std::string::npos ||
                         line.find("bubble") != std::string::npos))
                        older = true;
                    at = next + 1;
                }
                if (!older) {
                    closeFd(*fd);
                    return -1;
                }
                if (!reconnect) {
                    closeFd(*fd);
                    return -3;
                }
                // The caller keeps using *fd, which is now the fresh connection; -1 if that
                // connect failed.
                return reopen(fd) == 0 ? -3 : -1;
            }
        }
        if (reply.size() >= static_cast<size_t>(kReplySize)) {
            // A head or description that does not fit: not a bubble device.
            closeFd(*fd);
            return -1;
        }
        struct pollfd p[2] = {{*fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int left = msLeft(deadline);
        int n = left > 0 ? poll(p, 2, left) : 0;
        if (n < 0 && errno == EINTR) continue;
        // A stop signal or a poll failure abandons the request.
        if ((n > 0 && (p[1].revents & POLLIN) != 0) || n < 0) {
            closeFd(*fd);
            return -1;
        }
        if (n == 0) {
            ZLOG_TRACE("bubble stream request unanswered");
            if (!reconnect) {
                closeFd(*fd);
                return -2;
            }
            return reopen(fd) == 0 ? -2 : -1;
        }
        // recv is limited to the room left, so reply never grows past kReplySize.
        size_t room = static_cast<size_t>(kReplySize) - reply.size();
        ssize_t got = recv(*fd, buf, room < sizeof buf ? room : sizeof buf, 0);
        if (got == 0) {
            closeFd(*fd);
            return -1;
        }
        if (got < 0) {
            // A readable non-blocking socket can still return EAGAIN, so the loop polls again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            closeFd(*fd);
            return -1;
        }
        reply.append(buf, static_cast<size_t>(got));
    }
}

// Steps of a connect up to a described connection: 0 with *fd set, -1, or
// a positive errno when no socket could be made.
int CNetClientIns::connectSocket(int kind, int *fd)
{
    // Clearing the flag first means an earlier CloseAll does not block this attempt, while a
    // CloseAll during it still stops waitConnected.
    abortConnect_.store(false);
    connecting_.store(true);
    connectionKind_.store(kind);
    char host[64];
    unsigned short port;
    {
        std::lock_guard<std::mutex> hold(mu_);
        memcpy(host, host_, sizeof host);
        port = port_;
    }
    memset(&peer_, 0, sizeof peer_);
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(port);
    // Only a dotted IPv4 address is accepted; a host name makes inet_pton fail and the call return
    // -1.
    if (inet_pton(AF_INET, host, &peer_.sin_addr) != 1) return -1;
    int r = openSocket(fd);
    // 10 rounds, about 5 s.
    if (r != 0 || waitConnected(*fd, 10) != 0) {
        closeFd(*fd);
        return r > 0 ? r : -1;
    }
    setsocktimeout(*fd, 1000);
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Only -1 fails the connect. 0, -2 and -3 all leave a connected *fd, so an unanswered request
    // or an older device still connects.
    if (ReqStream(fd, true) == -1) {
        closeFd(*fd);
        return -1;
    }
    int rcvbuf = kRecvArea;
    setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return 0;
}

int CNetClientIns::Connect(int kind)
{
    // An existing connection returns 0 without reconnecting.
    if (connected_.load()) return 0;
    std::thread old;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // The socket thread reconnects through connectSocket, never here.
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return -1;
        // A thread from an earlier connection that is ending is joined outside the lock.
        old = std::move(thread_);
    }
    if (old.joinable()) old.join();
    // Clears a stop signal left by an earlier CloseAll, so the new thread's first poll does not
    // end it at once.
    drainFd(stopFd_);
    int fd = -1;
    int r = connectSocket(kind, &fd);
    if (r != 0) {
        connecting_.store(false);
        return r;
    }
    std::lock_guard<std::mutex> hold(mu_);
    // CloseAll sets abortConnect_ and takes thread_ under this same mutex. So a CloseAll that
    // overlaps the connect either makes this discard the socket or finds the new thread and joins
    // it.
    if (abortConnect_.load()) {
        closeFd(fd);
        connecting_.store(false);
        return -1;
    }
    stopRequested_.store(false);
    threadRunning_.store(true);
    // std::thread throws when it cannot start a thread; the socket is then closed and -1 returned.
    try {
        thread_ = std::thread(&CNetClientIns::run, this, fd);
    } catch (...) {
        threadRunning_.store(false);
        closeFd(fd);
        connecting_.store(false);
        return -1;
    }
    // run may already be serving before connected_ is set.
    connected_.store(true);
    reconnectAllowed_.store(true);
    connecting_.store(false);
    return 0;
}

// A separate short-lived connection that only sends the stream request, refreshing streamCount_,
// des_ and version_, and then closes. Its result does not change what OpenId or OpenStreamEx do.
int CNetClientIns::ReadStream()
{
    int fd = -1;
    if (openSocket(&fd) != 0) return -1;
    if (waitConnected(fd, 10) != 0) {
        closeFd(fd);
        return -1;
    }
    setsocktimeout(fd, 1000);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = ReqStream(&fd, false);
    closeFd(fd);
    return r == 0 ? 0 : -1;
}

int CNetClientIns::OpenId(int channel, int open)
{
    {
        std::lock_guard<std::mutex> hold(mu_);
        if (sendQueue_.size() > static_cast<size_t>(CNetClient::kMaxWaiting)) return -1;
        // A close request resets the channel in later GET lines to 0.
        requestChannel_ = open ? channel : 0;
        requestStream_ = 0;
    }
    if (open) ReadStream();
    // Type 4 carries the channel as one byte, so channel 260 is sent as 4, followed by 1 for open
    // or 0 for close.
    uint8_t p[2] = {static_cast<uint8_t>(channel), static_cast<uint8_t>(open ? 1 : 0)};
    if (queue(startByte(), 4, p, sizeof p, false) != 0) return -1;
    std::lock_guard<std::mutex> hold(mu_);
    // Remembered only after the packet was queued.
    openChannel_ = open ? channel : -1;
    openStream_ = -1;
    return 0;
}

int CNetClientIns::OpenStreamEx(int channel, int stream, int open)
{
    bool described;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // A stream beyond the described count, or any stream while streamCount_ is -1, falls back
        // to OpenId, which ignores the stream; for example, streamCount_ 2 and stream 2.
        described = stream < streamCount_;
        if (described) {
            if (sendQueue_.size() > static_cast<size_t>(CNetClient::kMaxWaiting)) return -1;
            requestChannel_ = open ? channel : 0;
            requestStream_ = open ? stream : 0;
        }
    }
    if (!described) return OpenId(channel, open);
    if (open) ReadStream();
    uint8_t p[16] = {0};
    bubble::WriteLE32(p, static_cast<uint32_t>(channel));
    bubble::WriteLE32(p + 4, static_cast<uint32_t>(stream));
    bubble::WriteLE32(p + 8, open ? 1u : 0u);
    // Type 10 always uses kStartAA. Its 16 bytes hold channel, stream and the open flag as
    // little-endian 32-bit words, followed by four zero bytes.
    if (queue(bubble::kStartAA, 10, p, sizeof p, false) != 0) return -1;
    std::lock_guard<std::mutex> hold(mu_);
    openChannel_ = open ? channel : -1;
    openStream_ = open ? stream : -1;
    return 0;
}

int CNetClientIns::StartReplay(const char *channels, int count, int type, int start, int end)
{
    if (!connected_.load() || (count > 0 && channels == nullptr)) return -1;
    int major = 1, minor = 0;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // No version (an older device, or after CloseAll) counts as 1.0.
        if (version_[0] != '\0') (void)sscanf(version_, "%d.%d", &major, &minor);
    }
    // The long form is used only above 1.0: "1.1" gives 1001 and "2.0" gives 2000, while "1.0" or
    // no version gives the short form. long long keeps major * 1000 from overflowing.
    bool longForm = static_cast<long long>(major) * 1000 + minor > 1000;
    uint32_t words[4] = {0, 0, 0, 0};
    // Channels become a bitmask over four 32-bit words: channel 37 sets bit 5 of words[1].
    // Channels 128 and above are ignored.
    for (int i = 0; i < count; ++i) {
        unsigned c = static_cast<uint8_t>(channels[i]);
        if (c < 128) words[c / 32] |= 1u << (c % 32);
    }
    std::vector<uint8_t> packet(bubble::kReplayLongSize);
    int n = bubble::EncodeReplayRequest(packet.data(), packet.size(), longForm, words, 4, type, start, end,
                                        static_cast<uint32_t>(GetTickCount()));
    packet.resize(static_cast<size_t>(n));
    return queuePacket(std::move(packet), false);
}

int CNetClientIns::CloseAll()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // Set under mu_ so that Connect's check after connectSocket sees them. Called from a
        // callback on the socket thread, the thread is left in place and ends through
        // stopRequested_.
        abortConnect_.store(true);
        reconnectAllowed_.store(false);
        stopRequested_.store(true);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
    }
    signalFd(stopFd_);
    // Every wait of the thread also watches the stop signal.
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> hold(mu_);
    // Cleared after the join, so nothing is reopened by a later reconnect, and StartReplay treats
    // the device as 1.0.
    openChannel_ = openStream_ = -1;
    connectionKind_.store(0);
    streamCount_ = -1;
    version_[0] = '\0';
    return 0;
}

void CNetClientIns::run(int fd)
{
    std::vector<uint8_t> block;
    try {
        // One block: the first kRecvArea bytes are the receive area and the rest is the
        // assembler's buffer. If allocation fails, each pass ends at once with reason 2.
        block.resize(kRecvArea + bubble::kMaxLength);
    } catch (...) {
        block.clear();
    }
    for (;;) {
        // Reasons from serve: 0 stop, 2 poll or recv error (or no memory), 3 peer closed, 4 packet
        // too long, 5 send failed.
        int reason = 2;
        if (!block.empty()) {
            bubble::Assembler assembler(block.data() + kRecvArea, bubble::kMaxLength);
            reason = serve(fd, block.data(), assembler);
        }
        closeFd(fd);
        {
            std::lock_guard<std::mutex> hold(mu_);
            // Queued packets belong to the ended connection and are dropped.
            sendQueue_.clear();
        }
        connected_.store(false);
        ZLOG_TRACE("bubble connection ended: %d", reason);
        CNetClient::DisConnectCallback cb;
        void *user;
        {
            std::lock_guard<std::mutex> hold(mu_);
            cb = disconnectCb_;
            user = disconnectUser_;
        }
        bool again = false;
        if (cb != nullptr) {
            // While the callback returns true, another connect is tried, and each failed try calls
            // it again with the same reason. CloseAll or the end of allowed reconnects stops this
            // even while the callback keeps returning true.
            while (cb(connectionKind_.load(), reason, user)) {
                if (!reconnectAllowed_.load() || stopRequested_.load()) break;
                if (connectSocket(connectionKind_.load(), &fd) == 0) {
                    again = true;
                    break;
                }
            }
        } else {
            again = reconnectServer(&fd);
        }
        connecting_.store(false);
        if (!again || stopRequested_.load()) break;
        // This thread serves the new connection.
        connected_.store(true);
        CNetClient::ReconnectCallback rcb;
        void *ruser;
        {
            std::lock_guard<std::mutex> hold(mu_);
            rcb = reconnectCb_;
            ruser = reconnectUser_;
        }
        // The reconnect callback runs only alongside a disconnect callback. Without a disconnect
        // callback, the client reopens the remembered channel itself.
        if (rcb != nullptr && cb != nullptr) rcb(ruser);
        if (cb == nullptr) reopenChannel();
    }
    closeFd(fd);
    threadRunning_.store(false);
}

// Without a disconnect callback: a new connection every second until one
// comes up or reconnects are no longer allowed.
bool CNetClientIns::reconnectServer(int *fd)
{
    // Kind 3 connections are never reconnected here.
    if (!reconnectAllowed_.load() || connectionKind_.load() == 3) return false;
    while (reconnectAllowed_.load() && !stopRequested_.load()) {
        if (connectSocket(connectionKind_.load(), fd) == 0) return true;
        struct pollfd p = {stopFd_, POLLIN, 0};
        // Pauses 1 s between tries, cut short by the stop signal.
        if (poll(&p, 1, 1000) > 0) return false;
    }
    return false;
}

void CNetClientIns::reopenChannel()
{
    int channel, stream;
    {
        std::lock_guard<std::mutex> hold(mu_);
        channel = openChannel_;
        stream = openStream_;
    }
    if (channel < 0) return;
    // OpenId and OpenStreamEx each run ReadStream on a separate connection before queueing the
    // open packet.
    if (stream < 0)
        OpenId(channel, 1);
    else
        OpenStreamEx(channel, stream, 1);
}

int CNetClientIns::serve(int fd, uint8_t *recvArea, bubble::Assembler &assembler)
{
    // Returns when the connection ends, with the reason codes run reports.
    uint64_t lastHeartbeat = zentoa::MonoMs();
    size_t sentOfHead = 0;
    while (!stopRequested_.load()) {
        uint64_t now = zentoa::MonoMs();
        if (now - lastHeartbeat > static_cast<uint64_t>(kHeartbeatMs)) {
            uint8_t beat = 2;
            // Type 7 for kind 3, otherwise type 2, with a one-byte payload of 2. It is queued with
            // always so a full queue still takes it.
            queue(startByte(), connectionKind_.load() == 3 ? 7 : 2, &beat, 1, true);
            lastHeartbeat = now;
        }
        bool wantOut;
        {
            std::lock_guard<std::mutex> hold(mu_);
            wantOut = !sendQueue_.empty();
        }
        struct pollfd p[3] = {
            {fd, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0}, {stopFd_, POLLIN, 0}, {queueFd_, POLLIN, 0}};
        // Sleeps until just past the next heartbeat: lastHeartbeat 1000 and now 5000 give 6001 ms.
        int wait = static_cast<int>(lastHeartbeat + kHeartbeatMs + 1 - now);
        int n = poll(p, 3, wait < 0 ? 0 : wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        // A stop is handled before any data is read.
        if ((p[1].revents & POLLIN) != 0) return 0;
        // queueFd_ only wakes the loop; the next pass adds POLLOUT from the queue's state.
        if ((p[2].revents & POLLIN) != 0) drainFd(queueFd_);
        if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            // Errors and hangups also lead to recv, which then returns 0 or an error and ends the
            // connection.
            ssize_t got = recv(fd, recvArea, kRecvArea, 0);
            if (got == 0) return 3;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 2;
            size_t at = 0, total = got > 0 ? static_cast<size_t>(got) : 0;
            // Feed may consume only part of the bytes, so it is called again until all are used.
            // Each complete packet is dispatched as soon as Feed reports it, before more bytes are
            // fed.
            while (at < total) {
                size_t used = 0;
                bubble::Assembler::Result r = assembler.Feed(recvArea + at, total - at, &used);
                at += used;
                if (r == bubble::Assembler::kTooLong) return 4;
                if (r == bubble::Assembler::kPacket) dispatch(fd, assembler);
                if (stopRequested_.load()) return 0;
            }
        }
        if ((p[0].revents & POLLOUT) != 0) {
            for (;;) {
                std::vector<uint8_t> *head;
                {
                    std::lock_guard<std::mutex> hold(mu_);
                    if (sendQueue_.empty()) break;
                    // push_back by other threads does not move existing deque elements, so head
                    // stays valid outside the lock.
                    head = &sendQueue_.front();  // only this thread removes entries
                }
                ssize_t sent = send(fd, head->data() + sentOfHead, head->size() - sentOfHead, MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                    return 5;
                }
                sentOfHead += static_cast<size_t>(sent);
                // After a partial send the offset stays in sentOfHead, and the next writable pass
                // continues the same packet.
                if (sentOfHead < head->size()) break;
                sentOfHead = 0;
                std::lock_guard<std::mutex> hold(mu_);
                sendQueue_.pop_front();
            }
        }
    }
    return 0;
}

void CNetClientIns::dispatch(int fd, const bubble::Assembler &a)
{
    // Type 0 is a command message, 1 is media, and 8 is a refused connect with its reason in the
    // first byte; other types are ignored.
    switch (a.type()) {
    case 0: {
        bubble::Message m;
        if (bubble::DecodeMessage(a.payload(), a.payloadSize(), m) != 0) {
            dropped_.fetch_add(1);
            return;
        }
        CNetClient::_tagCmdMsg msg = {m.length, reinterpret_cast<const char *>(m.data)};
        owner_->OnCommandMsg(fd, msg);
        break;
    }
    case 1: {
        bubble::Media m;
        if (bubble::DecodeMedia(a.payload(), a.payloadSize(), m) != 0) {
            // A media length beyond its packet: the packet goes.
            dropped_.fetch_add(1);
            return;
        }
        CNetClient::_tagMedia media = {m.length, m.frameType, m.second, reinterpret_cast<const char *>(m.data),
                                       a.tick()};
        owner_->OnCommandData(fd, media);
        char video[9] = {0};
        // Frame types 1 and 2 are video. Their codec comes from the description entry of the open
        // stream, with entry 0 when there is no stream or it is out of range, and H264 when there
        // is no description. All other frames are reported as G711.
        bool isVideo = m.frameType == 1 || m.frameType == 2;
        if (isVideo) {
            std::lock_guard<std::mutex> hold(mu_);
            int entry = openStream_ >= 0 && openStream_ < 10 ? openStream_ : 0;
            if (des_.count != 0)
                memcpy(video, des_.entries[entry].codec, 8);
            else
                memcpy(video, "H264", 5);
        }
        owner_->OnCommandDataEx(fd, media.data, media.length, m.frameType, m.second, media.tick,
                                isVideo ? video : nullptr, isVideo ? nullptr : "G711");
        break;
    }
    case 8:
        if (a.payloadSize() >= 1) owner_->OnConnectRefused(a.payload()[0]);
        break;
    default: break;
    }
}

// The CNetClient owns ins_. Deleting it runs CloseAll through the CNetClientIns destructor.
CNetClient::CNetClient() : ins_(new CNetClientIns(this)) {}

CNetClient::~CNetClient() { delete ins_; }

int CNetClient::ConnectToServer(const char *host, unsigned short port, int connectionKind)
{
    return ins_->ConnectToServer(host, port, connectionKind);
}

int CNetClient::OpenId(int channel, int open) { return ins_->OpenId(channel, open); }

int CNetClient::OpenStreamEx(int channel, int stream, int open) { return ins_->OpenStreamEx(channel, stream, open); }

int CNetClient::PrepairStream(int channel, int stream) { return ins_->PrepairStream(channel, stream); }

int CNetClient::BindClient(unsigned id) { return ins_->BindClient(id); }

int CNetClient::CloseAll() { return ins_->CloseAll(); }

bool CNetClient::GetConnectStatus() { return ins_->GetConnectStatus(); }

void CNetClient::RegDisConnectCallback(DisConnectCallback callback, void *user)
{
    ins_->RegDisConnectCallback(callback, user);
}

void CNetClient::RegReconnectCallback(ReconnectCallback callback, void *user)
{
    ins_->RegReconnectCallback(callback, user);
}

int CNetClient::SendCmdToServer(const _tagCmdMsg &msg) { return ins_->SendCmdToServer(msg); }

int CNetClient::SendRecCmdToServer(int type, const void *data, unsigned length)
{
    return ins_->SendRecCmdToServer(type, data, length);
}

int CNetClient::StartReplay(const char *channels, int count, int type, int start, int end)
{
    return ins_->StartReplay(channels, count, type, start, end);
}

int CNetClient::PauseReplay() { return ins_->ReplayControl(2); }

int CNetClient::ResumeReplay() { return ins_->ReplayControl(3); }

int CNetClient::StopReplay() { return ins_->ReplayControl(4); }

int CNetClient::GetStreamDes(_tagStreamDes &des) { return ins_->GetStreamDes(des); }

unsigned CNetClient::DroppedPackets() { return ins_->dropped(); }

char *ConvertIP(uint32_t address, char *buf, unsigned size)
{
    if (buf == nullptr || size == 0) return buf;
    snprintf(buf, size, "%u.%u.%u.%u", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
             address & 0xff);
    return buf;
}
