/*
 * Carries a transfer over one WebSocket connection. Connect builds the resource from
 * percent-encoded identifiers and runs the handshake, sharing it per identifier when the port is
 * the proxy port. It follows at most one redirect, then starts a receive thread that hands data
 * frames to the sink and an alive thread that sends pings. Shared state sits under lock_: ws_ is
 * the connection, users_ counts threads borrowing it, running_ and connecting_ track the phase,
 * and closeRequested_ marks an end the owner asked for so that it goes unreported. Dropping the
 * connection waits until no borrower remains before freeing it.
 */
#include "TransferWebSocket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <new>
#include <string>

#include "ClientInfo.h"
#include "cross_log.h"

namespace {

// Allocated once per receive thread and reused for every frame.
const size_t kRecvBufSize = 1048576;
// Limit for a handshake of its own; the shared proxy connect uses the shorter limit below.
const int kConnectSeconds = 15;
const int kProxySeconds = 5;
// Used when the environment variable is unset or out of range.
const unsigned short kDefaultProxyPort = 81;
// A longer resource string gets no WebSocket, and Connect fails.
const size_t kResourceMax = 127;

// Shared by all instances; it is atomic because SetPingPeriodMs may run while alive threads read
// it.
std::atomic<int> g_pingPeriodMs{26000};

// One shared connect to the proxy for one device.
struct TcptInfo {
    // Callers currently inside GetTcptInfo for this key. The first one connects, and the others
    // wait on cv until done, then take result, host and port.
    int inside = 0;
    bool done = false;
    int result = -1;
    char host[64] = {0};
    unsigned short port = 0;
    std::condition_variable cv;
};

std::mutex &tcptLock()
{
    // Function-local statics are built on first use, before any GetTcptInfo call touches them.
    static std::mutex m;
    return m;
}

std::map<std::string, TcptInfo *> &tcptMap()
{
    static std::map<std::string, TcptInfo *> m;
    return m;
}

// Query values go percent-encoded: an identifier can never add a line or a
// parameter to the request.
std::string percentEncode(const char *text)
{
    // Each byte outside the unreserved set becomes % and two hex digits. For example, a space
    // (0x20) becomes %20: c >> 4 gives 2 and c & 15 gives 0.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text != nullptr ? text : ""); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isConnected(WebSocket_s *ws)
{
    // The socket field is read under the WebSocket's own lock; -1 means no handshake has completed
    // on it.
    CMutexHold hold(*ws->lock);
    return ws->socket != -1;
}

}  // namespace

// Starting at the default sink means the threads always have a target to call.
TransferWebSocket::TransferWebSocket() : sink_(&defaultSink_)
{
    ZLOG_TRACE("TransferWebSocket[%p]", static_cast<void *>(this));
}

TransferWebSocket::~TransferWebSocket()
{
    // The owner closes first; a connection the relay ended leaves its
    // finished threads behind.
    {
        std::unique_lock<std::mutex> hold(lock_);
        running_ = false;
        closeRequested_ = true;  // an end that this causes is not reported
        if (ws_ != nullptr) dropLocked(hold);
        cv_.notify_all();
    }
    // Threads are joined after the lock is released, because they take lock_ while ending.
    joinThreads();
    ZLOG_TRACE("~TransferWebSocket[%p]", static_cast<void *>(this));
}

// A period of zero or less falls back to 26000 ms.
void TransferWebSocket::SetPingPeriodMs(int ms) { g_pingPeriodMs.store(ms > 0 ? ms : 26000); }

unsigned short TransferWebSocket::ProxyPort()
{
    const char *v = getenv("ZENTOA_TCPT_PROXY_PORT");
    long p = v != nullptr ? atol(v) : 0;
    // For example, "8081" gives 8081, while unset, "0", "70000" or text that is not a number gives
    // 81.
    return p > 0 && p <= 65535 ? static_cast<unsigned short>(p) : kDefaultProxyPort;
}

void TransferWebSocket::joinThreads()
{
    // The threads are moved out under the lock and joined outside it, because joining while
    // holding lock_ would block the threads that need it to finish.
    std::thread threads[2];
    {
        std::lock_guard<std::mutex> hold(lock_);
        threads[0] = std::move(recv_);
        threads[1] = std::move(alive_);
    }
    for (std::thread &t : threads) {
        if (!t.joinable()) continue;
        // A close from inside a sink call on our own thread cannot wait for it.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void *TransferWebSocket::Connect(const char *host, unsigned short port, const char *, const char *ovixid)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A Close that came while nothing was connecting is used up here: this call fails once and
        // clears the flag.
        if (closeRequested_) {
            closeRequested_ = false;
            return nullptr;
        }
        // Only one connection or connect attempt at a time.
        if (ws_ != nullptr || connecting_) return nullptr;
        connecting_ = true;
    }
    // Threads of an earlier connection that the relay ended.
    joinThreads();
    std::string resource =
        "index?ovixid=" + percentEncode(ovixid) + "&bundleid=" + percentEncode(ClientInfo::GetClientInfo(4));
    WebSocket_s *ws = resource.size() <= kResourceMax ? WebSocket(host, port, resource.c_str()) : nullptr;
    ZLOG_TRACE("TransferWebSocket[%p] connecting>> [%s:%hu]", static_cast<void *>(this), host != nullptr ? host : "",
               port);
    int result = -1;
    if (ws != nullptr) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ws_ = ws;  // a Close from now on wakes the handshake
        }
        if (port == ProxyPort() && ovixid != nullptr) {
            result = GetTcptInfo(ws, ovixid, kProxySeconds);
            // Another caller's handshake was accepted by the proxy itself:
            // this WebSocket still has to make its own.
            if (result == 0 && !isConnected(ws)) result = WebSocketConnect(ws, kConnectSeconds);
        } else {
            result = WebSocketConnect(ws, kConnectSeconds);
        }
        ZLOG_TRACE("TransferWebSocket ret:%d", result);
        // A result of -2 means the server redirected; the WebSocket now holds the new host and
        // port, as the log line shows.
        if (result == -2) {
            ZLOG_TRACE("TransferWebSocket[%p] redirect to >> [%s:%hu]", static_cast<void *>(this), ws->host, ws->port);
            result = WebSocketConnect(ws, kConnectSeconds);
            // A second redirect is not followed.
            if (result != 0) result = -1;
        } else if (result == -3) {
            ZLOG_TRACE("TransferWebSocket[%p] redirect to >> rux", static_cast<void *>(this));
            result = -1;
        }
    }
    std::unique_lock<std::mutex> hold(lock_);
    // A Close during the handshake set closeRequested_, so a successful handshake is discarded.
    if (result == 0 && !closeRequested_) {
        running_ = true;
        try {
            recv_ = std::thread(&TransferWebSocket::RecvThread, this);
            alive_ = std::thread(&TransferWebSocket::AliveThread, this);
        } catch (...) {
            running_ = false;
            result = -1;
        }
    } else if (result == 0) {
        ZLOG_TRACE("TransferWebSokcet[%p] Force close, close socket!", static_cast<void *>(this));
        result = -1;
    }
    void *session = nullptr;
    if (result == 0) {
        ZLOG_TRACE("TransferWebSocket[%p] ws:%p direct to >> %s:%hu", static_cast<void *>(this),
                   static_cast<void *>(ws), ws->host, ws->port);
        session = ws;
    } else {
        if (ws != nullptr) ZLOG_TRACE("TransferWebSocket[%p] Connect failed!", static_cast<void *>(this));
        // Waits for any borrower before the connection is freed.
        if (ws_ != nullptr) dropLocked(hold);
    }
    // Clearing connecting_ and notifying releases a Close waiting for this connect;
    // closeRequested_ is cleared so the next Connect proceeds.
    connecting_ = false;
    closeRequested_ = false;
    cv_.notify_all();
    if (session == nullptr) {
        hold.unlock();
        joinThreads();  // threads that a failed start left
    }
    return session;
}

