#include "CRequestAccept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "CLog.h"
#include "SecretMask.h"

namespace {

// recv that retries on a signal; a time-out (EAGAIN) is a failure.
ssize_t recvSome(int fd, char *buf, size_t len)
{
    for (;;) {
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Value of the first "Content-Length" in the head: the decimal digits among
// the characters up to the line feed, at most 10 of them; -1 when none.
long long contentLength(const char *head, size_t headLength)
{
    static const char kName[] = "Content-Length";
    const size_t nameLen = sizeof kName - 1;
    const char *at = static_cast<const char *>(memmem(head, headLength, kName, nameLen));
    if (at == nullptr)
        return -1;
    const char *end = head + headLength;
    long long value = 0;
    int digits = 0;
    for (const char *p = at + nameLen; p < end && *p != '\n' && digits < 10; ++p) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            ++digits;
        }
    }
    return digits ? value : -1;
}

} // namespace

CRequestAccept::CRequestAccept(DeviceMgr *mgr, int client, std::string allowOrigin)
    : m_client(client), m_pDeviceMgr(mgr), m_allowOrigin(std::move(allowOrigin))
{
}

CRequestAccept::~CRequestAccept()
{
    // An answer written outside a whole request still goes out.
    if (m_client >= 0 && !m_answer.empty())
        flushAnswer();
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
    if (req->m_client >= 0)
        close(req->m_client);
    delete req;
    return nullptr;
}

int CRequestAccept::recvHeader(int client, char *buf)
{
    size_t n = 0;
    m_pastHead = 0;
    while (n < kRequestBufferSize) {
        ssize_t got = recvSome(client, buf + n, kRequestBufferSize - n);
        if (got <= 0)
            return -1;
        // The empty line may straddle two receives.
        size_t from = n >= 3 ? n - 3 : 0;
        n += (size_t)got;
        if (const void *end = memmem(buf + from, n - from, "\r\n\r\n", 4)) {
            size_t head = (size_t)(static_cast<const char *>(end) - buf) + 4;
            m_pastHead = n - head;
            return (int)head;
        }
    }
    return -1; // no blank line within the buffer
}

int CRequestAccept::recvContent(int client, char *buf, int len)
{
    int got = 0;
    while (got < len) {
        ssize_t n = recvSome(client, buf + got, (size_t)(len - got));
        if (n < 0) {
            CMS_LOG_ERROR("recv error!");
            break;
        }
        if (n == 0)
            break;
        got += (int)n;
    }
    return got;
}

int CRequestAccept::accept_requestCms()
{
    // One spare byte keeps the text NUL-terminated when the request fills the buffer.
    std::vector<char> storage(kRequestBufferSize + 1, '\0');
    char *buf = storage.data();

    int headLen = recvHeader(m_client, buf);
    long long total = 0;
    bool hasBody = false;
    if (headLen > 0) {
        total = headLen;
        // What arrived with the head past its empty line: the body's first bytes.
        const size_t early = m_pastHead;
        long long contentLen = contentLength(buf, (size_t)headLen);
        CMS_LOG_ERROR("********Content-Length=%lld", contentLen);
        long long bodyLen = -1;
        if (contentLen != -1) {
            if (headLen + contentLen > (long long)kRequestBufferSize) {
                total = headLen + contentLen; // refused below, nothing read
            } else {
                CMS_LOG_ERROR("********recvContent(m_client, buf+nSize, nContentLen)");
                size_t have = std::min(early, (size_t)contentLen);
                bodyLen = (long long)have +
                          recvContent(m_client, buf + headLen + have, (int)(contentLen - (long long)have));
            }
        } else if (strncmp(buf, "POST", 4) == 0) {
            CMS_LOG_ERROR("********recv(m_client, buf+nSize, sizeof(buf)-nSize, 0)");
            if (early > 0) {
                // One receive's worth has come already; add what else is waiting.
                ssize_t more = recv(m_client, buf + headLen + early, kRequestBufferSize - headLen - early,
                                    MSG_DONTWAIT);
                bodyLen = (long long)early + (more > 0 ? more : 0);
            } else {
                bodyLen = recvSome(m_client, buf + headLen, kRequestBufferSize - headLen);
            }
        } else {
            bodyLen = 0;
        }
        // Bytes past the body are not part of the request.
        size_t used = (size_t)headLen + (size_t)std::max(bodyLen, 0LL);
        if (used < (size_t)headLen + early)
            memset(buf + used, 0, (size_t)headLen + early - used);
        if (bodyLen >= 0) {
            hasBody = true;
            total += bodyLen;
        }
    }
    if (total <= 0 || total > (long long)kRequestBufferSize) {
        CMS_LOG_ERROR("recv error!");
        close(m_client);
        m_client = -1;
        return 0;
    }

    CMS_LOG_INFO("---------------------------------------------------\n");
    CMS_LOG_INFO("URL:%s;", maskSecrets(buf, strnlen(buf, (size_t)total)).c_str());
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
            if (char *end = strchr(query, ' '))
                *end = '\0';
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
