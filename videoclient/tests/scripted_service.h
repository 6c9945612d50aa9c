#ifndef ORVANE_TEST_SCRIPTED_SERVICE_H
#define ORVANE_TEST_SCRIPTED_SERVICE_H

// A scripted stand-in for the service, on loopback ports of its own: a
// WebSocket stream server whose every connection runs a test's script on a
// thread of its own, and an HTTP control side that answers each route with a
// canned reply and records the requests. The media messages follow the
// service's form: a JSON header text frame, then the payload as one binary
// frame.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {

using Bytes = std::vector<uint8_t>;

// The service's per-frame JSON header.
std::string MediaHeader(int frametype, size_t framesize, const std::string &enc, int width, int height,
                        uint64_t ticket = 0);

// One accepted WebSocket connection, driven by the script.
class WsConn {
public:
    explicit WsConn(int fd) : fd_(fd) {}
    ~WsConn();

    // Reads the upgrade request (up to its empty line) and answers 101;
    // with blank_line false the answer never ends. False when the request
    // did not come within 10 s.
    bool Handshake(bool blank_line = true);
    const std::string &request_head() const { return request_head_; }
    // Reads one client frame; false on close, error or 10 s without one.
    bool ReadFrame(uint8_t &opcode, Bytes &payload, bool &masked);
    // The first message as text (the client sends it with a trailing NUL).
    std::string ReadFirstMessage();

    bool SendFrame(uint8_t opcode, const void *data, size_t size);
    bool SendText(const std::string &s) { return SendFrame(1, s.data(), s.size()); }
    bool SendBinary(const Bytes &b) { return SendFrame(2, b.data(), b.size()); }
    // Header and payload of one media frame.
    bool SendMedia(int frametype, const Bytes &payload, const std::string &enc = "H264", int width = 0, int height = 0,
                   uint64_t ticket = 0);
    bool SendRaw(const void *data, size_t size);

    // True once the peer has closed (or reset) the connection within ms.
    bool WaitPeerClosed(int ms);
    // Drops the connection with a reset.
    void Reset();
    int fd() const { return fd_; }

private:
    bool RecvExact(uint8_t *p, size_t n, int ms);
    int fd_;
    std::string request_head_;
};

struct HttpRequest {
    std::string head;
    std::string route;
    std::string body;
};

class ScriptedService {
public:
    using Script = std::function<void(WsConn &)>;

    ScriptedService();
    ~ScriptedService();

    int ws_port() const { return ws_port_; }
    int http_port() const { return http_port_; }
    std::string ws_port_text() const { return std::to_string(ws_port_); }
    std::string http_port_text() const { return std::to_string(http_port_); }

    // The script every new WebSocket connection runs; the connection is
    // closed when it returns.
    void SetScript(Script s);
    // The raw answer (status line, head and body) to POST /route.
    void SetHttpReply(const std::string &route, const std::string &raw);
    static std::string JsonReply(const std::string &body);

    int ws_connections();
    std::vector<HttpRequest> requests();
    // Waits until at least n requests came (or ms passed).
    bool WaitRequests(size_t n, int ms);

private:
    void AcceptWs();
    void AcceptHttp();
    void ServeHttp(int fd);

    int ws_fd_ = -1, http_fd_ = -1;
    int ws_port_ = 0, http_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread ws_thread_, http_thread_;

    std::mutex mu_;
    std::condition_variable cv_;
    Script script_;
    std::map<std::string, std::string> replies_;
    std::vector<HttpRequest> requests_;
    int ws_connections_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace orvane_test

#endif