void TransferWebSocket::dropLocked(std::unique_lock<std::mutex> &hold)
{
    WebSocket_s *ws = ws_;
    // ws_ is cleared first so that no new borrow succeeds. The shutdown unblocks a receiver inside
    // WebSocketRecv so its giveBack can bring users_ to 0, and the wait releases lock_ meanwhile.
    // Closing earlier would free the connection under a borrower.
    ws_ = nullptr;
    WebSocketShutdown(ws);
    cv_.wait(hold, [this] { return users_ == 0; });
    WebSocketClose(&ws);
    cv_.notify_all();
}

WebSocket_s *TransferWebSocket::borrow()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Even with ws_ set, nothing is lent while a connect is still running or after a stop.
    if (ws_ == nullptr || !running_) return nullptr;
    ++users_;
    return ws_;
}

void TransferWebSocket::giveBack()
{
    std::lock_guard<std::mutex> hold(lock_);
    // The last borrower wakes a dropLocked waiting for users_ to reach 0.
    if (--users_ == 0) cv_.notify_all();
}

void TransferWebSocket::SetSink(void *, TransferSink *sink)
{
    std::lock_guard<std::mutex> hold(lock_);
    // A null sink restores the default. The atomic store lets the threads load the sink without
    // lock_.
    sink_.store(sink != nullptr ? sink : &defaultSink_);
}

