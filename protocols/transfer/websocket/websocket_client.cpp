/*
 * Opens a WebSocket client connection over one blocking TCP socket and moves frames over it.
 * WebSocketConnect resolves the host, sends the upgrade request and reads the answer. An answer
 * naming another relay rewrites host and port and returns -2 or -3 with the socket dropped, so the
 * caller connects again. WebSocketSend and WebSocketRecv each run inside a CallScope that counts
 * them in calls, and sends also hold sendLock for the shared send buffer. WebSocketShutdown and
 * WebSocketClose set closing and shut the socket down to wake blocked calls; Close then waits on
 * idle until connecting is clear and calls is 0 before it frees the handle.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include "cross_log.h"
#include "cross_socket.h"
#include "cross_util.h"
#include "websocket.h"
#include "ws_frame_codec.h"

namespace {

// Initial send buffer, allocated on connect; WebSocketSend enlarges it for a larger frame and
// keeps the larger size until the connection drops.
const size_t kSendBufSize = 102400;
// Checked only after a chunk that lacked the blank line, so a head can pass this by up to one
// 1024-byte peek before it is refused.
const size_t kMaxAnswer = 8192;  // an upgrade answer longer than this is refused
// Sent as Sec-WebSocket-Key in every upgrade request.
const char kKey[] = "Qk3mWx7RtPz2LcN9hJd5Eg==";

// Clearing connecting wakes a WebSocketClose waiting on idle; setting it wakes nobody.
void websocket_set_status(WebSocket_s *ws, bool connecting)
{
    CMutexHold hold(*ws->lock);
    ws->connecting = connecting;
    if (!connecting) ws->idle->notify_all();
}

// A send or receive in progress: a close waits until it has returned. The
// socket is taken once; a close that began first leaves fd at -1.
class CallScope {
public:
    // calls is counted even when fd comes out -1, so the destructor's decrement always balances
    // it.
    explicit CallScope(WebSocket_s *ws) : ws_(ws)
    {
        CMutexHold hold(*ws_->lock);
        fd = ws_->closing ? -1 : ws_->socket;
        ++ws_->calls;
    }
    // The last call to leave notifies idle while still holding lock, so a waiting WebSocketClose
    // cannot free the handle before this destructor has released it.
    ~CallScope()
    {
        CMutexHold hold(*ws_->lock);
        if (--ws_->calls == 0) ws_->idle->notify_all();
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    int fd;

private:
    WebSocket_s *ws_;
};

// Re-read on each retry so a receive looping on time-outs notices a close: closing or a dropped
// socket both give -1, which never matches a live fd.
int currentSocket(WebSocket_s *ws)
{
    CMutexHold hold(*ws->lock);
    return ws->closing ? -1 : ws->socket;
}

void dumpWebsocketHdr(const unsigned char *bytes, long count)
{
    if (bytes == nullptr || count <= 0) return;
    ZLOG_TRACE("DumpWebsocketHdr Size:%ld", count);
    for (long i = 0; i < count; ++i)
        ZLOG_TRACE("%02x == %c", bytes[i], bytes[i] >= 32 && bytes[i] < 127 ? bytes[i] : '.');
}

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL turns a send to a closed peer into
// an error instead of SIGPIPE. On failure *sent tells how far it got.
bool sendAll(int fd, const void *data, size_t len, size_t *sent)
{
    const char *p = static_cast<const char *>(data);
    *sent = 0;
    while (*sent < len) {
        ssize_t n = send(fd, p + *sent, len - *sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        *sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads the upgrade answer up to and including its blank line and no further:
// a frame the server sent right behind it stays in the socket.
bool readAnswer(int fd, uint64_t deadline, std::string *head)
{
    char tmp[1024];
    for (;;) {
        if (zentoa::MonoMs() > deadline) return false;
        ssize_t n = recv(fd, tmp, sizeof tmp, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t base = head->size();
        head->append(tmp, static_cast<size_t>(n));
        // Searching from three bytes back finds a terminator split across peeks: if head ended in
        // \r\n\r at base 100 and the new peek starts with \n, end is 97 and take is 97 + 4 - 100 =
        // 1.
        size_t end = head->find("\r\n\r\n", base >= 3 ? base - 3 : 0);
        // Only the bytes through the terminator are consumed; without one the whole peek is
        // consumed and the loop peeks again.
        size_t take = end == std::string::npos ? static_cast<size_t>(n) : end + 4 - base;
        // Drops the bytes peeked past the terminator so head holds exactly what is consumed from
        // the socket.
        head->resize(base + take);
        size_t got = 0;
        while (got < take) {
            ssize_t r = recv(fd, tmp, take - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        if (end != std::string::npos) return true;
        if (head->size() > kMaxAnswer) return false;
    }
}

// "HTTP/1.x 101 ..." on the first line.
bool switchesProtocols(const std::string &head)
{
    // Example: HTTP/1.1 101 Switching Protocols has its space at 8, 101 at 9 and a space at 12, so
    // it passes; HTTP/1.1 1010 fails on the character after 101.
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return false;
    return line.compare(sp + 1, 3, "101") == 0 && (line.size() == sp + 4 || line[sp + 4] == ' ');
}

// Bytes of the frame header that begins with these two.
size_t headerBytes(const unsigned char *hdr) { return cms::WsHeadSize(hdr[1]); }

// True once the peer has shut down its side (or the socket failed).
bool peerGone(int fd)
{
    // POLLRDHUP reports that the peer shut down its write side; a zero time-out makes this a check
    // without waiting.
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits until a whole frame header sits in the socket while consuming nothing, so websocketRead
// can then take header and payload in one exact read. False when the handle closes, the peer ends,
// or the bytes look like an HTTP answer instead of a frame.
bool peekWebSocketHdr(WebSocket_s *ws, int fd, wsFrameType *type, unsigned *headerLength,
                      unsigned long long *payloadLength)
{
    unsigned char hdr[14];
    for (;;) {
        if (currentSocket(ws) != fd) {
            ZLOG_TRACE("peekWebsocket Err: connection closed!");
            return false;
        }
        // At most 14 bytes, the longest header: 2 bytes, an 8-byte length and a 4-byte key.
        ssize_t n = recv(fd, hdr, sizeof hdr, MSG_PEEK);
        if (n == 0) {
            ZLOG_TRACE("peekWebsocket Err: connection shutdown ed!");
            return false;
        }
        if (n < 0) {
            // A time-out comes back here and loops to the socket check above, so a close ends the
            // wait.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // receive time-out
            ZLOG_TRACE("peekWebsocket Err: connection closed!");
            return false;
        }
        // Text beginning with HTTP where a frame is expected is logged byte by byte and ends the
        // receive.
        if (n >= 4 && memcmp(hdr, "HTTP", 4) == 0) {
            dumpWebsocketHdr(hdr, n);
            return false;
        }
        if (wsParseWebSocketHdr(hdr, static_cast<size_t>(n), type, headerLength, payloadLength)) return true;
        // Part of a header: wait until the rest is there (or the receive
        // time-out passed). Fewer bytes from a peer that has closed mean the
        // rest never comes.
        size_t need = n < 2 ? 2 : headerBytes(hdr);
        // need is 2 when fewer than two bytes came (enough to learn the header size), else the
        // whole header size from the length byte, for example 4 for a length byte of 126 without
        // MASK.
        n = recv(fd, hdr, need, MSG_PEEK | MSG_WAITALL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ZLOG_TRACE("peekWebsocket Err: connection closed!");
            return false;
        }
        if (n >= 0 && static_cast<size_t>(n) < need && peerGone(fd)) {
            ZLOG_TRACE("peekWebsocket Err: connection shutdown ed!");
            return false;
        }
    }
}

// Reads exactly count bytes; a receive time-out retries only while the handle still holds fd, so a
// close or a reconnect ends the read with -1.
int websocketRead(WebSocket_s *ws, int fd, unsigned char *buf, size_t count)
{
    size_t got = 0;
    while (got < count) {
        ssize_t n = recv(fd, buf + got, count - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (currentSocket(ws) != fd) return -1;
            continue;
        }
        if (n == 0) {
            ZLOG_TRACE("TransferWebSocket: ws shutdown: errno:%d", errno);
            return -1;
        }
        if (n < 0) {
            ZLOG_TRACE("TransferWebSocket: ws read failed: errno:%d", errno);
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
}

// Shuts down and closes the socket and drops the send buffer.
void dropConnection(WebSocket_s *ws)
{
    {
        // The buffer goes under sendLock and the socket under lock, taken one after the other and
        // never nested.
        CMutexHold hold(*ws->sendLock);
        free(ws->sendBuf);
        ws->sendBuf = nullptr;
        ws->sendBufSize = 0;
    }
    CMutexHold hold(*ws->lock);
    if (ws->socket != -1) {
        shutdown(ws->socket, SHUT_RDWR);
        close(ws->socket);
        ws->socket = -1;
    }
}

// Looks for turnserver-ip:, turnserver-port: and type: anywhere in the answer. Only type tcp (-2)
// or rux (-3) with a non-empty ip and a port from 1 to 65535 rewrites host and port; anything else
// returns -1 and leaves them. Example: type:tcp with turnserver-port:9000 gives -2 and port 9000.
int parseRedirectInfo(WebSocket_s *ws, const char *text, size_t length)
{
    if (ws == nullptr || text == nullptr) return -1;
    std::string answer(text, strnlen(text, length));
    char ip[32] = {0};
    char type[32] = {0};
    unsigned port = 0;
    size_t at = answer.find("turnserver-ip:");
    if (at != std::string::npos) sscanf(answer.c_str() + at, "turnserver-ip:%31s", ip);
    at = answer.find("turnserver-port:");
    // %5u reads at most five digits, so 70000 parses and is refused below.
    if (at != std::string::npos && sscanf(answer.c_str() + at, "turnserver-port:%5u", &port) != 1) port = 0;
    at = answer.find("type:");
    if (at != std::string::npos) sscanf(answer.c_str() + at, "type:%31s", type);
    if (ip[0] == '\0' || port == 0 || port > 0xFFFF) return -1;
    int result;
    if (strcmp(type, "tcp") == 0)
        result = -2;
    else if (strcmp(type, "rux") == 0)
        result = -3;
    else
        return -1;
    snprintf(ws->host, sizeof ws->host, "%s", ip);
    ws->port = static_cast<unsigned short>(port);
    return result;
}

}  // namespace

WebSocket_s *WebSocket(const char *host, unsigned short port, const char *resource)
{
    if (host == nullptr || resource == nullptr) return nullptr;
    if (strncmp(host, "wss://", 6) == 0) {
        ZLOG_TRACE("not support wss!");
        return nullptr;
    }
    // Value-initialized: flags false, calls 0, sendBuf null; socket is then set to -1 as the
    // not-connected mark.
    WebSocket_s *ws = new (std::nothrow) WebSocket_s();
    if (ws == nullptr) return nullptr;
    ws->socket = -1;
    snprintf(ws->host, sizeof ws->host, "%s", host);
    ws->port = port;
    // Host and resource are truncated to fit their arrays.
    snprintf(ws->resource, sizeof ws->resource, "%s", resource);
    ws->lock = new (std::nothrow) CMutex();
    ws->sendLock = new (std::nothrow) CMutex();
    ws->idle = new (std::nothrow) std::condition_variable_any();
    // Any failed allocation undoes the others; deleting a null pointer does nothing.
    if (ws->lock == nullptr || ws->sendLock == nullptr || ws->idle == nullptr) {
        delete ws->lock;
        delete ws->sendLock;
        delete ws->idle;
        delete ws;
        return nullptr;
    }
    return ws;
}

int WebSocketConnect(WebSocket_s *ws, int seconds)
{
    if (ws == nullptr) return -1;
    {
        CMutexHold hold(*ws->lock);
        // Refuses a handle that is closing, already connected or mid-connect; connecting, set
        // here, keeps a concurrent WebSocketClose waiting until this call clears it.
        if (ws->closing || ws->socket != -1 || ws->connecting) return -1;
        ws->connecting = true;
    }
    // Seconds become milliseconds for the socket time-outs, ConnectWithin and the answer deadline;
    // zero or a negative value gives 0.
    int ms = seconds > 0 ? seconds * 1000 : 0;
    int result = -1;
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    std::string head;
    int fd = -1;
    if (Nk_getaddrinfo(ws->host, nullptr, ws->port, reinterpret_cast<sockaddr *>(&addr)) != 0) goto fail;
    fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) goto fail;
    {
        CMutexHold hold(*ws->lock);
        // The socket is published only if no close has begun; a close that already ran its
        // shutdown would never see this descriptor.
        if (ws->closing) {
            close(fd);
            goto fail;
        }
        ws->socket = fd;  // from here a close on another thread can shut it down
    }
    setsocktimeout2(fd, 1, ms);
    setsocktimeout2(fd, 2, ms);
    if (zentoa::ConnectWithin(fd, reinterpret_cast<sockaddr *>(&addr),
                              addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), ms) != 0) {
        zentoa::Print("connect err(%d):%s\n", errno, strerror(errno));
        goto fail;
    }
    {
        // Every frame leaves in one send: a small request must not wait for
        // the acknowledgement of the one before (Nagle behind a delayed ACK).
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    {
        char hostValue[128];
        // An IPv6 literal gets brackets: host ::1 with port 81 gives [::1]:81.
        snprintf(hostValue, sizeof hostValue, strchr(ws->host, ':') != nullptr ? "[%s]:%u" : "%s:%u", ws->host,
                 static_cast<unsigned>(ws->port));
        char request[1024];
        int n = snprintf(request, sizeof request,
                         "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n",
                         ws->resource, hostValue, kKey);
        size_t sent = 0;
        // A request that would not fit the 1024-byte buffer is not sent.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof request || !sendAll(fd, request, static_cast<size_t>(n), &sent))
            goto fail;
    }
    // Reads only through the blank line, so a frame sent right behind the answer is left for
    // WebSocketRecv.
    if (!readAnswer(fd, zentoa::MonoMs() + static_cast<uint64_t>(ms), &head) || !switchesProtocols(head)) goto fail;
    // A redirect still goes through fail, so the socket is dropped, but keeps -2 or -3 for the
    // caller; host and port already name the new relay.
    result = parseRedirectInfo(ws, head.c_str(), head.size());
    if (result == -2 || result == -3) goto fail;
    // From here every failure returns -1.
    result = -1;
    {
        // Allocated before taking sendLock, installed under it.
        unsigned char *buf = static_cast<unsigned char *>(malloc(kSendBufSize));
        if (buf == nullptr) goto fail;
        CMutexHold hold(*ws->sendLock);
        ws->sendBuf = buf;
        ws->sendBufSize = kSendBufSize;
    }
    {
        CMutexHold hold(*ws->lock);
        // A close that began during the handshake wins: the connection is dropped and -1 returned.
        if (!ws->closing) {
            ws->connecting = false;
            ws->idle->notify_all();
            return 0;
        }
    }
fail:
    // A close waiting on another thread frees the handle once connecting clears.
    dropConnection(ws);
    websocket_set_status(ws, false);
    return result;
}

int WebSocketSend(WebSocket_s *ws, int type, const char *data, size_t length)
{
    // Null data is accepted only with length 0, which sends an empty frame of the given type.
    if (ws == nullptr || (data == nullptr && length != 0)) return -1;
    CallScope call(ws);
    // sendLock spans building and sending, so two senders never interleave bytes of their frames
    // or share the buffer.
    CMutexHold hold(*ws->sendLock);
    // Read with sendLock held, so a socket dropped while this call waited for it is seen here.
    int fd = currentSocket(ws);
    if (ws->sendBuf == nullptr || fd < 0) {
        ZLOG_TRACE("WebSocketSend:send failed");
        return -1;
    }
    // 14 is the longest header; the check catches length + 14 wrapping past the size_t range.
    size_t need = length + 14;
    if (need < length) return -1;
    if (need > ws->sendBufSize) {
        // Frames larger than the usual buffer grow it instead of overflowing it.
        unsigned char *bigger = static_cast<unsigned char *>(realloc(ws->sendBuf, need));
        if (bigger == nullptr) {
            ZLOG_TRACE("WebSocketSend:send failed");
            return -1;
        }
        ws->sendBuf = bigger;
        ws->sendBufSize = need;
    }
    size_t frameLength = 0;
    // type is cast unchecked; only its low four bits become the opcode.
    wsMakeFrame2(reinterpret_cast<const unsigned char *>(data), length, ws->sendBuf, &frameLength,
                 static_cast<wsFrameType>(type));
    size_t sent = 0;
    if (!sendAll(fd, ws->sendBuf, frameLength, &sent)) {
        if (sent == 0)
            ZLOG_TRACE("WebSocketSend:send failed");
        else
            ZLOG_TRACE("WebSocketSend:written not all bytes %ld != %lu", static_cast<long>(sent),
                       static_cast<unsigned long>(frameLength));
        return -1;
    }
    return 0;
}

int WebSocketRecv(WebSocket_s *ws, wsFrameType *type, unsigned char *buf, size_t size, unsigned char **payload)
{
    if (ws == nullptr || buf == nullptr) return -1;
    // CallScope keeps calls raised for the whole receive, so WebSocketClose cannot free ws
    // meanwhile.
    CallScope call(ws);
    int fd = call.fd;
    if (fd < 0) return -1;
    wsFrameType op = WS_EMPTY_FRAME;
    unsigned headerLength = 0;
    unsigned long long payloadLength = 0;
    if (!peekWebSocketHdr(ws, fd, &op, &headerLength, &payloadLength)) {
        ZLOG_TRACE("TransferWebSocket: Peek the WebSocket hdr failed!");
        return -1;
    }
    if (type != nullptr) *type = op;
    // The whole frame must fit buf and its length must fit the int return; nothing has been
    // consumed yet, so the frame stays in the socket.
    if (payloadLength > size || headerLength + payloadLength > size || headerLength + payloadLength > 0x7FFFFFFF) {
        ZLOG_TRACE("TransferWebSocket: bufSz is smaller than %llu Bytes!",
                   static_cast<unsigned long long>(headerLength) + payloadLength);
        return -1;
    }
    size_t frameLength = headerLength + static_cast<size_t>(payloadLength);
    // Header and payload are taken in one read of the exact frame length.
    int got = websocketRead(ws, fd, buf, frameLength);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) != frameLength) {
        ZLOG_TRACE("TransferWebSocket: websocket rcvSz:%lu, needSz:%lu", static_cast<unsigned long>(got),
                   static_cast<unsigned long>(frameLength));
        return -1;
    }
    unsigned char *data = nullptr;
    size_t dataLength = 0;
    wsFrameType parsed = wsParseInputFrame(buf, frameLength, &data, &dataLength);
    // Example: an unmasked 100-byte binary frame has a 2-byte header, returns 100 and sets
    // *payload to buf + 2. An empty ping returns its frame length 2 and leaves *payload as it was.
    if (parsed != WS_ERROR_FRAME && parsed != WS_INCOMPLETE_FRAME && data != nullptr && dataLength != 0) {
        if (payload != nullptr) *payload = data;
        return static_cast<int>(dataLength);
    }
    return static_cast<int>(frameLength);
}

// Leaves the descriptor open and the handle allocated; blocked calls wake with an error and later
// ones get fd -1 because closing is set.
void WebSocketShutdown(WebSocket_s *ws)
{
    if (ws == nullptr) return;
    CMutexHold hold(*ws->lock);
    ws->closing = true;
    if (ws->socket != -1) shutdown(ws->socket, SHUT_RDWR);
}

// *pws is nulled once the handle is freed, so a second call returns -1.
int WebSocketClose(WebSocket_s **pws)
{
    if (pws == nullptr || *pws == nullptr) return -1;
    WebSocket_s *ws = *pws;
    {
        // Wakes a connect, send or receive blocked on the socket, and waits
        // until they have returned: none of them touches the handle after.
        CMutexHold hold(*ws->lock);
        ws->closing = true;
        if (ws->socket != -1) shutdown(ws->socket, SHUT_RDWR);
        // The wait releases lock while sleeping, so connect, send and receive can finish and
        // signal idle.
        ws->idle->wait(*ws->lock, [ws] { return !ws->connecting && ws->calls == 0; });
    }
    {
        CMutexHold hold(*ws->sendLock);
        if (ws->sendBuf != nullptr) ZLOG_TRACE("WebsocketSndBuf Delete:%p ws:%p when Close", ws->sendBuf, ws);
    }
    // After the wait nothing else uses ws, so the socket and buffer are released and the handle
    // freed.
    dropConnection(ws);
    delete ws->lock;
    delete ws->sendLock;
    delete ws->idle;
    delete ws;
    *pws = nullptr;
    return 0;
}
