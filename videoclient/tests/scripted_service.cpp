#include "scripted_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace orvane_test {

namespace {

// Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back. On
// any failure port is 0 and -1 is returned.
int Listen(int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        port = 0;
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts one connection within ms; -1 when none came.
int AcceptWithin(int lfd, int ms)
{
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

// Fills the frame length and size into a fixed JSON template. frametype 0 puts 8000 in the fps
// field and other types put 25, and framesize is narrowed to unsigned.
std::string MediaHeader(int frametype, size_t framesize, const std::string &enc, int width, int height, uint64_t ticket)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"Live\":{\n      \"cmd\" : \"data\",\n      \"ticket\" : %llu,    \"frameHead\" : {\n"
                  "        \"version\" : \"0.1\",\n        \"headtype\" : 0,\n        \"frametype\" : %d,\n"
                  "        \"framesize\" : %u,\n        \"av\" :{\n                \"enc\" : \"%s\",\n"
                  "                \"fps\" : %d,\n                \"width\" : %d,\n"
                  "                \"height\" : %d\n            },\n        \"recchn\" : 0,\n"
                  "        \"rectype\" : 0,\n        \"quality\" : 0\n    }\n}\n}",
                  static_cast<unsigned long long>(ticket), frametype, unsigned(framesize), enc.c_str(),
                  frametype == 0 ? 8000 : 25, width, height);
    return buf;
}

WsConn::~WsConn()
{
    if (fd_ >= 0) close(fd_);
}

// The ms limit covers the whole read, not each recv. Timeout, peer close or error all return
// false, and a partial read may already be in p.
bool WsConn::RecvExact(uint8_t *p, size_t n, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t got = 0;
    while (got < n) {
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd pf{fd_, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
        const ssize_t k = recv(fd_, p + got, n - got, 0);
        if (k <= 0) return false;
        got += size_t(k);
    }
    return true;
}

// Reads the request head one byte at a time so nothing past the blank line is consumed. The head
// is capped at 8192 bytes. The accept value in the reply is fixed and does not depend on the
// request. Without blank_line the reply head is left unterminated.
bool WsConn::Handshake(bool blank_line)
{
    request_head_.clear();
    uint8_t c;
    while (request_head_.size() < 8192) {
        if (!RecvExact(&c, 1, 10000)) return false;
        request_head_ += char(c);
        if (request_head_.size() >= 4 && request_head_.compare(request_head_.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: WxT3rPEdQPNXL7Jt2BRQatL5hzU=\r\n";
    if (blank_line) answer += "\r\n";
    return SendRaw(answer.data(), answer.size());
}

// Parses one frame header: 7-bit length, then 126 for a 2-byte or 127 for an 8-byte big-endian
// length. For example, 0xFE 0x01 0x2C means masked with a 300-byte payload. Payloads over 1 MiB
// are refused before they are read.
bool WsConn::ReadFrame(uint8_t &opcode, Bytes &payload, bool &masked)
{
    uint8_t h[2];
    if (!RecvExact(h, 2, 10000)) return false;
    opcode = h[0] & 0x0F;
    masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        uint8_t ext[8];
        const size_t n = len == 126 ? 2 : 8;
        if (!RecvExact(ext, n, 10000)) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked && !RecvExact(key, 4, 10000)) return false;
    // Checked only after the mask key is read, so the stream is still positioned after the header
    // when this fails.
    if (len > (1u << 20)) return false;
    payload.resize(size_t(len));
    if (len && !RecvExact(payload.data(), size_t(len), 10000)) return false;
    if (masked)
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    return true;
}

std::string WsConn::ReadFirstMessage()
{
    uint8_t op = 0;
    bool masked = false;
    Bytes b;
    if (!ReadFrame(op, b, masked)) return std::string();
    return std::string(b.begin(), b.end());
}

bool WsConn::SendRaw(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t k = send(fd_, p + sent, size - sent, MSG_NOSIGNAL);
        if (k <= 0) return false;
        sent += size_t(k);
    }
    return true;
}

// Frames always carry the final bit and are never masked. For a 300-byte frame the header is 126,
// 0x01, 0x2C, four bytes in all. An empty payload sends only the header.
bool WsConn::SendFrame(uint8_t opcode, const void *data, size_t size)
{
    uint8_t h[10];
    size_t n = 2;
    h[0] = uint8_t(0x80 | opcode);
    if (size < 126) {
        h[1] = uint8_t(size);
    } else if (size <= 0xFFFF) {
        h[1] = 126;
        h[2] = uint8_t(size >> 8);
        h[3] = uint8_t(size);
        n = 4;
    } else {
        h[1] = 127;
        for (int i = 0; i < 8; ++i) h[2 + i] = uint8_t(uint64_t(size) >> (56 - 8 * i));
        n = 10;
    }
    return SendRaw(h, n) && (size == 0 || SendRaw(data, size));
}

bool WsConn::SendMedia(int frametype, const Bytes &payload, const std::string &enc, int width, int height,
                       uint64_t ticket)
{
    return SendText(MediaHeader(frametype, payload.size(), enc, width, height, ticket)) && SendBinary(payload);
}

// Anything the peer still sends is read and dropped. A recv of 0 or an error counts as closed. A
// poll timeout loops back to the deadline check.
bool WsConn::WaitPeerClosed(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[4096];
    for (;;) {
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, left) <= 0) continue;
        const ssize_t k = recv(fd_, buf, sizeof buf, 0);
        if (k <= 0) return true;
    }
}

// A zero linger time makes close reset the connection instead of ending it normally, so the peer
// sees an abrupt drop.
void WsConn::Reset()
{
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
}

ScriptedService::ScriptedService()
{
    ws_fd_ = Listen(ws_port_);
    http_fd_ = Listen(http_port_);
    ws_thread_ = std::thread([this] { AcceptWs(); });
    http_thread_ = std::thread([this] { AcceptHttp(); });
}

// The accept loops notice stop_ within their 50 ms poll. Workers are taken only after both loops
// are joined, so none can be added after the swap. Each worker must return on its own for the
// joins to end.
ScriptedService::~ScriptedService()
{
    stop_ = true;
    ws_thread_.join();
    http_thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        workers.swap(workers_);
    }
    for (auto &t : workers) t.join();
    if (ws_fd_ >= 0) close(ws_fd_);
    if (http_fd_ >= 0) close(http_fd_);
}

