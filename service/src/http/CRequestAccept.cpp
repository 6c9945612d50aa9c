#include "CRequestAccept.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "CLog.h"
#include "ConnectCancel.h"
#include "HostHeader.h"
#include "HttpHead.h"
#include "SecretMask.h"

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A non-blocking recv that retries on a signal.
ssize_t recvNow(int fd, char *buf, size_t len)
{
    for (;;) {
        ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// A client watch looks at its event this often even without a wake-up.
constexpr int kWatchRoundMs = 60000;

const ServiceSettings &defaultSettings()
{
    static const ServiceSettings s;
    return s;
}

}  // namespace

CRequestAccept::CRequestAccept(DeviceMgr *mgr, int client, const ServiceSettings *settings, RequestReadWatch *watch)
    : m_client(client), m_pDeviceMgr(mgr), m_settings(settings ? settings : &defaultSettings()), m_watch(watch),
      m_deadlineMs(nowMs() + m_settings->httpHeadTimeoutMs)
{
}

CRequestAccept::~CRequestAccept()
{
    // An answer written outside a whole request still goes out.
    if (m_client >= 0 && !m_answer.empty()) flushAnswer();
}

void *CRequestAccept::ThreadProcRequest(void *request)
{
    CRequestAccept *req = static_cast<CRequestAccept *>(request);
    try {
        req->accept_requestCms();
    } catch (const std::exception &e) {
        CMS_LOG_ERROR("request failed: %s", e.what());
    } catch (...) {
        CMS_LOG_ERROR("request failed");
    }
    if (req->m_client >= 0) close(req->m_client);
    delete req;
    return nullptr;
}

bool CRequestAccept::awaitReadable(int client)
{
    for (;;) {
        int64_t left = m_deadlineMs - nowMs();
        if (left <= 0) return false;
        pollfd p{client, POLLIN, 0};
        int r = poll(&p, 1, (int)std::min<int64_t>(left, 0x7FFFFFFF));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the receive reports the fault
    }
}

bool CRequestAccept::WaitForClientGone(int wake, int ms)
{
    const int64_t end = nowMs() + ms;
    for (;;) {
        // A client that went away has sent its FIN (or a reset); bytes it
        // may still send are no concern here, so only the end is watched.
        pollfd p[2] = {{m_client, POLLRDHUP, 0}, {wake, POLLIN, 0}};
        int64_t left = end - nowMs();
        if (left < 0) left = 0;
        int r = poll(p, wake >= 0 ? 2 : 1, (int)std::min<int64_t>(left, 0x7FFFFFFF));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return true;
        return false;
    }
}

bool CRequestAccept::RunWhileClientStays(ConnectCancel &cancel, const std::function<void()> &work)
{
    if (WaitForClientGone(-1, 0)) return false;  // gone already: nothing is started for it
    const int done = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> gone{false};
    std::thread watcher;
    if (done >= 0) {
        try {
            watcher = std::thread([&] {
                // Ends with the work (the event) or with the client.
                for (;;) {
                    if (WaitForClientGone(done, kWatchRoundMs)) {
                        gone = true;
                        cancel.Cancel();
                        return;
                    }
                    pollfd p{done, POLLIN, 0};
                    if (poll(&p, 1, 0) > 0) return;
                }
            });
        } catch (const std::system_error &) {
            // Unwatched: the work runs to its own end.
        }
    }
    work();
    if (watcher.joinable()) {
        uint64_t one = 1;
        (void)!write(done, &one, sizeof one);
        watcher.join();
    }
    if (done >= 0) close(done);
    return !gone;
}

int CRequestAccept::recvHeader(int client, char *buf)
{
    size_t n = 0;
    m_pastHead = 0;
    m_unused = false;
    while (n < kRequestBufferSize) {
        ssize_t got = recvNow(client, buf + n, kRequestBufferSize - n);
        if (got < 0 && wouldBlock()) {
            if (!awaitReadable(client)) {
                m_unused = n == 0;
                CMS_LOG(m_unused ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, "request head not complete within %d ms",
                        m_settings->httpHeadTimeoutMs);
                return -1;
            }
            continue;
        }
        if (got <= 0) {
            m_unused = got == 0 && n == 0;
            return -1;
        }
        // The empty line may straddle two receives.
        size_t from = n >= 3 ? n - 3 : 0;
        n += (size_t)got;
        if (const void *end = memmem(buf + from, n - from, "\r\n\r\n", 4)) {
            size_t head = (size_t)(static_cast<const char *>(end) - buf) + 4;
            m_pastHead = n - head;
            return (int)head;
        }
    }
    return -1;  // no blank line within the buffer
}

int CRequestAccept::recvContent(int client, char *buf, int len)
{
    int got = 0;
    while (got < len) {
        ssize_t n = recvNow(client, buf + got, (size_t)(len - got));
        if (n < 0 && wouldBlock()) {
            if (!awaitReadable(client)) {
                CMS_LOG_ERROR("request body not complete within %d ms", m_settings->httpHeadTimeoutMs);
                break;
            }
            continue;
        }
        if (n < 0) {
            CMS_LOG_ERROR("recv error!");
            break;
        }
        if (n == 0) break;
        got += (int)n;
    }
    return got;
}

long long CRequestAccept::readRequest(char *buf, int &headLen, bool &hasBody)
{
    headLen = recvHeader(m_client, buf);
    hasBody = false;
    if (headLen <= 0) return 0;
    HttpHeadFields fields;
    if (parseHttpHead(buf, (size_t)headLen, fields) != 0) {
        CMS_LOG_ERROR("********Content-Length refused");
        bad_request(m_client);
        return -1;
    }
    long long total = headLen;
    // What arrived with the head past its empty line: the body's first bytes.
    const size_t early = m_pastHead;
    const long long contentLen = fields.contentLength;
    CMS_LOG_INFO("********Content-Length=%lld", contentLen);
    long long bodyLen = -1;
    if (contentLen != -1) {
        if (headLen + contentLen > (long long)kRequestBufferSize)
            return headLen + contentLen;  // refused by the caller, nothing read
        CMS_LOG_INFO("********recvContent(m_client, buf+nSize, nContentLen)");
        size_t have = std::min(early, (size_t)contentLen);
        bodyLen = (long long)have + recvContent(m_client, buf + headLen + have, (int)(contentLen - (long long)have));
        // A body cut short (the client closed its side, or the deadline
        // passed) is no request: what arrived is not acted on.
        if (bodyLen < contentLen) return 0;
    } else if (strncmp(buf, "POST", 4) == 0) {
        CMS_LOG_INFO("********recv(m_client, buf+nSize, sizeof(buf)-nSize, 0)");
        char *at = buf + headLen + early;
        size_t room = kRequestBufferSize - headLen - early;
        if (early > 0) {
            // One receive's worth has come already; add what else is waiting.
            ssize_t more = recvNow(m_client, at, room);
            bodyLen = (long long)early + (more > 0 ? more : 0);
        } else if (awaitReadable(m_client)) {
            bodyLen = recvNow(m_client, at, room);
        }
    } else {
        bodyLen = 0;
    }
    // Bytes past the body are not part of the request.
    size_t used = (size_t)headLen + (size_t)std::max(bodyLen, 0LL);
    if (used < (size_t)headLen + early) memset(buf + used, 0, (size_t)headLen + early - used);
    if (bodyLen >= 0) {
        hasBody = true;
        total += bodyLen;
    }
    if (!m_settings->origins.Allows(fields.hasOrigin ? fields.origin.c_str() : nullptr) || fields.originConflict) {
        CMS_LOG_ERROR("request from origin \"%s\" refused", fields.origin.c_str());
        forbidden(m_client);
        return -1;
    }
    if (fields.hostConflict || (fields.hasHost && !HostNamesThisHost(fields.host, m_settings->listenAddress))) {
        CMS_LOG_ERROR("request for host \"%s\" refused", fields.host.c_str());
        forbidden(m_client, "host");
        return -1;
    }
    m_cors = m_settings->origins.CorsValue(fields.hasOrigin ? fields.origin.c_str() : nullptr);
    return total;
}

int CRequestAccept::accept_requestCms()
{
    // One spare byte keeps the text NUL-terminated when the request fills the
    // buffer. Each worker keeps its buffer; what a request reads is
    // NUL-terminated where it ends, so nothing of an earlier one is seen.
    thread_local std::vector<char> storage(kRequestBufferSize + 1, '\0');
    char *buf = storage.data();
    buf[0] = '\0';

    int headLen = 0;
    bool hasBody = false;
    long long total = readRequest(buf, headLen, hasBody);
    if (m_watch && !m_watch->ReadEnds(m_client)) {
        m_answer.clear();  // made room for a newer connection: nothing goes out
        total = 0;
    }
    if (total < 0) {
        // A refusal: its answer goes out, and what the client still sends is
        // read away for a moment, so that the close does not reset the
        // connection under the answer.
        flushAnswer();
        shutdown(m_client, SHUT_WR);
        m_deadlineMs = std::min(m_deadlineMs, nowMs() + 500);
        char scrap[4096];
        for (int i = 0; i < 256 && awaitReadable(m_client); ++i) {
            ssize_t n = recvNow(m_client, scrap, sizeof scrap);
            if (n == 0 || (n < 0 && !wouldBlock())) break;
        }
        close(m_client);
        m_client = -1;
        return 0;
    }
    if (total <= 0 || total > (long long)kRequestBufferSize) {
        CMS_LOG(m_unused ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, "recv error!");
        close(m_client);
        m_client = -1;
        return 0;
    }
    buf[total] = '\0';

    // What was read, as the routes will see it, passwords masked.
    const size_t bodyLen = hasBody ? (size_t)(total - headLen) : 0;
    CMS_LOG_INFO("---------------------------------------------------\n");
    CMS_LOG_INFO("URL:%s%s;", maskHeadForLog(buf, (size_t)headLen).c_str(),
                 maskJsonForLog(buf + headLen, strnlen(buf + headLen, bodyLen)).c_str());
    CMS_LOG_INFO("==============================================\n");

    // Split in place: request line, method, path, query, body.
    char *rest = nullptr;
    if (char *lineEnd = strstr(buf, "\r\n")) {
        *lineEnd = '\0';
        rest = lineEnd + 1;
    }
    const char *method = buf;
    char *path = nullptr;
    char *query = nullptr;
    if (char *sp = strchr(buf, ' ')) {
        *sp = '\0';
        path = sp + 1;
        if (char *q = strchr(path, '?')) {
            *q = '\0';
            query = q + 1;
            if (char *end = strchr(query, ' ')) *end = '\0';
        } else if (char *end = strchr(path, ' ')) {
            *end = '\0';
        }
    }
    // The body text starts one character into the CR LF CR LF that ends the
    // head (LF CR LF, then the body bytes). The head's own end is used, so a
    // CR LF CR LF inside the body cannot be taken for it.
    const char *body = (hasBody && rest) ? buf + headLen - 3 : nullptr;

    if (path) {
        if (strcmp(method, "GET") == 0)
            GET_Parse(m_client, path, query, body);
        else if (strcmp(method, "POST") == 0)
            POST_Parse(m_client, path, query, body);
        else
            unimplemented(m_client);
    }
    flushAnswer();
    close(m_client);
    m_client = -1;
    return 0;
}