int TransferWebSocket::SendData(void *session, char *data, unsigned long length)
{
    if (session == nullptr || data == nullptr) return -1;
    WebSocket_s *ws = borrow();
    int r = -1;
    // A session pointer from an earlier connection does not match ws_ and is refused. sendLock_
    // keeps data frames and pings from interleaving.
    if (ws != nullptr && ws == session) {
        std::lock_guard<std::mutex> hold(sendLock_);
        r = WebSocketSend(ws, WS_BINARY_FRAME, data, length) == 0 ? 0 : -1;
    }
    if (ws != nullptr) giveBack();
    return r;
}

void TransferWebSocket::RecvThread()
{
    unsigned char *buf = static_cast<unsigned char *>(malloc(kRecvBufSize));
    while (buf != nullptr) {
        WebSocket_s *ws = borrow();
        if (ws == nullptr) break;
        wsFrameType type = WS_EMPTY_FRAME;
        unsigned char *payload = nullptr;
        int n = WebSocketRecv(ws, &type, buf, kRecvBufSize, &payload);
        // Given back right after receiving, before the sink is called, so a Close from inside the
        // sink does not wait on this thread's own borrow.
        giveBack();
        // Only an error ends the loop; a result of 0 just reads again.
        if (n < 0) {
            ZLOG_TRACE("WebSocket rcv failed");
            break;
        }
        // Control frames (close, ping, pong) carry no SOUP.
        if (n > 0 && payload != nullptr && (type == WS_TEXT_FRAME || type == WS_BINARY_FRAME))
            sink_.load()->OnPack(payload, static_cast<unsigned>(n));
    }
    free(buf);
    bool report;
    {
        std::unique_lock<std::mutex> hold(lock_);
        running_ = false;
        if (ws_ != nullptr) {
            ZLOG_TRACE("TransferWebSokcet[%p] recv thread, close socket!", static_cast<void *>(this));
            dropLocked(hold);
        }
        // The sink hears of the end only when the owner did not ask for it.
        report = !closeRequested_;
        cv_.notify_all();
    }
    // Outside the lock: the sink may call back into this transfer.
    if (report) sink_.load()->OnDisconnect();
    ZLOG_TRACE("TransferWebSocket[%p] RecvThread: exit!", static_cast<void *>(this));
}

