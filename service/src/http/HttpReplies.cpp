// The fixed reply pages of the control interface, one send per line.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CLog.h"
#include "CRequestAccept.h"
#include "cjson/cJSON.h"

namespace {

// Answer bytes collect in m_answer and leave in one send pass once 64 KiB is held, so a page made
// of many short lines costs few send calls.
constexpr size_t kAnswerFlushBytes = 65536;

}  // namespace

// The bytes always go out through flushAnswer to m_client; the client argument only refuses the
// call when it is negative. Example: with 65000 bytes held, appending 600 makes 65600, which is at
// least 65536, so the whole buffer is flushed at once.
bool CRequestAccept::sendAll(int client, const char *data, size_t length)
{
    if (m_sendFailed || client < 0) return false;
    m_answer.append(data, length);
    return m_answer.size() < kAnswerFlushBytes || flushAnswer();
}

// Sends the buffer in a loop until every byte is accepted or a send fails. m_sendFailed stays set,
// so every later sendAll returns false without buffering.
bool CRequestAccept::flushAnswer()
{
    const char *data = m_answer.data();
    size_t length = m_answer.size();
    while (length > 0 && !m_sendFailed) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = send(m_client, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            m_sendFailed = true;  // peer gone or stalled past the send time-out
        else {
            data += n;
            length -= (size_t)n;
        }
    }
    // The buffer is emptied even after a failure, so bytes not yet sent are dropped.
    m_answer.clear();
    return !m_sendFailed;
}

void CRequestAccept::sendLines(int client, std::initializer_list<const char *> lines)
{
    for (const char *line : lines) {
        // The first failing line ends the page, and the remaining lines are not even buffered.
        if (!sendAll(client, line, strlen(line))) return;
    }
}

// Only a page of an allowed origin is granted the answer; requests without
// an Origin header (native clients) need no grant.
std::string CRequestAccept::originLine() const
{
    return m_cors.empty() ? std::string() : "Access-Control-Allow-Origin: " + m_cors + "\r\n";
}

void CRequestAccept::headers(int client, const char * /*filename*/)
{
    std::string origin = originLine();
    // When no origin is granted, the origin line is an empty string and adds nothing; the lone
    // "\r\n" ends the header block.
    sendLines(client, {"HTTP/1.0 200 OK\r\n", "Server: talmor/0.1.0\r\n", "Content-Type: text/html\r\n", origin.c_str(),
                       "\r\n"});
}

void CRequestAccept::bad_request(int client)
{
    std::string origin = originLine();
    sendLines(client, {"HTTP/1.0 400 BAD REQUEST\r\n", origin.c_str(), "Content-type: text/html\r\n", "\r\n",
                       "<P>Your browser sent a bad request, ", "such as a POST without a Content-Length.\r\n"});
}

void CRequestAccept::not_found(int client)
{
    std::string origin = originLine();
    sendLines(client, {"HTTP/1.0 404 NOT FOUND\r\n", origin.c_str(), "Server: talmor/0.1.0\r\n",
                       "Content-Type: text/html\r\n", "\r\n", "<HTML><TITLE>Not Found</TITLE>\r\n",
                       "<BODY><P>The server could not fulfill\r\n", "your request because the resource specified\r\n",
                       "is unavailable or nonexistent.\r\n", "</BODY></HTML>\r\n"});
}

void CRequestAccept::unimplemented(int client)
{
    std::string origin = originLine();
    sendLines(client, {"HTTP/1.0 501 Method Not Implemented\r\n", origin.c_str(), "Server: talmor/0.1.0\r\n",
                       "Content-Type: text/html\r\n", "\r\n", "<HTML><HEAD><TITLE>Method Not Implemented\r\n",
                       "</TITLE></HEAD>\r\n", "<BODY><P>HTTP request method not supported.\r\n", "</BODY></HTML>\r\n"});
}

void CRequestAccept::request_fail(int client)
{
    std::string origin = originLine();
    sendLines(client, {"HTTP/1.0 503 REQUEST FAIL\r\n", origin.c_str(), "Content-type: text/html\r\n", "\r\n",
                       "<P>server running error!\r\n"});
}

void CRequestAccept::forbidden(int client, const char *what)
{
    std::string text = std::string("<P>") + what + " not allowed\r\n";
    // Unlike the other pages, this one sends no Access-Control-Allow-Origin line, and the text of
    // what is placed in the body as given.
    sendLines(client, {"HTTP/1.0 403 FORBIDDEN\r\n", "Content-type: text/html\r\n", "\r\n", text.c_str()});
}

void CRequestAccept::answerText(const char *text, size_t length)
{
    // The 200 header is sent first in every case, so a null or empty text still gives a
    // header-only answer.
    headers(m_client);
    if (text && length) sendAll(m_client, text, length);
}

// A null text counts as length 0.
void CRequestAccept::answerText(const char *text) { answerText(text, text ? strlen(text) : 0); }

void CRequestAccept::answerError(int result)
{
    char raw[32];
    // Example: result -3 gives {"error":-3}; parsing and printing reformat it. If either step
    // fails, the raw text is sent as it is.
    snprintf(raw, sizeof raw, "{\"error\":%d}", result);
    cJSON *json = cJSON_Parse(raw);
    char *printed = json ? cJSON_Print(json) : nullptr;
    const char *text = printed ? printed : raw;
    CMS_LOG_INFO("%s\n", text);
    answerText(text);
    if (printed) cJSON_free(printed);
    cJSON_Delete(json);
}
