/*
 * Polls a camera's motion status over one non-blocking TCP connection, on a detached thread.
 * startMotionDetection first drains the stop eventfd, then connects through connectToIpc (a stop
 * can cut that wait short) and starts motionDetectionThread. The thread sends the request from
 * prepairMotionDetection at most once a second, gathers one whole HTTP answer and raises events
 * through eventMapCall. stopMotionDetection writes the eventfd and waits for running_ to fall,
 * while the destructor also waits for threads_ to reach zero. mu_ guards the host, the
 * credentials, the handler table and the thread count that these calls share.
 */
#include "IpcMotionDetection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cross_log.h"
#include "cross_socket.h"
#include "cross_util.h"
#include "util_base64.h"

namespace {

// Cap on one buffered answer: a reply that would reach 10240 bytes ends the poll thread instead of
// growing the buffer.
const size_t kBufferSize = 10240;
// Least gap between two requests; only one request is outstanding at a time, so a slow answer
// stretches the gap.
const uint64_t kPollIntervalMs = 1000;

}  // namespace

// Indexed by the exception code: 0 socket creation, 1 connect, 2 thread start.
const char *const CIMDException::m_sErrorDesc[3] = {"VconCreate socket failed!", "Connect to server failed!",
                                                    "Can not create thread!"};

std::string CIMDException::desc() const
{
    char text[512];
    // Codes outside 0..2 print an empty description, and snprintf cuts the whole text at 511
    // characters.
    snprintf(text, sizeof text, "[%s]%s:%d %s", fileName_, funcName_, lineNo_,
             code_ >= 0 && code_ < 3 ? m_sErrorDesc[code_] : "");
    return text;
}

// Non-blocking, so the drain in startMotionDetection returns at once when no stop is pending.
CIpcMotionDetection::CIpcMotionDetection() { stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

CIpcMotionDetection::~CIpcMotionDetection()
{
    stopMotionDetection();
    // A poll thread still raising its last event finishes before the object goes.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return threads_ == 0; });
    lock.unlock();
    if (stopFd_ >= 0) close(stopFd_);
}

void CIpcMotionDetection::setHost(const char *host, unsigned short port)
{
    std::lock_guard<std::mutex> hold(mu_);
    // A null host is stored as empty text, which inet_pton in connectToIpc then rejects as a
    // connect failure.
    host_ = host != nullptr ? host : "";
    port_ = port;
}

void CIpcMotionDetection::setAthority(const char *user, const char *password)
{
    std::lock_guard<std::mutex> hold(mu_);
    user_ = user != nullptr ? user : "";
    password_ = password != nullptr ? password : "";
}

void CIpcMotionDetection::registerEvent(_enEventType type, EventHandler handler, void *user)
{
    // The table has one slot per event value, so other values are dropped rather than written out
    // of range.
    if (type != EVENT_MOTION && type != EVENT_POLL_ENDED) return;
    std::lock_guard<std::mutex> hold(mu_);
    eventTable_[type] = Entry{type, handler, user};
}

void *CIpcMotionDetection::eventMapCall(_enEventType type, void *data, unsigned length)
{
    if (type != EVENT_MOTION && type != EVENT_POLL_ENDED) return nullptr;
    Entry e;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // The entry is copied under mu_ and the handler runs outside it, so a handler may call
        // startMotionDetection or setHost, which lock the same non-recursive mutex.
        e = eventTable_[type];
    }
    return e.handler != nullptr ? e.handler(type, data, length, e.user) : nullptr;
}