void TransferWebSocket::AliveThread()
{
    auto next = std::chrono::steady_clock::now();  // the first ping goes at once
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            // Wakes early when the connection is dropped or stopped, otherwise at the next ping
            // time.
            cv_.wait_until(hold, next, [this] { return ws_ == nullptr || !running_; });
            if (ws_ == nullptr || !running_) break;
        }
        WebSocket_s *ws = borrow();
        if (ws == nullptr) break;
        {
            std::lock_guard<std::mutex> hold(sendLock_);
            WebSocketSend(ws, WS_PING_FRAME, nullptr, 0);
        }
        giveBack();
        // The period is read each round, so a change applies from the next ping.
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_pingPeriodMs.load());
    }
    ZLOG_TRACE("TransferWebSocket[%p] AliveThread: exit!", static_cast<void *>(this));
}

int TransferWebSocket::Close(void *session)
{
    std::unique_lock<std::mutex> hold(lock_);
    closeRequested_ = true;
    if (session == nullptr)
        ZLOG_TRACE("TransferWebSocket[%p] Close,nil session:%p", static_cast<void *>(this), session);
    running_ = false;
    if (ws_ != nullptr) {
        if (connecting_) {
            // The connect in progress fails and closes it.
            WebSocketShutdown(ws_);
        } else {
            ZLOG_TRACE("TransferWebSokcet[%p] Close, close socket!", static_cast<void *>(this));
            dropLocked(hold);
        }
    }
    cv_.notify_all();
    // Waits until a Connect in progress has finished its own cleanup before joining threads; Close
    // returns 0 in every case.
    cv_.wait(hold, [this] { return !connecting_; });
    hold.unlock();
    joinThreads();
    ZLOG_TRACE("TransferWebSocket[%p] Closed ws:%p", static_cast<void *>(this), session);
    return 0;
}

int TransferWebSocket::GetTcptInfo(WebSocket_s *ws, const char *key, int seconds)
{
    if (ws == nullptr || key == nullptr) return -1;
    std::unique_lock<std::mutex> hold(tcptLock());
    // operator[] inserts a null slot for a new key, and the first caller for the key fills it.
    TcptInfo *&slot = tcptMap()[key];
    if (slot == nullptr) slot = new (std::nothrow) TcptInfo();
    if (slot == nullptr) {
        // On allocation failure the empty slot is removed, so no null entry stays in the map.
        tcptMap().erase(key);
        ZLOG_TRACE("GetTcptInfo insert info failed %p failed", static_cast<void *>(ws));
        return -1;
    }
    TcptInfo *info = slot;
    bool first = info->inside++ == 0;
    if (first) {
        // The lock is released during the network connect so that later callers can register and
        // wait.
        hold.unlock();
        int r = WebSocketConnect(ws, seconds);
        hold.lock();
        info->result = r;
        // The redirect target is kept for the waiters; snprintf truncates it to 63 characters.
        snprintf(info->host, sizeof info->host, "%s", ws->host);
        info->port = ws->port;
        info->done = true;
        info->cv.notify_all();
    } else {
        // Waiters copy the first caller's target, so a -2 result makes each of them follow the
        // same redirect.
        info->cv.wait(hold, [info] { return info->done; });
        snprintf(ws->host, sizeof ws->host, "%s", info->host);
        ws->port = info->port;
    }
    int result = info->result;
    // The last caller to leave removes the entry, so a later caller with the same key starts a
    // fresh connect.
    if (--info->inside == 0) {
        tcptMap().erase(key);
        delete info;
    }
    // A redirect without a usable host or port is reported as plain failure.
    if (result == -2 && (ws->host[0] == '\0' || ws->port == 0)) {
        ZLOG_TRACE("TransferWebSocket[%p] GetTcptInfoError:[%s:%u]", static_cast<void *>(ws), ws->host,
                   static_cast<unsigned>(ws->port));
        return -1;
    }
    return result;
}

int TransferWebSocket::SharedConnectCallers(const char *key)
{
    // Counts the callers inside the shared connect for key; 0 for a null key or when none are
    // inside.
    if (key == nullptr) return 0;
    std::lock_guard<std::mutex> hold(tcptLock());
    auto it = tcptMap().find(key);
    return it != tcptMap().end() ? it->second->inside : 0;
}