void ScriptedService::SetScript(Script s)
{
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(s);
}

void ScriptedService::SetHttpReply(const std::string &route, const std::string &raw)
{
    std::lock_guard<std::mutex> lock(mu_);
    replies_[route] = raw;
}

std::string ScriptedService::JsonReply(const std::string &body)
{
    return "HTTP/1.0 200 OK\r\nServer: talmor/0.1.0\r\nContent-Type: text/html\r\n"
           "Access-Control-Allow-Origin: *\r\n\r\n" +
           body;
}

int ScriptedService::ws_connections()
{
    std::lock_guard<std::mutex> lock(mu_);
    return ws_connections_;
}

std::vector<HttpRequest> ScriptedService::requests()
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool ScriptedService::WaitRequests(size_t n, int ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

// The script is copied under the lock, so a later SetScript affects only later connections. Each
// WsConn closes its fd when the worker returns.
void ScriptedService::AcceptWs()
{
    while (!stop_) {
        const int fd = AcceptWithin(ws_fd_, 50);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        ++ws_connections_;
        Script script = script_;
        workers_.emplace_back([fd, script] {
            WsConn conn(fd);
            if (script) script(conn);
        });
    }
}

void ScriptedService::AcceptHttp()
{
    while (!stop_) {
        const int fd = AcceptWithin(http_fd_, 50);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        workers_.emplace_back([this, fd] { ServeHttp(fd); });
    }
}

// Reads the head up to the blank line or 8192 bytes, then a body of Content-Length bytes capped at
// 65536. A timeout or close before that drops the request unrecorded.
void ScriptedService::ServeHttp(int fd)
{
    WsConn conn(fd);  // for its bounded reads
    std::string head;
    uint8_t c;
    while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0 || recv(fd, &c, 1, 0) != 1) return;
        head += char(c);
    }
    size_t length = 0;
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    std::string body(std::min<size_t>(length, 65536), '\0');
    size_t got = 0;
    while (got < body.size()) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) return;
        const ssize_t k = recv(fd, &body[got], body.size() - got, 0);
        if (k <= 0) return;
        got += size_t(k);
    }
    HttpRequest r;
    r.head = head;
    // The route is the text between the first '/' and the next space, so "GET /a/b HTTP/1.1" gives
    // "a/b".
    const size_t slash = head.find('/'), space = head.find(' ', slash);
    if (slash != std::string::npos && space != std::string::npos) r.route = head.substr(slash + 1, space - slash - 1);
    r.body = body;
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = replies_.find(r.route);
        reply = it != replies_.end() ? it->second : JsonReply("{\"error\":0}");
        requests_.push_back(r);
        cv_.notify_all();
    }
    conn.SendRaw(reply.data(), reply.size());
    // The reply has no length, so ending the write side marks where it ends. The wait then lets
    // the client read it before the fd is closed.
    shutdown(fd, SHUT_WR);
    conn.WaitPeerClosed(2000);
}

}  // namespace orvane_test