int CIpcMotionDetection::connectToIpc()
{
    std::string host;
    unsigned short port;
    {
        std::lock_guard<std::mutex> hold(mu_);
        host = host_;
        port = port_;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw CIMDException(0, __LINE__, __FILE__, "connectToIpc");
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    (void)bind(fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any);
    // Non-blocking so that connect returns EINPROGRESS and the wait below can also watch stopFd_.
    setsockNonblock(fd);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    bool connected = false;
    // The host must be dotted IPv4 text; a name or empty text fails as code 1.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1 &&
        (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) == 0 || errno == EINPROGRESS)) {
        // At most 10 rounds of 500 ms, about 5 s; an interrupted poll still uses up a round, and a
        // stop signal ends the wait at once.
        for (int round = 0; round < 10 && !connected; ++round) {
            struct pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
            int n = poll(p, 2, 500);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (p[1].revents & POLLIN) != 0) break;
            if (n == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // Writability alone does not mean success; SO_ERROR tells whether the connect was
            // refused.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) break;  // a failed connect does not come back
            connected = true;
        }
    }
    if (!connected) {
        close(fd);
        throw CIMDException(1, __LINE__, __FILE__, "connectToIpc");
    }
    setsocktimeout2(fd, 1, 1000);
    setsocktimeout2(fd, 0, 1000);
    return fd;
}

std::string CIpcMotionDetection::prepairMotionDetection()
{
    std::string host, credentials;
    {
        std::lock_guard<std::mutex> hold(mu_);
        host = host_;
        credentials = user_ + ":" + password_;
    }
    // On an encoding failure or an overlong result, the Authorization header goes out with an
    // empty value; with no credentials set, "admin:" is encoded.
    char encoded[256] = {0};
    if (BASE64_encode(credentials.data(), static_cast<int>(credentials.size()), encoded, sizeof encoded) < 0 ||
        strlen(encoded) > 255)
        encoded[0] = '\0';
    // The same text is resent on the keep-alive connection each round; the blank line ends the
    // headers and there is no body.
    std::string request = "GET /NetSDK/Video/motionDetection/channel/1/status HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Connection: keep-alive\r\n";
    request += std::string("Authorization: Basic ") + encoded + "\r\n";
    request += "Cookie: quoripcam_lang=zh-cn\r\n\r\n";
    return request;
}

int CIpcMotionDetection::startMotionDetection()
{
    int fd;
    {
        uint64_t v;
        // An eventfd read returns the counter and resets it to zero, so a stop written for an
        // earlier poll does not end this one; with nothing pending it fails with EAGAIN.
        ssize_t r = read(stopFd_, &v, sizeof v);  // an earlier stop is over
        (void)r;
    }
    try {
        fd = connectToIpc();
    } catch (const CIMDException &e) {
        ZLOG_ERROR("motion detection: %s", e.desc().c_str());
        return -1;
    }
    std::lock_guard<std::mutex> hold(mu_);
    // The flags and the count are set under mu_ before the thread exists, so the destructor's wait
    // already covers it.
    running_.store(true);
    stopRequested_.store(false);
    ++threads_;
    try {
        // The thread takes ownership of fd and closes it on exit.
        std::thread(&CIpcMotionDetection::motionDetectionThread, this, fd).detach();
    } catch (...) {
        --threads_;
        running_.store(false);
        close(fd);
        ZLOG_ERROR("motion detection: %s", CIMDException(2, __LINE__, __FILE__, "connectToIpc").desc().c_str());
        return -1;
    }
    return 0;
}

void CIpcMotionDetection::stopMotionDetection()
{
    // The flag ends the loop at its next check, and the eventfd write wakes a poll that is blocked
    // on the socket.
    stopRequested_.store(true);
    uint64_t one = 1;
    ssize_t r = write(stopFd_, &one, sizeof one);
    (void)r;
    // Inside an event handler the loop has already returned and running_ falls before event 1, so
    // waiting there would only matter for a newer poll; the call returns without waiting.
    if (onPollThread()) return;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !running_.load(); });
}

void CIpcMotionDetection::motionDetectionThread(int fd)
{
    // Recorded so that onPollThread can tell calls coming from this thread's own handlers.
    pollThread_.store(std::this_thread::get_id());
    const std::string request = prepairMotionDetection();
    // Backdated by one interval so that the first request goes out at once.
    uint64_t lastSend = zentoa::MonoMs() - kPollIntervalMs;
    bool maySend = true;
    std::string buffer;
    char chunk[1024];
    while (!stopRequested_.load()) {
        uint64_t now = zentoa::MonoMs();
        if (maySend && now - lastSend >= kPollIntervalMs) {
            size_t at = 0;
            bool failed = false;
            // Sends the whole request, resuming after partial sends; a hard error, or no room
            // within 1000 ms, ends the thread.
            while (at < request.size()) {
                ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
                if (n > 0) {
                    at += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    failed = true;
                    break;
                }
                // Send time-out of the request: 1000 ms.
                struct pollfd p = {fd, POLLOUT, 0};
                if (poll(&p, 1, 1000) <= 0) {
                    failed = true;
                    break;
                }
            }
            if (failed) break;
            maySend = false;
            lastSend = now;
        }
        // Wait for an answer, the next send or a stop.
        int wait = -1;
        // While an answer is outstanding, wait stays -1 and poll blocks until data or a stop;
        // otherwise it sleeps until the next send, e.g. sent at 5000, answered at 5300: wait 700.
        if (maySend) {
            uint64_t due = lastSend + kPollIntervalMs;
            wait = due > now ? static_cast<int>(due - now) : 0;
        }
        struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int n = poll(p, 2, wait);
        if (n < 0 && errno != EINTR) break;
        // On a time-out or an interrupt the loop restarts; on a stop wake it also restarts, and
        // the flag check then ends it.
        if (n <= 0 || (p[1].revents & POLLIN) != 0) continue;
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Zero means the camera closed the connection.
        if (got <= 0) break;
        if (buffer.size() + static_cast<size_t>(got) >= kBufferSize) break;
        buffer.append(chunk, static_cast<size_t>(got));

        // Headers end at CRLF CRLF or, failing that, LF LF; until then more data is read.
        const char *sep = nullptr;
        if (buffer.find("\r\n\r\n") != std::string::npos)
            sep = "\r\n";
        else if (buffer.find("\n\n") != std::string::npos)
            sep = "\n";
        else
            continue;
        const size_t sepLength = strlen(sep);
        long contentLength = 0;
        // The search is case-sensitive and spans the whole buffer; atol skips the leading space,
        // so "Content-Length: 4\r\n" gives 4.
        size_t cl = buffer.find("Content-Length");
        if (cl != std::string::npos) {
            size_t colon = buffer.find(':', cl);
            if (colon != std::string::npos) {
                size_t end = buffer.find(sep, colon);
                contentLength = atol(buffer.substr(colon + 1, end - colon - 1).c_str());
            }
        }
        // The body starts after the blank line, e.g. headers ending with CRLF CRLF at offset 40
        // put the body at 44.
        const size_t bodyAt = buffer.find(std::string(sep) + sep) + 2 * sepLength;
        std::string body;
        // Without a positive length the body stays empty and the answer is dropped; more bytes
        // than declared end the thread, and fewer wait for more.
        if (contentLength > 0) {
            body = buffer.substr(bodyAt);
            if (body.size() > static_cast<size_t>(contentLength)) break;
            if (body.size() < static_cast<size_t>(contentLength)) continue;
        }
        // Any "200" in the first line counts as success; the buffer is cleared and the next
        // request allowed in either case.
        std::string status = buffer.substr(0, buffer.find(sep));
        buffer.clear();
        maySend = true;
        if (status.find("200") == std::string::npos) continue;
        unsigned char signal;
        // The body must be exactly "true" or "false"; "true\r\n" or any other text raises nothing.
        if (body == "true") {
            signal = 1;
        } else if (body == "false") {
            signal = 0;
        } else {
            continue;
        }
        // The byte lives on this thread's stack and is valid only during the call.
        eventMapCall(EVENT_MOTION, &signal, 1);
    }
    close(fd);
    {
        std::lock_guard<std::mutex> hold(mu_);
        // running_ falls and waiters are woken before event 1, so stopMotionDetection callers
        // return even while its handler runs or starts a new poll.
        running_.store(false);
        cv_.notify_all();
    }
    eventMapCall(EVENT_POLL_ENDED, nullptr, 0);
    // The restart of event 1, if any, counted a thread of its own.
    std::lock_guard<std::mutex> hold(mu_);
    // A poll started from event 1 may already have stored its own id; only this thread's id is
    // cleared.
    if (pollThread_.load() == std::this_thread::get_id()) pollThread_.store(std::thread::id());
    // The count falls last; the destructor waits for it, so this object outlives the thread's
    // final use.
    --threads_;
    cv_.notify_all();
}
